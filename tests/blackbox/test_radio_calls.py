"""Two radio lines of one gateway dial each other through this project's sipswitch on the same
board. The radio keys the off-hook key and hears the dial tone while the line keys its PTT, keys
the other line's number, the other line answers at once and both talk; the hang-up key ends the
call on both lines with the busy tone. In the call a radio's carrier and voice, or its floor
digits, key the other radio's PTT. A line also calls a linphone phone registered with the same
switch by its keys. Keys reach the lines as DTMF digits heard by the simulated DSP; the lines'
state is read in the shared memory, tones and PTT in the simulated board's record, what the
gateway did in its log."""
import re
import signal
import socket
import struct
import time
import types
import unittest

import phones
from call_parties import ResendingPhone, first_line, header, tag_of
from gate import DB, FLOW_LOG, LineWatch, gate_board, line_rtp_port, log, make_qvd_db
from harness import ETH0_ADDR, gbk, main, start_gate, start_switch, wait_for
from simboard import SimBoard, fields
from webcfg import Segment

TEL = {0: "8001", 1: "8002"}
# Line states in the shared memory.
IDLE, MAKE_NEW_CALL, TALKING, ON_HOOK, REC_KEY, REC_FUNC_KEY, DIAL = 0, 1, 3, 4, 5, 6, 7
DIAL_TONE, BUSY_TONE = 9, 10  # the DSP's signals (a ring-back plays the dial tone)
SWITCH_LOG = "tmp/log/softswitch.log"
HANG_TIME = make_qvd_db.user_cor_row(0)["NET_VOX_HANG_TIME"]  # ms of silence before the PTT drops
SHORT_TIMERS = {"T_KEY_INTERVAL": 2, "T_PTT_DIAL_TONE": 1, "T_PTT_GET_DTMF": 10, "T_BUSY_TONE": 1,
                "T_RING_BACK_VALU": 1, "T_RING_BACK_INVALU": 1, "T_NO_ANSWER": 10, "T_NO_RTP": 60}


class RadioLines(LineWatch, unittest.TestCase):
    """Both lines (8001 on line 0, 8002 on line 1, keys as the default rows have them)
    registered with sipswitch on the board. Subclasses change the database through users, ini,
    user_cors and dial_map."""
    users = None
    ini = None
    dial_map = None
    user_cors = None
    key_and_time = SHORT_TIMERS

    def setUp(self):
        self.board = gate_board()
        make_qvd_db.make_db(self.board.path(DB), key_and_time=self.key_and_time, ini=self.ini, users=self.users,
                            user_cors=self.user_cors, dial_map=self.dial_map)
        self.sw = start_switch(self.board)
        self.gate = start_gate(self.board)
        self.assertTrue(self.gate.wait_ready(), self.gate.out[-2000:])
        self.seg = Segment()
        self.sim = SimBoard(self.board, lines=2, card_type=1)
        self.assertTrue(self.sim.wait_ready())
        for line in (0, 1):
            self.assertTrue(self.wait_line(line, register_result=1), self.gate.out[-3000:])

    def tearDown(self):
        self.sim.close()
        self.seg.remove()
        self.assertEqual(self.gate.stop()[0], 0)
        self.sw.stop()
        self.board.close()

    # ---- what the test looks at

    def tones(self, line):
        """The tones the line's DSP channel was told to play and stop, in order: (kind, signal)."""
        ch = self.sim.dsp(line)
        return [(kind, f.get("sig")) for _, kind, f in self.sim.tones() if f["ch"] == ch]

    def ptt(self, line):
        """The line's PTT output changes, in order: (milliseconds, value)."""
        return [(ms, f["value"]) for ms, f in self.sim.entries("ptt%d" % (line + 1))]

    def flow(self):
        self.gate.read(0.02)
        return log(self.board, FLOW_LOG)

    def calls(self, line, callee):
        """How often the line has placed a call to callee."""
        return self.flow().count(gbk("[UserMakeCall]-- pUser[%s]发起呼叫, Callee[%s]" % (TEL[line], callee)))

    # ---- what the radio does

    def key(self, line, keys):
        self.sim.digits(self.sim.dsp(line), keys)

    def off_hook(self, line):
        """The off-hook key: the dial tone with PTT keyed, PTT released after T_PTT_DIAL_TONE
        while the tone goes on. Returns once PTT is released."""
        tones, ptt = len(self.tones(line)), len(self.ptt(line))
        self.key(line, "*0")
        self.assertTrue(self.wait_line(line, status_line=DIAL), self.line(line))
        self.assertTrue(wait_for(lambda: len(self.ptt(line)) >= ptt + 2), self.ptt(line))
        (on, v_on), (off, v_off) = self.ptt(line)[ptt:ptt + 2]
        self.assertEqual((v_on, v_off), (1, 0))
        # Held for the dial tone's second by the gateway's own clock, in its 10 ms steps: after a
        # stall the loop catches up, and the board's wall-clock stamps of the two writes lie
        # closer together than the time the gateway counted.
        (tick_on, _), (tick_off, _) = self.sim.ticked("ptt%d" % (line + 1))[ptt:ptt + 2]
        self.assertGreaterEqual(tick_off - tick_on, 90, (on, off, tick_on, tick_off))
        self.assertEqual(self.tones(line)[tones:], [("dsp_tone", DIAL_TONE)])
        self.assertEqual(self.line(line)["status_line"], DIAL)

    def call(self, caller, callee):
        """The caller's radio keys the off-hook key and the callee's number; the callee answers
        at once and both lines talk, PCMA on the media addresses the other line offered."""
        since = len(self.tones(caller))
        self.off_hook(caller)
        number = TEL[callee]
        # The first digit stops the tone; the dial map (8xxx) completes the number.
        self.key(caller, number[0])
        self.assertTrue(wait_for(lambda: self.tones(caller)[since:since + 2] == [("dsp_tone", DIAL_TONE),
                                                                                  ("dsp_tone_stop", None)]),
                        self.tones(caller))
        self.assertTrue(self.wait_line(caller, status_line=REC_KEY), self.line(caller))
        self.key(caller, number[1:])
        for a, b in ((caller, callee), (callee, caller)):
            self.assertTrue(self.wait_line(a, status_line=TALKING, caller_id=TEL[b].encode(), code_type=b"G711A",
                                           remote_port=line_rtp_port(b), local_port=line_rtp_port(a)),
                            (a, self.line(a)))
            chan = self.sim.chan(self.sim.dsp(a))
            self.assertEqual((chan["rtp"], chan["pt"]), (1, 8), chan)

    def talk(self, line, on):
        """The line's radio receives a carrier and voice, or loses both."""
        self.sim.set("cor", (1 << self.sim.cor_bit(line)) if on else 0)
        self.sim.ok("chan %d source %s" % (self.sim.dsp(line), "tone" if on else "silence"))

    def hang_up(self, line):
        """The hang-up key on line ends the call on both lines: the busy tone, then idle with every
        channel free and PTT released."""
        since = {n: len(self.tones(n)) for n in (0, 1)}
        self.key(line, "##")
        for n in (0, 1):
            self.assertTrue(wait_for(lambda: ("dsp_tone", BUSY_TONE) in self.tones(n)[since[n]:]), (n, self.tones(n)))
        for n in (0, 1):
            self.assertTrue(self.line_freed(n), (n, self.line(n)))
        self.assertEqual(self.sim.ptt(), 0)


class TwoLinesCall(RadioLines):
    # A short hang time after the voice keeps the rounds with a floor step quick.
    user_cors = [dict(make_qvd_db.user_cor_row(line), NET_VOX_HANG_TIME=200) for line in (0, 1)]

    def test_line_zero_calls_line_one_and_hangs_up(self):
        self.call(0, 1)
        # The INVITE the switch received from the line offers both codecs on the line's port.
        switch_log = self.board.read(SWITCH_LOG)
        invite = switch_log[switch_log.index(b"recv data = \nINVITE sip:8002@"):]
        self.assertIn(b"recv data from ip=%s" % ETH0_ADDR.encode(), switch_log)
        end = invite.find(b"recv data", 1)
        self.assertIn(b"m=audio %d RTP/AVP 8 0" % line_rtp_port(0), invite if end < 0 else invite[:end])
        # The switch's answer to line 0 carries line 1's telephone events with its media.
        answer, = [m for m in switch_log.split(b"send data = \n")[1:]
                   if m.startswith(b"SIP/2.0 200 OK\r\n") and b"application/sdp" in m.split(b"\r\n\r\n", 1)[0]]
        self.assertIn(b"m=audio %d RTP/AVP 8 101\r\n" % line_rtp_port(1), answer)
        self.assertEqual(event_format(sdp_body(answer)), (101, b"0-15"), answer)
        self.hang_up(0)

    def test_twenty_rounds_from_either_line_leave_every_channel_free(self):
        rounds = 20
        for n in range(rounds):
            with self.subTest(round=n):
                caller = n % 2
                self.call(caller, 1 - caller)
                # Line 0's carrier and voice key line 1's PTT, which drops once they end.
                self.talk(0, True)
                self.assertTrue(wait_for(lambda: self.sim.ptt() == 2, timeout=10), self.ptt(1)[-4:])
                self.talk(0, False)
                self.assertTrue(wait_for(lambda: self.sim.ptt() == 0, timeout=10), self.ptt(1)[-4:])
                self.hang_up(caller if n % 4 < 2 else 1 - caller)
        # The switch takes the lowest free legs for each call, and call channels by a cursor that
        # moves on: every call found the same two legs free, and each call channel taken (two a
        # call) came free once.
        switch_log = lambda: self.board.read(SWITCH_LOG)  # noqa: E731
        self.assertTrue(wait_for(lambda: len(re.findall(rb"sip chnno=\d+ reset", switch_log())) >= 2 * rounds),
                        switch_log()[-3000:])
        log_now = switch_log()
        self.assertEqual(set(re.findall(rb"Sip_Makecall begin sip_chn=(\d+)", log_now)), {b"1"})
        legs = re.findall(rb"sip chnno=(\d+) reset", log_now)
        channels = re.findall(rb"CallCtrl_Chn_Reset chn=(\d+)", log_now)
        self.assertEqual((sorted(set(legs)), len(legs)), ([b"0", b"1"], 2 * rounds))
        self.assertEqual((len(set(channels)), len(channels)), (2 * rounds, 2 * rounds))



class FloorBetweenLines(RadioLines):
    """The switch answers each floor INFO itself with an empty 200, which grants the floor, and
    passes on none of their bodies: between two lines of one board the floor moves by the
    talker's voice over the direct RTP. The listener keys its PTT for the voice that arrives
    and releases it the hang time after the voice ends."""

    def switch_infos(self, line, since):
        """The floor INFOs the switch received from line after byte since of its log, in order:
        each one's Call-Info value, or its text body."""
        got = []
        for message in self.board.read(SWITCH_LOG)[since:].split(b"recv data = \n")[1:]:
            if not message.startswith(b"INFO ") or not re.search(rb"^From: <sip:%s@" % TEL[line].encode(), message, re.M):
                continue
            head, body = re.split(rb"\r?\n\r?\n", message, maxsplit=1)
            call_info = re.search(rb"^Call-Info: *([^\r\n]*)", head, re.M)
            length = int(re.search(rb"^Content-Length: *(\d+)", head, re.M).group(1))
            got.append(call_info.group(1) if call_info else body[:length])
        return got

    def board_since(self, mark, name):
        """The board's output entries called name after its first mark entries: (ms, dict)."""
        self.sim.outputs()
        return [(ms, fields(text)) for ms, text in self.sim.seen[mark:] if text.split(" ", 1)[0] == name]

    def test_voice_on_either_line_keys_the_other_lines_ptt(self):
        self.call(0, 1)
        rows = [
            # (talker, listener, the first id of the seize and release pairs, the floor
            #  request's id): the ids run on across lines; the pairs carry the call's calling
            #  number, the floor messages the talker's own.
            (0, 1, 1000, 1),
            (1, 0, 1002, 3),
        ]
        for talker, listener, pair_id, floor_id in rows:
            with self.subTest(talker=talker):
                own, other = "ptt%d" % (talker + 1), "ptt%d" % (listener + 1)
                self.sim.outputs()
                row_mark, row_at = len(self.sim.seen), len(self.board.read(SWITCH_LOG))
                self.talk(talker, True)
                seize = [b"*1", b"ptttype=taken;ptttel=8001;reqid=%d" % pair_id,
                         b"ptttype=request;ptttel=8001;reqid=%d" % (pair_id + 1),
                         b"ptttype=request;ptttel=%s;reqid=%d" % (TEL[talker].encode(), floor_id)]
                self.assertTrue(wait_for(lambda: len(self.switch_infos(talker, row_at)) >= 4), self.flow()[-3000:])
                self.assertEqual(self.switch_infos(talker, row_at), seize)
                # The listener keys for the voice within half a second of the carrier, and
                # the voice reaches its radio while it transmits.
                (cor_on, _), = self.board_since(row_mark, "input")
                self.assertTrue(wait_for(lambda: self.board_since(row_mark, other)))
                (keyed, value), = self.board_since(row_mark, other)
                self.assertEqual(value["value"], 1)
                self.assertLessEqual(keyed - cor_on, 500)
                ch = self.sim.dsp(listener)
                self.assertTrue(wait_for(lambda: [v for _, v in self.board_since(row_mark, "dsp_voice")
                                                  if v["ch"] == ch and v["on"] == 1 and v["ptt"] & (1 << listener)]),
                                self.board_since(row_mark, "dsp_voice"))

                self.sim.outputs()
                mark, at = len(self.sim.seen), len(self.board.read(SWITCH_LOG))
                self.talk(talker, False)
                release = [b"*2", b"ptttype=idle;ptttel=8001;reqid=%d" % pair_id,
                           b"ptttype=release;ptttel=8001;reqid=%d" % (pair_id + 1),
                           b"ptttype=release;ptttel=%s;reqid=%d" % (TEL[talker].encode(), floor_id + 1)]
                self.assertTrue(wait_for(lambda: len(self.switch_infos(talker, at)) >= 4), self.flow()[-3000:])
                self.assertEqual(self.switch_infos(talker, at), release)
                self.assertTrue(wait_for(lambda: self.board_since(mark, other)))
                (released, value), = self.board_since(mark, other)
                (cor_off, _), = self.board_since(mark, "input")
                self.assertEqual(value["value"], 0)
                self.assertGreaterEqual(released - cor_off, HANG_TIME)
                # The talker never transmitted, and the listener asked for nothing.
                self.assertEqual(self.board_since(row_mark, own), [])
                self.assertEqual(self.switch_infos(listener, row_at), [])
        self.hang_up(0)


class FloorByTelephoneEvents(RadioLines):
    """The request and release digits keyed on a line's radio go out as RFC 2833 telephone
    events over the direct RTP, which the switch never sees, and key and release the other
    line's PTT. No line keys for voice here (network voice detection off): a line that did
    would take no floor event."""
    ini = {"REQUEST_PRO": "1", "RELEASE_PRO": "2"}
    user_cors = [dict(make_qvd_db.user_cor_row(line), NET_COR_TYPE=0) for line in (0, 1)]

    def test_request_and_release_digits_key_and_release_the_other_lines_ptt(self):
        self.call(0, 1)
        for keyer, other in ((0, 1), (1, 0)):
            with self.subTest(keyer=keyer):
                changes = {n: len(self.ptt(n)) for n in (0, 1)}
                self.key(keyer, "1")
                self.assertTrue(wait_for(lambda: self.sim.ptt() == 1 << other), self.sim.ptt())
                self.key(keyer, "2")
                self.assertTrue(wait_for(lambda: self.sim.ptt() == 0), self.sim.ptt())
                self.assertEqual([v for _, v in self.ptt(other)[changes[other]:]], [1, 0])
                self.assertEqual(self.ptt(keyer)[changes[keyer]:], [])
        flow = self.flow()
        self.assertEqual(flow.count(gbk("[UserRequestPro] 抢权成功，PTT按下")), 2)
        self.assertEqual(flow.count(gbk("[UserReleasePro] 放权成功，释放PTT")), 2)
        self.assertNotIn(b"\nINFO sip:", self.board.read(SWITCH_LOG))
        self.hang_up(0)


class LineCallsPhone(RadioLines):
    """A linphone phone registered with the board's switch as 8003 answers by itself; line 0's
    radio calls it by keys."""
    PHONE = "8003"

    def test_line_zero_calls_a_phone_by_keys_and_hangs_up(self):
        why = phones.available()
        if why:
            self.skipTest(why)
        phones.give_network()
        # The board's switch, as the phone needs to know it: its port on the loopback.
        phone = phones.Linphone(types.SimpleNamespace(port=5060), self.PHONE)
        self.addCleanup(phone.close)
        phone.generic("autoanswer enable")
        phone.generic("soundcard use files")

        tones = len(self.tones(0))
        self.off_hook(0)
        self.key(0, self.PHONE)
        self.assertTrue(phone.wait_state("StreamsRunning", timeout=20), (phone.calls(), self.line(0)))
        self.assertTrue(self.wait_line(0, status_line=TALKING, caller_id=self.PHONE.encode(), code_type=b"G711A",
                                       local_port=line_rtp_port(0)), self.line(0))

        # Line 0's radio voice reaches the phone: what the phone records of the call is loud.
        ch = self.sim.dsp(0)
        recording = phone.home + "/heard.wav"
        phone.generic("record %s" % recording)
        sent = self.sim.chan(ch)["tx"]
        self.sim.ok("chan %d source tone" % ch)
        self.assertTrue(wait_for(lambda: self.sim.chan(ch)["tx"] > sent + 100, timeout=20), self.sim.chan(ch))
        self.sim.ok("chan %d source silence" % ch)

        # The phone's voice reaches line 0's DSP channel.
        heard = self.sim.chan(ch)["rx"]
        phone.generic("play %s" % phone.tone_file())
        self.assertTrue(wait_for(lambda: self.sim.chan(ch)["peak"] > 5000 and self.sim.chan(ch)["rx"] > heard + 10,
                                 timeout=20), self.sim.chan(ch))

        # The hang-up key ends the call on the phone; line 0 plays the busy tone, then idles.
        self.key(0, "##")
        self.assertTrue(phone.wait_state(None, timeout=20), phone.calls())
        self.assertIn(b"BYE sip:", phone.log())
        self.assertTrue(wait_for(lambda: ("dsp_tone", BUSY_TONE) in self.tones(0)[tones:]), self.tones(0))
        self.assertTrue(self.line_freed(0), self.line(0))
        self.assertGreater(phone.loudest(recording), 5000, self.sim.chan(ch))


def sdp_body(message):
    return message.split(b"\r\n\r\n", 1)[1] if message and b"\r\n\r\n" in message else b""


def event_format(description):
    """The telephone-event payload number of a description and its fmtp value: (None, None)
    when it offers none, as a phone that honours the description reads it."""
    m = re.search(rb"^a=rtpmap:(\d+) telephone-event/8000\r$", description, re.M)
    if m is None:
        return None, None
    fmtp = re.search(rb"^a=fmtp:%s ([^\r]*)\r$" % m.group(1), description, re.M)
    return int(m.group(1)), fmtp.group(1) if fmtp else None


class PhoneWithMedia(RadioLines):
    """A SIP phone registered with the board's switch as 8003, with a media socket of its own."""
    PHONE = b"8003"

    def setUp(self):
        super().setUp()
        self.phone = ResendingPhone(types.SimpleNamespace(port=5060), self.PHONE)
        self.addCleanup(self.phone.close)
        self.media = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.media.bind(("127.0.0.1", 0))
        self.addCleanup(self.media.close)
        self.seq = 0

    def rtp(self, to, payload_type, payload, marker=False):
        self.seq += 1
        self.media.sendto(struct.pack("!BBHII", 0x80, payload_type | (0x80 if marker else 0), self.seq,
                                      160 * self.seq, 0x5151) + payload, to)


class PhoneKeysOnALine(PhoneWithMedia):
    """The phone calls line 0 with voice and RFC 2833 events; it sends a key as events only when
    the answer it got names telephone-event, with the payload number that answer gives. The
    line's own keys go to the phone as events of its number."""
    OFFER = b"m=audio %d RTP/AVP 8 0 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n" \
            b"a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\n"

    def test_keys_go_both_ways_as_telephone_events(self):
        phone, port = self.phone, self.media.getsockname()[1]
        offer = b"v=0\r\no=- 7 7 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" + self.OFFER % port
        phone.start(phone.request(b"INVITE", b"keys1", b"8001", 1, offer))
        ok = phone.take(b"SIP/2.0 200", b"keys1", timeout=10)
        self.assertIsNotNone(ok, phone.inbox)
        self.assertTrue(self.wait_line(0, status_line=TALKING), self.line(0))
        # The line's description carries its events, as the line wrote them, to the phone; the
        # phone's reached the line in the switch's INVITE.
        answer = sdp_body(ok)
        self.assertIn(b"m=audio %d RTP/AVP 8 101\r\n" % line_rtp_port(0), answer)
        self.assertEqual(event_format(answer), (101, b"0-15"), answer)
        switch_log = self.board.read(SWITCH_LOG)
        invite = switch_log[switch_log.index(b"send data = \nINVITE sip:8001@"):]
        invite = invite[:invite.find(b"recv data")]
        self.assertIn(b"m=audio %d RTP/AVP 8 0 101\r\n" % port, invite)
        self.assertEqual(event_format(sdp_body(invite)), (101, b"0-16"), invite)

        # The phone talks and keys 5: three events of the answer's payload number, the end bit on
        # the last, among its voice.
        payload_type, _ = event_format(answer)
        line_media = (re.search(rb"\nc=IN IP4 ([0-9.]+)\r", answer).group(1).decode(), line_rtp_port(0))
        ch = self.sim.dsp(0)
        before = self.sim.chan(ch)["events"]
        loud = bytes([0xaa, 0x2a] * 80)   # A-law at full scale
        for n in range(3):
            self.rtp(line_media, 8, loud, marker=n == 0)
        for k in range(3):
            self.rtp(line_media, payload_type, struct.pack("!BBH", 5, 0x8a if k == 2 else 0x0a, 160 * (k + 1)), marker=k == 0)
        for _ in range(50):
            self.rtp(line_media, 8, loud)
            if self.sim.chan(ch)["events"] >= before + 3:
                break
            time.sleep(0.02)
        self.assertTrue(wait_for(lambda: self.sim.chan(ch)["events"] >= before + 3), self.sim.chan(ch))

        # The radio's key 7 reaches the phone as events of the number in the switch's answer.
        self.sim.digits(ch, "7")
        got, end = [], time.monotonic() + 10
        self.media.settimeout(0.5)
        while len(got) < 3 and time.monotonic() < end:
            try:
                data = self.media.recv(2048)
            except socket.timeout:
                continue
            if data[1] & 0x7F == payload_type:
                got.append(data[12])
        self.assertEqual(got, [7, 7, 7])

        phone.start(phone.request(b"BYE", b"keys1", b"8001", 2, to_tag=header(ok, b"To").split(b"tag=")[1]))
        self.assertIsNotNone(phone.take(b"SIP/2.0 200", b"keys1", cseq_method=b"BYE"), phone.inbox)
        self.assertTrue(self.line_freed(0), self.line(0))


class StrictSrtpPhone(ResendingPhone):
    """A phone as strict as Jami's default account on the PJSIP stack: its Via asks for rport,
    and while srtp is on it offers SRTP only (RTP/SAVP with a=crypto) and ignores an answer
    without crypto ("Secure mode but no crypto remote attributes"). With srtp off it offers and
    takes plain RTP."""
    KEY = b"inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz"

    def __init__(self, sw, number):
        super().__init__(sw, number)
        self.srtp = True

    def via(self, branch=b"z9hG4bKp"):
        return super().via(branch) + b";rport"

    def offer(self, port):
        media = b"m=audio %d %s 8 0 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n" \
                b"a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\n" % (port, b"RTP/SAVP" if self.srtp else b"RTP/AVP")
        crypto = b"a=crypto:1 AES_CM_128_HMAC_SHA1_80 " + self.KEY + b"\r\n" if self.srtp else b""
        return b"v=0\r\no=- 9 9 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" + media + crypto

    def media_of(self, answer):
        """Where the phone sends its voice after answer: None when it ignores the answer's media."""
        body = sdp_body(answer)
        m = re.search(rb"^m=audio (\d+) (\S+) ", body, re.M)
        c = re.search(rb"^c=IN IP4 ([0-9.]+)\r$", body, re.M)
        if m is None or c is None or m.group(1) == b"0":
            return None
        if m.group(2) != (b"RTP/SAVP" if self.srtp else b"RTP/AVP") or (self.srtp and b"\na=crypto:" not in body):
            return None
        return c.group(1).decode(), int(m.group(1))


class SrtpPhoneCallsALine(RadioLines):
    """A phone that offers SRTP only, as Jami's default account does, registered with the
    board's switch as 8003, calls line 0. The board carries plain RTP only: the phone hears 488
    with a Warning naming its transport, so its user knows to turn SRTP off, and the line is
    never called. With SRTP off the call works."""
    PHONE = b"8003"

    def setUp(self):
        super().setUp()
        self.phone = StrictSrtpPhone(types.SimpleNamespace(port=5060), self.PHONE)
        self.addCleanup(self.phone.close)

    def test_an_srtp_only_offer_hears_488_and_a_plain_one_talks(self):
        phone = self.phone
        phone.start(phone.request(b"INVITE", b"srtp1", b"8001", 1, phone.offer(4000)))
        refused = phone.final(b"srtp1")
        self.assertIsNotNone(refused, phone.inbox)
        self.assertIsNone(phone.media_of(refused), refused)
        self.assertTrue(first_line(refused).startswith(b"SIP/2.0 488 "), refused)
        self.assertRegex(header(refused, b"Warning"), rb'^Warning: 302 [^ "]+ "Incompatible transport protocol RTP/SAVP"$')
        # No leg toward the line was opened: the switch sent it no INVITE, and it is idle.
        self.assertNotIn(b"send data = \nINVITE sip:8001@", self.board.read(SWITCH_LOG))
        self.assertEqual(self.line(0)["status_line"], IDLE)

        # The user turns SRTP off and calls again: the line answers with plain RTP.
        phone.srtp = False
        phone.start(phone.request(b"INVITE", b"srtp2", b"8001", 1, phone.offer(4000)))
        ok = phone.final(b"srtp2")
        self.assertIsNotNone(ok, phone.inbox)
        self.assertEqual(first_line(ok), b"SIP/2.0 200 OK")
        self.assertEqual(phone.media_of(ok)[1], line_rtp_port(0), ok)
        self.assertTrue(self.wait_line(0, status_line=TALKING, caller_id=self.PHONE), self.line(0))
        phone.start(phone.request(b"BYE", b"srtp2", b"8001", 2, to_tag=tag_of(header(ok, b"To"))))
        self.assertIsNotNone(phone.final(b"srtp2", b"BYE"), phone.inbox)
        self.assertTrue(self.line_freed(0), self.line(0))


class PlainRtpFormsCallALine(PhoneWithMedia):
    """The phone calls the lines with plain RTP audio in the forms phones offer it: with the
    feedback profile (RTP/AVPF), PCMA on a dynamic payload number, plain RTP after an SRTP
    stream; or no offer at all, the phone answering the line's offer in its ACK. The switch
    passes each on; the line answers with plain RTP, and voice goes both ways between the
    phone's plain stream and the line."""
    HEAD = b"v=0\r\no=- 5 5 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"

    def answered(self, callid, line, offer, ack=None):
        """The line's 200 to the phone's call (offer None: an INVITE without one, whose ACK
        carries ack). A line refuses calls for a second after its last one: a refused INVITE is
        made again, as a new call, until one is answered."""
        phone = self.phone
        for n in range(20):
            attempt = callid + b"-%d" % n
            body = b"" if offer is None else self.HEAD + offer
            phone.start(phone.request(b"INVITE", attempt, TEL[line].encode(), 1, body),
                        ack_body=None if ack is None else self.HEAD + ack)
            final = phone.final(attempt)
            self.assertIsNotNone(final, phone.inbox)
            if first_line(final).startswith(b"SIP/2.0 200"):
                return attempt, final
            self.assertRegex(first_line(final), rb"^SIP/2.0 4(80|86) ", final)
        self.fail("line %d never answered" % line)

    def voice_both_ways(self, line, answer):
        """Loud A-law from the phone's plain stream is played by the line's DSP channel; the
        radio's tone reaches the phone's plain stream as A-law (payload 8, as the answer says)."""
        body = sdp_body(answer)
        to = (re.search(rb"^c=IN IP4 ([0-9.]+)\r$", body, re.M).group(1).decode(),
              int(re.search(rb"^m=audio (\d+) RTP/AVP 8[ \r]", body, re.M).group(1)))
        ch = self.sim.dsp(line)
        rx = self.sim.chan(ch)["rx"]

        def heard():
            self.rtp(to, 8, bytes([0xaa, 0x2a] * 80))
            c = self.sim.chan(ch)
            return c["rx"] >= rx + 10 and c["peak"] > 10000
        self.assertTrue(wait_for(heard, timeout=10), self.sim.chan(ch))
        self.assertEqual((self.sim.chan(ch)["rx_pt"], self.sim.chan(ch)["wrong_pt"]), (8, 0), self.sim.chan(ch))
        self.sim.send("chan %d source tone" % ch)
        try:
            self.media.settimeout(5)
            end = time.monotonic() + 10
            while True:
                packet = self.media.recv(2048)
                if len(set(packet[12:])) > 4 or time.monotonic() > end:   # the tone, not silence
                    break
        finally:
            self.sim.send("chan %d source silence" % ch)
        self.assertEqual(packet[1] & 0x7F, 8, packet[:12])

    def test_plain_rtp_in_each_form_talks_with_a_line(self):
        srtp = b"m=audio 4000 RTP/SAVP 8 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 " + StrictSrtpPhone.KEY + b"\r\n"
        port = self.media.getsockname()[1]
        # (form, line called, the phone's offer): its plain stream is on the media socket's port.
        rows = (("feedback profile", 0, b"m=audio %d RTP/AVPF 8 0 101\r\na=rtpmap:101 telephone-event/8000\r\n"
                                        b"a=rtcp-fb:* trr-int 1000\r\n" % port),
                ("PCMA on a dynamic number", 1, b"m=audio %d RTP/AVP 98\r\na=rtpmap:98 PCMA/8000\r\n" % port),
                ("plain RTP after SRTP", 0, srtp + b"m=audio %d RTP/AVP 8\r\n" % port),
                ("no offer, the answer in the ACK", 1, None))
        for n, (name, line, offer) in enumerate(rows):
            with self.subTest(name):
                answer = b"m=audio %d RTP/AVP 8\r\n" % port if offer is None else None
                callid, ok = self.answered(b"form-%d" % n, line, offer, answer)
                self.assertIn(b"m=audio %d RTP/AVP 8" % line_rtp_port(line), sdp_body(ok))
                self.assertTrue(self.wait_line(line, status_line=TALKING, caller_id=self.PHONE), self.line(line))
                self.voice_both_ways(line, ok)
                self.phone.start(self.phone.request(b"BYE", callid, TEL[line].encode(), 2, to_tag=tag_of(header(ok, b"To"))))
                self.assertIsNotNone(self.phone.final(callid, b"BYE"), self.phone.inbox)
                self.assertTrue(self.line_freed(line), self.line(line))


def switch_rx_queue(port=5060):
    """Bytes waiting in the switch's SIP socket (on port, the board's SIP port)."""
    with open("/proc/net/udp") as f:
        for row in f.read().splitlines()[1:]:
            fields = row.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port:
                return int(fields[4].split(":")[1], 16)
    return 0


class HoldCrossesTheLinesReInvite(RadioLines):
    """NO_RTP_DEAL 2: a talking line whose far end is silent for T_NO_RTP sends a re-INVITE of its
    own. A silent phone (8003) calls line 0 and holds the call just as the line's re-INVITE goes:
    the switch, stopped meanwhile, reads the hold first and relays it, then reads the line's
    re-INVITE. Each side refuses the other's with 491; the switch's hold goes again after its
    wait and reaches the line."""
    ini = {"NO_RTP_DEAL": 2}
    key_and_time = dict(SHORT_TIMERS, T_NO_RTP=3)
    PHONE = b"8003"
    SDP = b"v=0\r\no=- 7 7 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio %d RTP/AVP 8\r\n%s"
    SILENCE = gbk("长时间未收到语音包")

    def received(self, start):
        """What the switch received that begins with start, in order, from its log."""
        return [m for m in self.board.read(SWITCH_LOG).split(b"recv data = \n") if m.startswith(start)]

    def hold_reached_the_line(self):
        """The line's 491 to the switch's re-INVITE, then its answer to the next one: (491, 200)."""
        refused = [m for m in self.received(b"SIP/2.0 491 ") if b" INVITE\r\n" in m]
        if not refused:
            return None
        number = int(re.search(rb"CSeq: (\d+) INVITE", refused[0]).group(1))
        answers = [m for m in self.received(b"SIP/2.0 200 OK") if b"CSeq: %d INVITE" % (number + 1) in m]
        return (refused[0], answers[0]) if answers else None

    def test_a_hold_refused_491_by_the_line_goes_again_and_reaches_it(self):
        phone = ResendingPhone(types.SimpleNamespace(port=5060), self.PHONE)
        self.addCleanup(phone.close)
        media = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        media.bind(("127.0.0.1", 0))
        self.addCleanup(media.close)
        port = media.getsockname()[1]
        phone.start(phone.request(b"INVITE", b"hold1", b"8001", 1, self.SDP % (port, b"")))
        ok = phone.take(b"SIP/2.0 200", b"hold1", timeout=10)
        self.assertIsNotNone(ok, phone.inbox)
        self.assertTrue(self.wait_line(0, status_line=TALKING), self.line(0))
        silences = self.flow().count(self.SILENCE)

        self.sw.send_signal(signal.SIGSTOP)
        try:
            waiting = switch_rx_queue()
            # Sent once: it waits in the stopped switch's socket, where nothing loses it.
            phone.send(phone.request(b"INVITE", b"hold1", b"8001", 2, self.SDP % (port, b"a=sendonly\r\n"),
                                     to_tag=header(ok, b"To").split(b"tag=")[1]))
            self.assertTrue(wait_for(lambda: switch_rx_queue() > waiting))
            waiting = switch_rx_queue()
            self.assertTrue(wait_for(lambda: self.flow().count(self.SILENCE) > silences, timeout=20),
                            self.flow()[-2000:])
            self.assertTrue(wait_for(lambda: switch_rx_queue() > waiting), "the line's re-INVITE waits behind the hold")
        finally:
            self.sw.send_signal(signal.SIGCONT)

        self.assertIsNotNone(phone.take(b"SIP/2.0 200", b"hold1", cseq_method=b"INVITE", timeout=10), phone.inbox)
        self.assertTrue(wait_for(lambda: self.hold_reached_the_line() is not None, timeout=30),
                        self.board.read(SWITCH_LOG)[-6000:])
        refused, answer = self.hold_reached_the_line()
        self.assertIn(b"a=recvonly", answer)
        self.assertIn(b"send data = \nSIP/2.0 491 Request Pending", self.board.read(SWITCH_LOG),
                      "the line's re-INVITE crossed the switch's")
        self.assertEqual(self.line(0)["status_line"], TALKING)


class DiallingEdgeCases(RadioLines):
    """Line 0 has a hot line to 8002 fired by a carrier held for 0.5 s and calls a number that
    failed once more after 3 s; line 1 dials the rows of the table, the dial map has a rule of
    each kind. The switch refuses calls to numbers nobody registered (488)."""
    users = [dict(make_qvd_db.user_row(0), HOTL_TEL="8002", FLG_PTT_HTL=1, REDIAL_4XX=1, REDIAL_INTERVAL=3),
             make_qvd_db.user_row(1)]
    ini = {"T_PTT_HOT_TIME": 500}
    dial_map = {1: "8xxx", 2: "6[1,3-5]x", 3: "7[12]", 4: "9[1"}

    MAP = gbk("[UserOnGetKeyFromDsp] -- 匹配的拨号规则")
    INTERVAL = gbk("[UserStatusInGetKey] -- 按键超时")
    SUBMIT = gbk("[ # ]作为提交按键")
    HOT_LINE = gbk("[ArmEnvReadCor]-- 收到Cor信号，开始拨打热线")
    DIAL_TONE_STATE = gbk("to 放拨号音,PTT 按下")

    def hot_line(self):
        """A carrier on idle line 0 shorter than the hot-line time calls nobody; one held longer
        dials its hot line. A line refuses a call within a second of its last one, so the
        carrier is raised again (the hot line fires once a carrier) until the call is placed."""
        cor = 1 << self.sim.cor_bit(0)
        # Two seconds of the gateway pass first: past the second in which the line would refuse
        # a call, and then again to let a wrongly dialled one show.
        def two_seconds():
            tick = self.sim.seconds()
            self.assertTrue(wait_for(lambda: self.sim.seconds() >= tick + 2, timeout=30), self.sim.seconds())
        # A carrier dropped as soon as the gateway shows it on the line's COR LED; by the board's
        # record held well under the hot-line time. A loaded machine may stretch it: then what
        # it did is let end and it is tried again.
        while True:
            two_seconds()
            hot_lines, calls = self.flow().count(self.HOT_LINE), self.calls(0, "8002")
            since = len(self.sim.entries("input")), len(self.sim.entries("cor1_led"))
            self.sim.set("cor", cor)
            self.assertTrue(wait_for(lambda: [f for _, f in self.sim.entries("cor1_led")[since[1]:] if f["value"] == 1]),
                            self.sim.entries("cor1_led")[since[1]:])
            self.sim.set("cor", 0)
            (on, _), (off, _) = self.sim.entries("input")[since[0]:]
            if off - on < self.ini["T_PTT_HOT_TIME"] / 2:
                break
            two_seconds()
            if self.line(0)["status_line"] == TALKING:
                self.hang_up(0)
        two_seconds()
        self.assertEqual((self.flow().count(self.HOT_LINE), self.calls(0, "8002")), (hot_lines, calls))

        def placed():
            self.sim.set("cor", 0)
            self.assertTrue(self.line_freed(0))
            self.sim.set("cor", cor)
            return self.wait_line(0, timeout=3, status_line=TALKING)
        self.assertTrue(wait_for(placed, timeout=30, step=0.1), self.flow()[-2000:])
        self.sim.set("cor", 0)

    def test_dialling_edge_cases(self):
        rows = [
            # (what, dialling line, keys after the off-hook key (or "*9...": continuous dial
            #  instead), the number called, the log text that says how it was complete, talks)
            ("continuous dial, an x rule", 1, "*98001", "8001", self.MAP, True),
            ("key interval", 1, "12", "12", self.INTERVAL, False),
            ("list, a range", 1, "641", "641", self.MAP, False),
            ("list, an element", 1, "615", "615", self.MAP, False),
            ("list without commas: its last element", 1, "72", "72", self.MAP, False),
            ("list without commas: another element waits", 1, "71", "71", self.INTERVAL, False),
            ("list never closed", 1, "91", "91", self.INTERVAL, False),
            ("'#' submits", 1, "6#", "6", self.SUBMIT, False),
            ("a function key begun inside a number", 1, "8*02", "8*02", self.MAP, False),
            ("keys A-D are dropped", 1, "80A0D1", "8001", self.MAP, True),
            ("hot line by a carrier held", 0, None, "8002", self.HOT_LINE, True),
        ]
        for what, line, keys, callee, how, talks in rows:
            with self.subTest(what):
                how_before = self.flow().count(how)
                count = self.calls(line, callee)
                if keys is None:
                    self.hot_line()
                elif keys.startswith("*9"):
                    tone_states = self.flow().count(self.DIAL_TONE_STATE)
                    self.key(line, keys)
                    self.assertTrue(wait_for(lambda: self.calls(line, callee) > count), self.flow()[-2000:])
                    self.assertEqual(self.flow().count(self.DIAL_TONE_STATE), tone_states)
                else:
                    self.off_hook(line)
                    self.key(line, keys)
                self.assertTrue(wait_for(lambda: self.calls(line, callee) > count), self.flow()[-2000:])
                self.assertGreater(self.flow().count(how), how_before)
                if talks:
                    self.assertTrue(self.wait_line(1 - line, status_line=TALKING, caller_id=TEL[line].encode()),
                                    self.line(1 - line))
                    self.hang_up(line)
                else:
                    # Refused by the switch: the busy tone, then idle.
                    self.assertTrue(self.line_freed(line), self.line(line))

    def test_cancel_re_call_key(self):
        """A failed call is placed again after 3 s unless the key drops it."""
        self.off_hook(0)
        self.key(0, "8009")
        waiting = gbk("用户状态 From 空闲 to 发起追呼中")
        self.assertTrue(wait_for(lambda: waiting in self.flow()), self.flow()[-2000:])
        self.key(0, "*7")
        self.assertTrue(wait_for(lambda: gbk("用户状态 From 接收功能键 to 空闲") in self.flow()), self.flow()[-2000:])
        # Idle, not waiting to call again: the off-hook key works, and 8009 is not called again.
        self.call(0, 1)
        self.hang_up(0)
        self.assertEqual(self.calls(0, "8009"), 1)


if __name__ == "__main__":
    main()
