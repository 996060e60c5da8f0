"""A line's answers to a strict far end, the test being the lines' softswitch (as in
test_line_pbx): the answer lists every m= line of the offer in the offer's order, however many
(ten, or 1,201 whose answer is longer than 16 KB) and however long their words, the line taking
the first audio stream it can carry and its voice flowing on that one; telephone events go both
ways at the payload type of the offer, and an offer without them gets an answer without them; a
phone's keys sent by INFO take and give back the floor as the same RFC 2833 events do, and an
INFO whose body the line cannot read is refused 415, naming what it reads. An offer the line
cannot carry (secure media only) is refused 488. On a call the line places, its radio's keys go
as the far end's answer agreed: as events at the answer's payload type, or in the voice; a
DTMF_PAYLOAD outside 96..127 is named on the terminal and the line offers events at 101."""
import struct
import time

import test_line_calls as calls
import test_line_far_end as far
import test_line_pbx as pbx
from call_parties import TAIL, first_line, header
from gate import make_qvd_db
from harness import main, wait_for

DSP_CHN = calls.DSP_CHN[0]
LINE_PORT = calls.LINE_RTP_PORT[0]
IN_VOICE = 2  # the simulated DSP's DTMF transfer mode that sends keys as tones in the voice
RELAY = 1  # ... and the one that sends them as RFC 2833 events only
HEAD = b"v=0\r\no=pbx 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"


LONG_TRANSPORT = b"UDP/DTLS/SCTP/with/a/very/long"  # 30 characters
# Offers the line cannot carry: only secure media.
UNANSWERABLE = [
    ("secure audio only",
     lambda port: HEAD + b"m=audio %d RTP/SAVP 8 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 "
                         b"inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVzcyAoc2VuZG1zZyg=\r\n" % port),
]


def videos(port, count, rtpmap=True):
    """count video streams from port + 2 on, each with its rtpmap line or none."""
    return b"".join(b"m=video %d RTP/AVP 96\r\n" % (port + 2 * i) + (b"a=rtpmap:96 H264/90000\r\n" if rtpmap else b"")
                    for i in range(1, count + 1))


def events_at(pt):
    return b"a=rtpmap:%d telephone-event/8000\r\n" % pt


def media_lines(message):
    return [line for line in calls.body(message).split(b"\r\n") if line.startswith(b"m=")]


def event(pt, code, seq, end=False):
    """An RFC 2833 telephone event (16 bytes)."""
    return struct.pack("!BBHII", 0x80, pt, seq, 1000, 0x4321) + bytes([code, 0x8a if end else 0x0a, 0, 160])


class Answers(pbx.PbxBoard):
    """Line 0's radio keys are only relayed (no function keys), T_NO_RTP is long, and the floor
    codes are '*' to take the floor and '#' to give it back."""
    users = [dict(make_qvd_db.user_row(0), K_ENABLE=0), make_qvd_db.user_row(1)]
    key_and_time = dict(calls.KEY_AND_TIME, T_NO_RTP=60)
    ini = {"REQUEST_PRO": "*", "RELEASE_PRO": "#"}

    def answered(self, callid, offer):
        """The far end's call to line 0 with offer, answered and acknowledged: (call id, 200).
        A line refuses calls for a second after its last one, so a refused INVITE is sent again
        (as a new call) until one is answered."""
        tries = [0]
        got = [None]

        def ok():
            tries[0] += 1
            cid = callid + b"-%d" % tries[0]
            self.phone.send(self.phone.request(b"INVITE", cid, b"8001", 1, offer))
            got[0] = (cid, self.final(cid))
            return got[0][1] is not None and first_line(got[0][1]) == b"SIP/2.0 200 OK"
        self.assertTrue(wait_for(ok, timeout=10, step=0.2), got[0])
        cid, answer = got[0]
        self.phone.send(self.phone.request(b"ACK", cid, b"8001", 1))
        self.assertTrue(self.wait_line(0, status_line=calls.TALKING), self.line(0))
        return cid, answer

    def hang_up(self, cid, cseq):
        self.assertEqual(first_line(self.in_dialog(b"BYE", cid, cseq)), b"SIP/2.0 200 OK")
        self.assertTrue(self.line_freed(0), self.line(0))

    def events_from_line(self, count):
        """The next count telephone events the line sends (its voice packets passed over), as
        (payload type, event code)."""
        self.media.settimeout(5)
        got = []
        while len(got) < count:
            p = self.media.recv(2048)
            if len(p) == 16:
                got.append((p[1] & 0x7F, p[12]))
        return got

    def send_events(self, pt, code):
        for n in range(3):
            self.seq += 1
            self.media.sendto(event(pt, code, self.seq, end=n == 2), (calls.BOARD_IP, LINE_PORT))

    def info(self, cid, cseq, content_type, body):
        """The far end's INFO with that body in its call cid; the line's final answer."""
        request = self.phone.request(b"INFO", cid, b"8001", cseq)
        request = request[:-len(TAIL)] + b"Content-Type: %s\r\nContent-Length: %d\r\n\r\n%s" % (
            content_type, len(body), body)
        self.phone.send(request)
        return self.final(cid)

    def test_the_answer_repeats_the_offers_streams_and_voice_flows_on_the_one_taken(self):
        port = self.media_port
        rows = [  # (what, offer, the answer's m= lines)
            ("audio and video",
             HEAD + b"m=audio %d RTP/AVP 8 0 101\r\n" % port + events_at(101) +
             b"m=video %d RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n" % (port + 2),
             [b"m=audio %d RTP/AVP 8 101" % LINE_PORT, b"m=video 0 RTP/AVP 96"]),
            ("the first stream turned down by the far end",
             HEAD + b"m=audio 0 RTP/AVP 0\r\nm=audio %d RTP/AVP 8\r\n" % port,
             [b"m=audio 0 RTP/AVP 0", b"m=audio %d RTP/AVP 8" % LINE_PORT]),
            ("a secure stream first",
             HEAD + b"m=audio %d RTP/SAVP 8\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:x\r\n" % (port + 2) +
             b"m=audio %d RTP/AVP 8\r\n" % port,
             [b"m=audio 0 RTP/SAVP 8", b"m=audio %d RTP/AVP 8" % LINE_PORT]),
            ("a long media word first",
             HEAD + b"m=abcdefghijklmnopqrstuvwxyz 9 RTP/AVP 0\r\nm=audio %d RTP/AVP 8\r\n" % port,
             [b"m=abcdefghijklmnopqrstuvwxyz 0 RTP/AVP 0", b"m=audio %d RTP/AVP 8" % LINE_PORT]),
            ("a long transport first",
             HEAD + b"m=application 9 %s webrtc-datachannel\r\nm=audio %d RTP/AVP 8\r\n" % (LONG_TRANSPORT, port),
             [b"m=application 0 %s webrtc-datachannel" % LONG_TRANSPORT, b"m=audio %d RTP/AVP 8" % LINE_PORT]),
        ]
        for n, (what, offer, lines) in enumerate(rows):
            with self.subTest(what):
                cid, ok = self.answered(b"streams%d" % n, offer)
                self.assertEqual(media_lines(ok), lines, ok)
                self.phone_voice_reaches_line(0)
                self.line_voice_reaches_phone(0)
                self.hang_up(cid, 2)

    def test_an_offer_of_any_number_of_streams_and_any_words_is_answered_line_for_line(self):
        # RFC 3264 6: one m= line of the answer for each of the offer, in its order; those the
        # line does not carry at port 0, the audio going on.
        port = self.media_port
        audio = b"m=audio %d RTP/AVP 8" % LINE_PORT
        rows = [  # (what, offer, the answer's m= lines)
            ("PCMA audio first, then nine video streams",
             HEAD + b"m=audio %d RTP/AVP 8\r\n" % port + videos(port, 9),
             [audio] + [b"m=video 0 RTP/AVP 96"] * 9),
            ("1,201 streams, the audio in the middle: an answer longer than 16 KB",
             HEAD + videos(port, 600, rtpmap=False) + b"m=audio %d RTP/AVP 8\r\n" % port + videos(port + 1200, 600, rtpmap=False),
             [b"m=video 0 RTP/AVP 96"] * 600 + [audio] + [b"m=video 0 RTP/AVP 96"] * 600),
            ("a media word of 200 characters",
             HEAD + b"m=%s 9 RTP/AVP 0\r\nm=audio %d RTP/AVP 8\r\n" % (b"m" * 200, port),
             [b"m=%s 0 RTP/AVP 0" % (b"m" * 200), audio]),
            ("a transport of 200 characters",
             HEAD + b"m=application 9 %s 0\r\nm=audio %d RTP/AVP 8\r\n" % (b"T" * 200, port),
             [b"m=application 0 %s 0" % (b"T" * 200), audio]),
            ("a format of 200 characters",
             HEAD + b"m=application 9 UDP %s\r\nm=audio %d RTP/AVP 8\r\n" % (b"f" * 200, port),
             [b"m=application 0 UDP %s" % (b"f" * 200), audio]),
        ]
        for n, (what, offer, lines) in enumerate(rows):
            with self.subTest(what):
                cid, ok = self.answered(b"many%d" % n, offer)
                self.assertEqual(media_lines(ok), lines, ok[:3000])
                self.phone_voice_reaches_line(0)
                self.line_voice_reaches_phone(0)
                self.hang_up(cid, 2)
        # The big answer's stream lines as a re-INVITE's answer too.
        cid, _ = self.answered(b"many-re", calls.sdp(port, b"8"))
        offer, lines = rows[1][1], rows[1][2]
        again = self.in_dialog(b"INVITE", cid, 2, offer)
        self.assertEqual(first_line(again), b"SIP/2.0 200 OK", again[:2000])
        self.assertEqual(media_lines(again), lines)
        self.assertGreater(len(again), 16384)
        self.phone.send(self.phone.request(b"ACK", cid, b"8001", 2))
        self.phone_voice_reaches_line(0)
        self.hang_up(cid, 3)

    def test_an_offer_the_line_cannot_carry_is_refused_and_changes_nothing(self):
        for n, (what, offer) in enumerate(UNANSWERABLE):
            with self.subTest(what):
                # A line refuses calls for a second after its last one (480): sent again until
                # the offer itself is judged.
                got = [None]

                def judged():
                    cid = b"refused%d-%d" % (n, time.monotonic_ns())
                    self.phone.send(self.phone.request(b"INVITE", cid, b"8001", 1, offer(self.media_port)))
                    got[0] = self.final(cid)
                    return got[0] is not None and not first_line(got[0]).startswith(b"SIP/2.0 480")
                self.assertTrue(wait_for(judged, timeout=10, step=0.2), got[0])
                self.assertEqual(first_line(got[0]), b"SIP/2.0 488 Not Acceptable Here", got[0])
                self.assertTrue(self.line_freed(0), self.line(0))
        # In a call, the same offers in re-INVITEs: 488, and the call goes on as it was.
        cid, _ = self.answered(b"reoffers", calls.sdp(self.media_port, b"8"))
        for n, (what, offer) in enumerate(UNANSWERABLE):
            with self.subTest("re-INVITE: " + what):
                got = self.in_dialog(b"INVITE", cid, 2 + n, offer(self.media_port + 2))
                self.assertEqual(first_line(got), b"SIP/2.0 488 Not Acceptable Here", got)
                self.assertEqual(self.line(0)["status_line"], calls.TALKING)
        self.phone_voice_reaches_line(0)
        self.line_voice_reaches_phone(0)
        self.hang_up(cid, 2 + len(UNANSWERABLE))

    def test_telephone_events_go_both_ways_at_the_offers_payload_type(self):
        self.seq = 0
        cid, ok = self.answered(b"te96", HEAD + b"m=audio %d RTP/AVP 8 96\r\n" % self.media_port + events_at(96))
        self.assertEqual(media_lines(ok), [b"m=audio %d RTP/AVP 8 96" % LINE_PORT])
        self.assertIn(events_at(96), calls.body(ok))
        self.assertEqual(self.chan(0)["rfc2833_pt"], 96)
        # The radio keys '*' and '#': their events reach the far end at 96.
        self.drain_media()
        self.sim.digits(DSP_CHN, "*#")
        self.assertEqual(self.events_from_line(6), [(96, 10)] * 3 + [(96, 11)] * 3)
        # The far end's '*' and '#' at 96 key and release the radio's PTT.
        self.send_events(96, 10)
        self.assertTrue(wait_for(lambda: self.sim.ptt() & 1), self.sim.ptt())
        self.send_events(96, 11)
        self.assertTrue(wait_for(lambda: self.sim.ptt() == 0), self.sim.ptt())
        self.hang_up(cid, 2)

        # No events offered: none answered, and the radio's keys go in the voice.
        cid, ok = self.answered(b"note", HEAD + b"m=audio %d RTP/AVP 8\r\n" % self.media_port)
        self.assertEqual(media_lines(ok), [b"m=audio %d RTP/AVP 8" % LINE_PORT])
        self.assertNotIn(b"telephone-event", calls.body(ok))
        self.assertEqual(self.chan(0)["dtmf_mode"], IN_VOICE)
        self.hang_up(cid, 2)

    def test_a_phones_keys_by_info_take_and_give_back_the_floor(self):
        cid, _ = self.answered(b"keys", calls.sdp(self.media_port, b"8"))
        rows = [  # (what, Content-Type, body, the line's answer, PTT after it)
            ("dtmf-relay *", b"application/dtmf-relay", b"Signal=*\r\nDuration=160\r\n", b"200 OK", 1),
            ("dtmf-relay #", b"application/dtmf-relay", b"Signal=#\r\nDuration=160\r\n", b"200 OK", 0),
            ("dtmf *", b"application/dtmf", b"*", b"200 OK", 1),
            ("a key that is no floor code", b"application/dtmf-relay", b"Signal=1\r\nDuration=100\r\n", b"200 OK", 1),
            ("dtmf #", b"application/dtmf", b"#", b"200 OK", 0),
            ("a body the line cannot read", b"application/vnd.keys+json", b'{"key":"*"}',
             b"415 Unsupported Media Type", 0),
        ]
        for n, (what, content_type, body, status, ptt) in enumerate(rows):
            with self.subTest(what):
                got = self.info(cid, 2 + n, content_type, body)
                self.assertEqual(first_line(got), b"SIP/2.0 " + status, got)
                if status.startswith(b"415"):
                    self.assertEqual(header(got, b"Accept"),
                                     b"Accept: text/plain, application/dtmf-relay, application/dtmf")
                self.assertTrue(wait_for(lambda: (self.sim.ptt() & 1) == ptt), self.sim.ptt())
        self.hang_up(cid, 2 + len(rows))


class LinesCalls(pbx.PbxBoard):
    """Line 0 places the calls (continuous dial, the number, '#'), offering telephone events at
    101; the far end answers with events at 96 or with none, and the radio's key goes as the
    answer agreed: as events at the answer's payload type, or in the voice."""
    rows = [  # (what, the answer's payload types and lines, the key's payload type: None in the voice)
        ("without events", b"8", b"", None),
        ("with events at 96", b"8 96", events_at(96), 96),
    ]

    def lines_call(self):
        invite = far.FarEndEndings.placed(self)
        self.assertIn(b"m=audio %d RTP/AVP 8 0 101\r\n" % LINE_PORT, calls.body(invite))
        self.assertIn(events_at(101), calls.body(invite))
        return invite, far.call_id(invite)

    def answer(self, invite, offer):
        self.phone.reply(invite, b"200 OK", offer)
        self.assertIsNotNone(self.recv_sip(b"ACK", callid=far.call_id(invite)))
        self.assertTrue(self.wait_line(0, status_line=calls.TALKING), self.line(0))

    def dsp_set_for(self, pt):
        """The line's DSP channel sends keys as pt says. The line shows its new state before its
        commands have crossed the host port to the DSP: the check waits for the channel."""
        def set_up():
            chan = self.chan(0)
            return chan["dtmf_mode"] == (IN_VOICE if pt is None else RELAY) and (pt is None or chan["rfc2833_pt"] == pt)
        wait_for(set_up, timeout=10)
        chan = self.chan(0)
        self.assertEqual(chan["dtmf_mode"], IN_VOICE if pt is None else RELAY, chan)
        if pt is not None:
            self.assertEqual(chan["rfc2833_pt"], pt, chan)

    def the_key_goes_as_agreed(self, pt):
        self.dsp_set_for(pt)
        self.drain_media()
        self.sim.digits(DSP_CHN, "5")
        if pt is not None:
            self.assertEqual(Answers.events_from_line(self, 3), [(pt, 5)] * 3)
            return
        # In the voice: no event among the next 25 packets (half a second of voice).
        self.media.settimeout(5)
        packets = [self.media.recv(2048) for _ in range(25)]
        self.assertEqual([p for p in packets if len(p) == 16], [])

    def hang_up_from_line(self, cid):
        self.sim.digits(DSP_CHN, "##")
        bye = self.recv_sip(b"BYE", timeout=10, callid=cid)
        self.assertIsNotNone(bye)
        self.phone.reply(bye, b"200 OK")
        self.assertTrue(self.line_freed(0), self.line(0))


class AnswersToTheLinesInvite(LinesCalls):
    """The far end sends no voice: T_NO_RTP is long."""
    key_and_time = dict(calls.KEY_AND_TIME, T_NO_RTP=60, T_NO_ANSWER=20)

    def test_a_key_goes_as_the_answer_in_the_200_or_a_183_agreed(self):
        for where in (b"200", b"183"):
            for what, pts, lines, pt in self.rows:
                with self.subTest("%s %s" % (where.decode(), what)):
                    invite, cid = self.lines_call()
                    answer = calls.sdp(self.media_port, pts, lines)
                    if where == b"183":
                        # The radio hears early media while it transmits: the DSP is only set up.
                        self.phone.reply(invite, b"183 Session Progress", answer)
                        self.assertTrue(self.wait_line(0, status_line=calls.RINGING), self.line(0))
                        self.dsp_set_for(pt)
                    self.answer(invite, answer)
                    self.the_key_goes_as_agreed(pt)
                    self.hang_up_from_line(cid)


class AnswersToTheLinesReInvite(LinesCalls):
    """NO_RTP_DEAL 2: the far end, silent for T_NO_RTP, gets the line's re-INVITE, which offers
    events at 101 again; its 200 answers as the rows say."""
    ini = {"NO_RTP_DEAL": 2}
    key_and_time = dict(calls.KEY_AND_TIME, T_NO_RTP=3, T_NO_ANSWER=20)

    def test_a_key_goes_as_the_answer_to_the_lines_re_invite_agreed(self):
        for what, pts, lines, pt in self.rows:
            with self.subTest(what):
                invite, cid = self.lines_call()
                self.answer(invite, calls.sdp(self.media_port, b"8 101", events_at(101)))
                self.dsp_set_for(101)
                again = self.recv_sip(b"INVITE", timeout=3 + 10, callid=cid)
                self.assertIsNotNone(again, self.line(0))
                self.assertIn(events_at(101), calls.body(again))
                self.phone.reply(again, b"200 OK", calls.sdp(self.media_port, pts, lines))
                self.assertIsNotNone(self.recv_sip(b"ACK", callid=cid))
                self.the_key_goes_as_agreed(pt)
                self.hang_up_from_line(cid)

class EventPayloadSetting(pbx.PbxBoard):
    """DTMF_PAYLOAD outside the dynamic payload types: 8 (PCMA's) on line 0, 5 on line 1."""
    users = [dict(make_qvd_db.user_row(0), DTMF_PAYLOAD=8), dict(make_qvd_db.user_row(1), DTMF_PAYLOAD=5)]

    def test_a_payload_type_outside_96_to_127_is_named_and_the_line_offers_events_at_101(self):
        for line, stored in ((0, 8), (1, 5)):
            with self.subTest(line=line, stored=stored):
                self.assertTrue(self.wait_line(line, status_line=calls.IDLE), self.line(line))
                self.sim.digits(calls.DSP_CHN[line], "*99001#")
                invite = self.recv_sip(b"INVITE", timeout=10)
                self.assertIsNotNone(invite, self.line(line))
                self.assertIn(b"RTP/AVP 8 0 101\r\n" + b"a=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n" +
                              events_at(101), calls.body(invite))
                self.phone.reply(invite, b"486 Busy Here")
                self.assertIsNotNone(self.recv_sip(b"ACK", callid=far.call_id(invite)))
                self.assertTrue(self.line_freed(line), self.line(line))
                said = b"line %d: TB_USER DTMF_PAYLOAD %d is outside 96..127: telephone events use 101\n" % (line, stored)
                self.assertTrue(wait_for(lambda: said in self.gate.err), self.gate.err)


if __name__ == "__main__":
    main()
