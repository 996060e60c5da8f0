"""Twinkle, a phone that does what it is answered, registers with the board's switch at the
board's address and calls a radio line through it. Its keys "*" and "#", sent as RFC 2833
telephone events or as application/dtmf-relay INFOs, are the line's floor request and release:
they key and release the radio's PTT. Its hang-up ends the call on the line at once, and the
phone calls the line again. The lines' state is read in the shared memory, the PTT in the
simulated board's record, what Twinkle did on its console."""
import twinkle
from gate import make_qvd_db
from harness import main, wait_for
from test_radio_calls import TALKING, TEL, RadioLines

# A call whose ACK and BYE never reached the switch ends on the line only once the switch gives
# up repeating its 200, some 14 s on; one that went right ends within a few messages and the
# line's second of busy tone. The waits on the call's end lie below the one and well above what
# the other takes on a loaded machine under ASan.
ENDS_WITHIN = 10.0


class PhoneKeysLines(RadioLines):
    """The board's switch and both lines registered with it; the lines' floor request and
    release are "*" and "#", and they key their PTT for floor events only (no voice detection).
    party is the module of the phone that calls them, skipped where it cannot run."""
    ini = {"REQUEST_PRO": "*", "RELEASE_PRO": "#"}
    user_cors = [dict(make_qvd_db.user_cor_row(line), NET_COR_TYPE=0) for line in (0, 1)]
    party = twinkle

    def setUp(self):
        why = self.party.available()
        if why:
            self.skipTest(why)
        super().setUp()


class TwinkleCallsLine(PhoneKeysLines):

    def established(self, phone, line):
        """The phone calls the line through the switch; the call is up on both, and the answer
        the phone got lets its keys go (it names the telephone events the phone offered)."""
        since = phone.call(TEL[line])
        self.assertTrue(phone.wait_out(twinkle.ESTABLISHED, since, timeout=20), phone.out[since:])
        self.assertRegex(phone.out[since:], twinkle.EVENTS)
        self.assertNotRegex(phone.out[since:], twinkle.NO_EVENTS)
        self.assertTrue(self.wait_line(line, status_line=TALKING, caller_id=phone.number.encode()), self.line(line))

    def phone_hangs_up(self, phone, line):
        """The phone's bye ends the call on the phone, the switch answers the BYE where the phone
        sent it (the address the 200 named), and the line is idle and free."""
        byes = len(phone.answers(b"BYE"))
        since = phone.bye()
        self.assertTrue(phone.wait_out(twinkle.ENDED, since, timeout=ENDS_WITHIN), phone.out[since:])
        self.assertTrue(wait_for(lambda: len(phone.answers(b"BYE")) > byes, timeout=ENDS_WITHIN), phone.log()[-3000:])
        self.assertEqual(phone.answers(b"BYE")[byes:], [b"SIP/2.0 200 OK"], phone.messages(b"Send to")[-3:])
        self.assertTrue(self.wait_line(line, timeout=ENDS_WITHIN, status_line=0, chn_sip=-1), self.line(line))
        self.assertTrue(self.line_freed(line), self.line(line))

    def test_phone_keys_the_radios_floor_and_hangs_up(self):
        rows = [
            # (how the phone sends its keys, the line it calls, the phone's number): a row of
            # its own line and number, which a call another row left standing cannot hold
            ("rfc2833", 0, "9001"),   # telephone events in its RTP, straight to the line's media address
            ("info", 1, "9002"),      # application/dtmf-relay INFOs, through the switch
        ]
        for transport, line, number in rows:
            with self.subTest(dtmf_transport=transport):
                phone = twinkle.Twinkle(number, dtmf_transport=transport)
                try:
                    self.assertTrue(phone.wait_registered(), phone.out[-3000:])
                    self.established(phone, line)
                    changes = len(self.ptt(line))
                    for keys, word in (("*", 1 << line), ("#", 0)):
                        since = phone.dtmf(keys)
                        self.assertTrue(wait_for(lambda: self.sim.ptt() == word, timeout=10),
                                        (keys, self.sim.ptt(), phone.out[since:]))
                    self.assertEqual([v for _, v in self.ptt(line)[changes:]], [1, 0])
                    self.phone_hangs_up(phone, line)
                    # The switch holds the phone free again: a second call reaches the line,
                    # once the line takes calls again (none within a second of its last one;
                    # two of the gateway's seconds pass).
                    tick = self.sim.seconds()
                    self.assertTrue(wait_for(lambda: self.sim.seconds() >= tick + 2, timeout=30), self.sim.seconds())
                    self.established(phone, line)
                    self.phone_hangs_up(phone, line)
                finally:
                    phone.close()


if __name__ == "__main__":
    main()
