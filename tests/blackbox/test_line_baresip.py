"""baresip, a SIP phone of its own stack, registers with the board's switch at the board's
address and calls a radio line through it, or answers the line's radio. Its keys "*" and "#",
RFC 2833 telephone events in its RTP, are the line's floor request and release: they key and
release the radio's PTT. Either end's hang-up ends the call on both at once, and leaves the
phone and the line free at the switch. The lines' state is read in the shared memory, the PTT
and tones in the simulated board's record, the users' state in the switch's log, what baresip
did in the events of its control socket and the SIP trace it prints."""
import re

import baresip
from harness import gbk, main, wait_for
from test_line_twinkle import ENDS_WITHIN, PhoneKeysLines
from test_radio_calls import BUSY_TONE, SWITCH_LOG, TALKING, TEL


class BaresipAndLines(PhoneKeysLines):
    party = baresip

    def setUp(self):
        super().setUp()
        self.phones = []

    def tearDown(self):
        # While the switch still answers: baresip quits by deregistering, and waits for the answer.
        for phone in self.phones:
            phone.close()
        super().tearDown()

    def phone(self, number):
        phone = baresip.Baresip(number)
        self.phones.append(phone)
        self.assertTrue(phone.wait_registered(), phone.out[-3000:])
        return phone

    def status(self, number):
        """The last state the switch set for a user, from its log."""
        found = re.findall(re.escape(gbk("用户号码 = [%s]  状态为 [" % number)) + rb"(\w+)\]",
                           self.board.read(SWITCH_LOG))
        return found[-1].decode() if found else None

    def phone_calls(self, phone, line):
        """The phone calls the line through the switch; the call is up on both."""
        since = phone.call(TEL[line])
        self.assertIsNotNone(phone.wait_event("CALL_ESTABLISHED", since, timeout=20),
                             (phone.event_types(since), phone.out[-3000:]))
        self.assertTrue(self.wait_line(line, status_line=TALKING, caller_id=phone.number.encode()), self.line(line))

    def radio_calls(self, line, phone):
        """The line's radio keys the phone's number; the phone answers, the call is up on both."""
        since = phone.event_mark()
        self.off_hook(line)
        self.key(line, phone.number)
        self.assertIsNotNone(phone.wait_event("CALL_INCOMING", since, timeout=20),
                             (phone.event_types(since), self.line(line)))
        since = phone.answer()
        self.assertIsNotNone(phone.wait_event("CALL_ESTABLISHED", since, timeout=20),
                             (phone.event_types(since), phone.out[-3000:]))
        self.assertTrue(self.wait_line(line, status_line=TALKING, caller_id=phone.number.encode()), self.line(line))

    def phone_hangs_up(self, phone, line):
        """The phone's hang-up ends the call on the phone, the switch answers its BYE, and the
        line is idle and free."""
        byes = len(phone.answers(b"BYE"))
        since = phone.hang_up()
        self.assertIsNotNone(phone.wait_event("CALL_CLOSED", since, timeout=ENDS_WITHIN), phone.event_types(since))
        self.assertTrue(wait_for(lambda: len(phone.answers(b"BYE")) > byes, timeout=ENDS_WITHIN), phone.out[-3000:])
        self.assertEqual(phone.answers(b"BYE")[byes:], [b"SIP/2.0 200 OK"], phone.messages(True)[-3:])
        self.assertTrue(self.wait_line(line, timeout=ENDS_WITHIN, status_line=0, chn_sip=-1), self.line(line))
        self.assertTrue(self.line_freed(line), self.line(line))

    def radio_hangs_up(self, line, phone):
        """The radio's hang-up key ends the call on the phone; the line plays its busy tone and
        is idle and free."""
        tones, since = len(self.tones(line)), phone.event_mark()
        self.key(line, "##")
        self.assertIsNotNone(phone.wait_event("CALL_CLOSED", since, timeout=ENDS_WITHIN), phone.event_types(since))
        self.assertTrue(wait_for(lambda: ("dsp_tone", BUSY_TONE) in self.tones(line)[tones:]), self.tones(line))
        self.assertTrue(self.line_freed(line), self.line(line))

    def assert_both_free(self, phone, line):
        for number in (phone.number, TEL[line]):
            self.assertTrue(wait_for(lambda: self.status(number) == "SOFT_ST_FREE", timeout=ENDS_WITHIN),
                            (number, self.status(number)))

    def test_phone_keys_the_radios_floor_and_hangs_up(self):
        phone = self.phone("9001")
        self.phone_calls(phone, 0)
        changes = len(self.ptt(0))
        for keys, word in (("*", 1), ("#", 0)):
            since = phone.dtmf(keys)
            self.assertTrue(wait_for(lambda: self.sim.ptt() == word, timeout=10),
                            (keys, self.sim.ptt(), phone.event_types(since)))
        self.assertEqual([v for _, v in self.ptt(0)[changes:]], [1, 0])
        self.phone_hangs_up(phone, 0)
        self.assert_both_free(phone, 0)

    def test_either_end_hangs_up(self):
        # A number the dial map completes, so the radio's call goes out at its last key.
        phone = self.phone("8003")
        rows = [
            # (who calls, who hangs up)
            ("phone", "radio"),
            ("radio", "radio"),
            ("radio", "phone"),
        ]
        line = 1
        for caller, ender in rows:
            with self.subTest(caller=caller, ender=ender):
                # The line takes and places calls again only a second after its last one: two
                # of the gateway's seconds pass.
                tick = self.sim.seconds()
                self.assertTrue(wait_for(lambda: self.sim.seconds() >= tick + 2, timeout=30), self.sim.seconds())
                if caller == "phone":
                    self.phone_calls(phone, line)
                else:
                    self.radio_calls(line, phone)
                if ender == "phone":
                    self.phone_hangs_up(phone, line)
                else:
                    self.radio_hangs_up(line, phone)
                self.assert_both_free(phone, line)


if __name__ == "__main__":
    main()
