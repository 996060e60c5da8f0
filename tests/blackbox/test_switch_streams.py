"""Every stream of a phone's offer reaches the phone it calls through the switch (RFC 3264 5, 6,
8): the switch's INVITE has one m= line per offered stream, in the offer's order, the audio on
the switch's media and every other stream as offered (one the caller refused with port 0 stays
so, another audio than the one the switch carries goes with port 0). The callee takes some and
refuses some; the caller's answer has one line per stream it offered, in its order: the callee's
line where the callee took it, port 0 and the offer's formats where it did not. Then each party
holds and the caller asks for an offer: every description keeps the streams of the last, in
order, a refused one with port 0. The call ends and both legs and call channels come back. 801
calls 802; both resend as RFC 3261 phones do."""
import re

from call_parties import SharedParties, first_line, header, tag_of
import test_calls
from harness import main, wait_for

HEAD = b"v=0\r\no=- 3 3 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
AUDIO = None   # the audio stream the switch carries: each description writes its own line
FORMATS25 = b" ".join(b"%d" % pt for pt in range(96, 121))

# The shapes of offers: (case, streams). A stream is (its m= line, its lines after it, the port
# 802 takes it on, 0 when 802 refuses it); AUDIO for the audio the switch carries.
SHAPES = (
    ("audio, camera, slides and BFCP", (
        AUDIO,
        (b"m=video 4002 RTP/AVP 96 97", b"a=rtpmap:96 H264/90000\r\na=rtpmap:97 VP8/90000\r\na=content:main\r\n", 6002),
        (b"m=video 4004 RTP/AVP 98", b"a=rtpmap:98 H264/90000\r\na=content:slides\r\n", 6004),
        (b"m=application 4006 UDP/BFCP *", b"a=floorctrl:c-only\r\na=setup:actpass\r\n", 0),
    )),
    ("video before audio, then real-time text", (
        (b"m=video 4002 RTP/AVP 96", b"a=rtpmap:96 VP8/90000\r\n", 0),
        AUDIO,
        (b"m=text 4004 RTP/AVP 98 100", b"a=rtpmap:98 t140/1000\r\na=rtpmap:100 red/1000\r\n", 6004),
    )),
    ("nine streams of many formats, one refused in the offer, an SRTP audio beside the plain one", (
        (b"m=audio 4010 RTP/SAVP 8", b"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9\r\n", 0),
        AUDIO,
        (b"m=video 4002 RTP/AVP " + FORMATS25, b"", 6002),
        (b"m=video 0 RTP/AVP 96", b"", 0),
        (b"m=video 4006 RTP/AVPF 97 98 99", b"a=rtcp-fb:* nack\r\n", 0),
        (b"m=text 4008 RTP/AVP 98", b"", 6008),
        (b"m=application 4012 UDP/BFCP *", b"", 6012),
        (b"m=message 4014 TCP/MSRP *", b"a=path:msrp://127.0.0.1:4014/s;tcp\r\n", 0),
        (b"m=image 4016 udptl t38", b"", 6016),
    )),
)


def media_lines(message):
    """The m= lines of a message's description."""
    return re.findall(rb"^m=[^\r\n]*", message.split(b"\r\n\r\n", 1)[1], re.M)


def taken(line, port=None):
    """A line that takes the stream of line: on port (the line's own when None), with the first
    format offered."""
    kind, own, proto, formats = line[2:].split(b" ", 3)
    return b"m=%s %s %s %s" % (kind, own if port is None else b"%d" % port, proto, formats.split(b" ")[0])


def refused(line):
    """The line of a stream refused: port 0, the media, transport and formats it was offered with."""
    kind, _, proto, formats = line[2:].split(b" ", 3)
    return b"m=%s 0 %s %s" % (kind, proto, formats)


def body(lines, audio_port, direction=b""):
    """A description of these streams ((m= line, lines after it), AUDIO for the audio carried,
    on audio_port and in the given direction)."""
    out = HEAD
    for stream in lines:
        if stream is AUDIO:
            out += b"m=audio %d RTP/AVP 8 0\r\na=rtpmap:8 PCMA/8000\r\n" % audio_port + direction
        else:
            out += stream[0] + b"\r\n" + stream[1]
    return out


def each(streams, audio, other):
    """For each stream, audio (the audio carried) or other(line, 802's port) for the others."""
    return [audio if s is AUDIO else other(s[0], s[2]) for s in streams]


class EveryOfferedStream(SharedParties):
    debug = 1   # the legs and call channels freed are read from the log
    in_dialog = test_calls.Glare.in_dialog

    def resets(self):
        """The legs and call channels freed so far, from the switch's log."""
        log = self.sw.board.read("tmp/log/softswitch.log")
        return len(re.findall(rb"sip chnno=\d+ reset", log)), len(re.findall(rb"CallCtrl_Chn_Reset chn=\d+", log))

    def assert_lines(self, message, want, what):
        """The message's m= lines are want, in order: each line exactly, or for the audio
        carried (a number, its port) one on the switch's media at that port."""
        self.assertIsNotNone(message, what)
        got = media_lines(message)
        self.assertEqual(len(got), len(want), (what, message))
        for line, expected in zip(got, want):
            if isinstance(expected, int):
                self.assertTrue(line.startswith(b"m=audio %d RTP/AVP " % expected), (what, line, message))
            else:
                self.assertEqual(line, expected, (what, message))
        self.assertIn(b"\r\nc=IN IP4 127.0.0.1\r\n", message, what)

    def test_every_offered_stream_reaches_the_callee_and_is_answered_stream_by_stream(self):
        a, b = self.a, self.b
        for n, (name, streams) in enumerate(SHAPES):
            with self.subTest(name):
                legs, channels = self.resets()
                callid = b"streams%d" % n
                # 801's offer, and 802's answer: it takes some streams and refuses the rest.
                offer = [s if s is AUDIO else s[:2] for s in streams]
                answer = each(streams, AUDIO, lambda line, port: (taken(line, port) if port else refused(line), b""))
                # 802 is offered every stream in order: the audio on 801's media (the switch does
                # not relay it here), every other one as offered, another audio with port 0.
                to_b = each(streams, 4000, lambda line, port: refused(line) if line.startswith(b"m=audio") else line)
                # 801's answers and the switch's later offers to 801 carry 802's line where 802
                # took the stream, port 0 with 801's formats where it did not.
                to_a = each(streams, 5000, lambda line, port: taken(line, port) if port else refused(line))
                # The switch's later offers to 802 carry 801's line where 802 took the stream,
                # and its answers to 802 only the formats 802 offered.
                again_b = each(streams, 4000, lambda line, port: line if port else refused(line))
                answer_b = each(streams, 4000, lambda line, port: taken(line) if port else refused(line))

                a.start(a.request(b"INVITE", callid, b"802", 1, body(offer, 4000)))
                invite = b.take(b"INVITE ", new_call=True, timeout=10)
                self.assert_lines(invite, to_b, "the INVITE to 802")
                leg = header(invite, b"Call-ID")[9:]
                b.respond(invite, b"200 OK", body(answer, 5000))
                ok = a.final(callid)
                self.assertEqual(first_line(ok), b"SIP/2.0 200 OK", ok)
                self.assert_lines(ok, to_a, "the answer to 801")
                self.assertIsNotNone(b.take(b"ACK ", leg, timeout=10), b.inbox)
                to_tag = tag_of(header(ok, b"To"))

                # 801 holds: its answer mirrors its offer again; 802 is offered every stream of
                # the session, those it refused with port 0.
                a.start(a.request(b"INVITE", callid, b"802", 2, body(offer, 4000, b"a=sendonly\r\n"), to_tag=to_tag))
                self.assert_lines(a.final(callid), to_a, "the answer to 801's hold")
                relayed = b.take(b"INVITE ", leg, timeout=10, fresh=True)
                self.assert_lines(relayed, again_b, "801's hold to 802")
                self.assertIn(b"a=sendonly", relayed)
                b.respond(relayed, b"200 OK", body(answer, 5000, b"a=recvonly\r\n"))
                self.assertIsNotNone(b.take(b"ACK ", leg, timeout=10, fresh=True), b.inbox)

                # 802 holds, offering the streams of its answer: the switch's answer mirrors
                # them, and 801 is offered every stream of its session.
                b.start(self.in_dialog(b, invite, 2, body(answer, 5000, b"a=sendonly\r\n")))
                self.assert_lines(b.final(leg), answer_b, "the answer to 802's hold")
                relayed = a.take(b"INVITE ", callid, timeout=10, fresh=True)
                self.assert_lines(relayed, to_a, "802's hold to 801")
                a.respond(relayed, b"200 OK", body(offer, 4000, b"a=recvonly\r\n"))
                self.assertIsNotNone(a.take(b"ACK ", callid, timeout=10, fresh=True), a.inbox)

                # 801 asks for an offer: the one in the 200 keeps every stream.
                a.start(a.request(b"INVITE", callid, b"802", 3, to_tag=to_tag),
                        ack_body=body(offer, 4000, b"a=recvonly\r\n"))
                self.assert_lines(a.final(callid), to_a, "the offer to 801's offerless INVITE")

                a.start(a.request(b"BYE", callid, b"802", 4, to_tag=to_tag))
                bye = b.take(b"BYE ", leg, timeout=10)
                self.assertIsNotNone(bye, b.inbox)
                b.respond(bye, b"200 OK")
                self.assertEqual(first_line(a.final(callid, cseq_method=b"BYE")), b"SIP/2.0 200 OK")
                # Both legs and both call channels of the call came back.
                self.assertTrue(wait_for(lambda: self.resets() == (legs + 2, channels + 2), timeout=10),
                                (legs, channels, self.resets()))


if __name__ == "__main__":
    main()
