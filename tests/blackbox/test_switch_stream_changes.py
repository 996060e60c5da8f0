"""A party's re-INVITE that changes only a stream other than the audio reaches the other party
(RFC 3264 8): 801 and 802 talk with audio and video, then one of them moves its video's port or
address, sends it only, or turns it off with port 0, its audio as it was. The other party gets
the switch's re-INVITE with the new video line at the video's place and its own audio line as
before, and its answer moves nothing more. A re-INVITE that changes nothing passes nothing on.
Both phones resend as RFC 3261 phones do."""
from call_parties import SharedParties, first_line, header, tag_of
import test_calls
from harness import main

HEAD = b"v=0\r\no=- 7 7 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
VIDEO = b"m=video %d RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"

# (case, the changing party's video section from its port p, the video section the other party
#  is then offered, the other party's video in its answer from its own port q)
ROWS = (
    ("video port moved", lambda p: VIDEO % (p + 2), lambda p: VIDEO % (p + 2), lambda q: VIDEO % q),
    ("video address moved",
     lambda p: b"m=video %d RTP/AVP 96\r\nc=IN IP4 127.0.0.9\r\na=rtpmap:96 H264/90000\r\n" % p,
     lambda p: b"m=video %d RTP/AVP 96\r\nc=IN IP4 127.0.0.9\r\na=rtpmap:96 H264/90000\r\n" % p,
     lambda q: VIDEO % q),
    ("video sendonly", lambda p: VIDEO % p + b"a=sendonly\r\n", lambda p: VIDEO % p + b"a=sendonly\r\n",
     lambda q: VIDEO % q + b"a=recvonly\r\n"),
    ("video port 0", lambda p: b"m=video 0 RTP/AVP 96\r\n", lambda p: b"m=video 0 RTP/AVP 96\r\n",
     lambda q: b"m=video 0 RTP/AVP 96\r\n"),
)


def sdp(audio, video):
    return HEAD + b"m=audio %d RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n" % audio + video


def audio_section(message):
    """A description's session lines and audio stream: everything from the c= line to the video."""
    return message.split(b"\r\nc=", 1)[1].split(b"\r\nm=video ", 1)[0]


def video_section(message):
    return b"m=video " + message.split(b"\r\nm=video ", 1)[1]


class StreamChangesPassedOn(SharedParties):
    in_dialog = test_calls.Glare.in_dialog

    def talk(self, callid):
        """801 calls 802 with audio and video (ports 4000 and 4400), 802 takes both (5000 and
        5400): 802's INVITE and 801's 200."""
        a, b = self.a, self.b
        a.start(a.request(b"INVITE", callid, b"802", 1, sdp(4000, VIDEO % 4400)))
        invite = b.take(b"INVITE ", new_call=True, timeout=10)
        self.assertIsNotNone(invite, b.inbox)
        b.respond(invite, b"200 OK", sdp(5000, VIDEO % 5400))
        ok = a.final(callid)
        self.assertEqual(first_line(ok), b"SIP/2.0 200 OK", ok)
        self.assertIsNotNone(b.take(b"ACK ", header(invite, b"Call-ID")[9:], timeout=10), b.inbox)
        return invite, ok

    def re_invite(self, who, callid, invite, ok, cseq, body):
        """who (801 or 802) sends a re-INVITE in the call and gets the switch's 200."""
        if who == b"801":
            self.a.start(self.a.request(b"INVITE", callid, b"802", cseq, body, to_tag=tag_of(header(ok, b"To"))))
            answer = self.a.final(callid)
        else:
            leg = header(invite, b"Call-ID")[9:]
            self.b.start(self.in_dialog(self.b, invite, cseq, body))
            answer = self.b.final(leg)
        self.assertEqual(first_line(answer), b"SIP/2.0 200 OK", answer)

    def test_a_change_of_the_video_alone_reaches_the_other_party(self):
        for n, (name, changed, offered, answered) in enumerate(ROWS):
            for who in (b"801", b"802"):
                with self.subTest(name, changes=who):
                    callid = b"vchange%d-%s" % (n, who)
                    invite, ok = self.talk(callid)
                    leg = header(invite, b"Call-ID")[9:]
                    # Each party and what it knows of the other: its dialog, its own ports, and
                    # the description it got when the call was set up.
                    if who == b"801":
                        own, other, other_call, ports, other_ports, known = self.a, self.b, leg, (4000, 4400), (5000, 5400), invite
                    else:
                        own, other, other_call, ports, other_ports, known = self.b, self.a, callid, (5000, 5400), (4000, 4400), ok

                    # A re-INVITE that repeats the session changes nothing, and goes nowhere: the
                    # first re-INVITE the other party gets is the change's.
                    self.re_invite(who, callid, invite, ok, 2, sdp(ports[0], VIDEO % ports[1]))
                    self.re_invite(who, callid, invite, ok, 3, sdp(ports[0], changed(ports[1])))
                    told = other.take(b"INVITE ", other_call, timeout=10, fresh=True)
                    self.assertIsNotNone(told, other.inbox)
                    self.assertEqual(video_section(told), offered(ports[1]), told)
                    self.assertEqual(audio_section(told), audio_section(known), told)

                    # The other party answers; nothing more goes to either party: the hang-up
                    # that follows is all they get.
                    other.respond(told, b"200 OK", sdp(other_ports[0], answered(other_ports[1])))
                    self.assertIsNotNone(other.take(b"ACK ", other_call, timeout=10, fresh=True), other.inbox)
                    self.a.start(self.a.request(b"BYE", callid, b"802", 4, to_tag=tag_of(header(ok, b"To"))))
                    bye = self.b.take(b"BYE ", leg, timeout=10)
                    self.assertIsNotNone(bye, self.b.inbox)
                    self.b.respond(bye, b"200 OK")
                    self.assertEqual(first_line(self.a.final(callid, cseq_method=b"BYE")), b"SIP/2.0 200 OK")
                    self.assertIsNone(self.a.take(b"INVITE ", callid, timeout=0, fresh=True), self.a.inbox)
                    self.assertIsNone(self.b.take(b"INVITE ", leg, timeout=0, fresh=True), self.b.inbox)


if __name__ == "__main__":
    main()
