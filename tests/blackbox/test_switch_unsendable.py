"""What the switch cannot send, since it would be larger than one UDP datagram, is never left
unsaid: the 200 to a caller's INVITE of 64 KB of Vias turns into a 500 with every Via and the
callee's answered leg gets its BYE; an INVITE to the callee that would carry a 64 KB video line
is never sent and the caller gets a 500; a re-INVITE in a call that grew past a datagram ends the
call with a BYE to each party. After each, a plain call between the same phones goes through:
nothing of the failed call is left held. The phones resend as RFC 3261 phones do."""
from call_parties import SharedParties, first_line, header, request_key, sdp_of, tag_of
from harness import main
from test_calls import user_rows
from test_switch_sizes import lines_of

CRLF = b"\r\n"
DATAGRAM_MAX = 65507   # the most one IPv4 UDP datagram carries


def sdp(port, direction=b"", video=b""):
    return (b"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            b"m=audio %d RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n" % port + direction + video)


def video_line(pairs):
    """An m= line of video offering its two formats over and over, pairs times."""
    return b"m=video 5002 RTP/AVP" + b" 96 97" * pairs + b"\r\na=rtpmap:96 H264/90000\r\na=rtpmap:97 VP8/90000\r\n"


class Unsendable(SharedParties):
    """801 calls 802 through one switch; both resend as RFC 3261 phones do."""
    settings = "db name = users.db\n"
    prepare = user_rows

    def invite(self, callid, body=b"", vias=0, size=0):
        """801's INVITE to 802: its own Via on top, vias more of proxies below it, the first of
        them lengthened so that the INVITE is size bytes when given."""
        lines = [b"INVITE sip:802@127.0.0.1 SIP/2.0", self.a.via(b"z9hG4bK-%s" % callid)]
        lines += [b"Via: SIP/2.0/UDP proxy%d.example.net:5060;branch=z9hG4bK-%s-%d-%s;received=192.0.2.%d"
                  % (n, callid, n, b"p" * 40, n % 250 + 1) for n in range(vias)]
        if size:
            lines[2] += b";x=" + b"p" * (size - len(self.invite(callid, body, vias)) - 3)
        lines += [b"Max-Forwards: 70", b"From: <sip:801@127.0.0.1>;tag=p", b"To: <sip:802@127.0.0.1>",
                  b"Call-ID: " + callid, b"CSeq: 1 INVITE", b"Contact: <sip:801@127.0.0.1:%d>" % self.a.port]
        return CRLF.join(lines) + CRLF + (sdp_of(body) if body else b"Content-Length: 0\r\n\r\n")

    def video_invite(self, callid, size):
        """801's INVITE to 802 offering audio and a video line that makes it size bytes or less,
        but not by more than six."""
        pairs = (size - len(self.invite(callid, sdp(4000, video=video_line(0))))) // 6
        invite = self.invite(callid, sdp(4000, video=video_line(pairs)))
        self.assertLessEqual(len(invite), DATAGRAM_MAX)
        return invite

    def plain_call(self, callid, failed):
        """A call of small messages between the same phones is set up and ended: the failed call
        (Call-IDs failed) left no leg, channel or user held, and nothing of it is sent again."""
        a, b = self.a, self.b
        a.start(self.invite(callid, sdp(4000)))
        relayed = b.take(b"INVITE ", timeout=10, new_call=True)
        self.assertIsNotNone(relayed, (callid, b.inbox))
        self.assertNotIn(b"m=video", relayed, "an INVITE of the failed call reached 802")
        b.respond(relayed, b"200 OK", sdp(5000))
        ok = a.final(callid, timeout=10)
        self.assertIsNotNone(ok, (callid, a.inbox))
        self.assertEqual(first_line(ok), b"SIP/2.0 200 OK", ok)
        leg = header(relayed, b"Call-ID")[9:]
        self.assertIsNotNone(b.take(b"ACK ", leg, timeout=10), b.inbox)
        self.hang_up(a, b, callid, leg, ok)
        # Copies of what was taken may cross the answers; nothing new of the failed call came.
        for phone in (a, b):
            with phone.cond:
                late = [m for m in phone.inbox if header(m, b"Call-ID")[9:] in failed
                        and request_key(m) not in (None, *phone.old_requests)]
            self.assertEqual(late, [], "sent after the failed call ended")

    def test_an_answer_larger_than_a_datagram_turns_into_a_500_and_ends_the_callee(self):
        a, b = self.a, self.b
        callid = b"answer-too-large"
        # An offerless INVITE of nearly a datagram: the 200 would copy every Via and add the
        # switch's offer, a datagram's worth and more.
        invite = self.invite(callid, vias=DATAGRAM_MAX // 150, size=DATAGRAM_MAX - 40)
        self.assertEqual(len(invite), DATAGRAM_MAX - 40)
        a.start(invite, ack_body=sdp(4002))
        relayed = b.take(b"INVITE ", timeout=10, new_call=True)
        self.assertIsNotNone(relayed, b.inbox)
        leg = header(relayed, b"Call-ID")[9:]
        b.respond(relayed, b"200 OK", sdp(5000))
        final = a.final(callid, timeout=10)
        self.assertIsNotNone(final, a.inbox)
        self.assertEqual(first_line(final), b"SIP/2.0 500 Internal Server Error", final[:300])
        self.assertEqual(lines_of(final, b"Via"), lines_of(invite, b"Via"))
        # The callee answered: its dialog is confirmed and then ended.
        self.assertIsNotNone(b.take(b"ACK ", leg, timeout=10), b.inbox)
        bye = b.take(b"BYE ", leg, timeout=10)
        self.assertIsNotNone(bye, b.inbox)
        b.respond(bye, b"200 OK")
        self.plain_call(b"after-answer", (callid, leg))

    def test_an_invite_to_the_callee_larger_than_a_datagram_fails_the_caller(self):
        a, b = self.a, self.b
        callid = b"invite-too-large"
        # The caller's video line, passed on with the switch's own lines, would not fit one.
        invite = self.video_invite(callid, DATAGRAM_MAX)
        a.start(invite)
        final = a.final(callid, timeout=10)
        self.assertIsNotNone(final, a.inbox)
        # The switch's own request failed, not the caller's: a server error, not one that
        # blames the caller's offer or size.
        self.assertEqual(first_line(final), b"SIP/2.0 500 Internal Server Error", final[:300])
        self.assertEqual(header(final, b"Via"), header(invite, b"Via"))
        self.plain_call(b"after-invite", (callid,))

    def test_a_request_in_the_call_larger_than_a_datagram_ends_the_call_on_both_legs(self):
        a, b = self.a, self.b
        callid = b"reinvite-too-large"
        a.start(self.video_invite(callid, DATAGRAM_MAX - 3000))
        relayed = b.take(b"INVITE ", timeout=10, new_call=True)
        self.assertIsNotNone(relayed, b.inbox)
        leg = header(relayed, b"Call-ID")[9:]
        # 802 answers from a Contact longer than the one it registered: the switch's re-INVITE
        # to it, which carries the caller's video line again, grows past a datagram; its ACK and
        # BYE, without a description, stay small.
        pad = DATAGRAM_MAX - len(relayed) + 400
        contact = b"Contact: <sip:802@127.0.0.1:%d;x=%s>" % (b.port, b"c" * pad)
        answer = b.answer(relayed, b"200 OK", sdp(5000, video=b"m=video 6000 RTP/AVP 96\r\n"))
        answer = answer.replace(b"\r\nContent-Type: ", b"\r\n" + contact + b"\r\nContent-Type: ", 1)
        self.assertLessEqual(len(answer), DATAGRAM_MAX)
        b.respond(relayed, b"200 OK", data=answer)
        ok = a.final(callid, timeout=10)
        self.assertIsNotNone(ok, a.inbox)
        self.assertEqual(first_line(ok), b"SIP/2.0 200 OK", ok[:300])
        self.assertIsNotNone(b.take(b"ACK ", leg, timeout=10), b.inbox)
        # 801 holds: the switch answers it and would tell 802 with that re-INVITE.
        a.start(a.request(b"INVITE", callid, b"802", 2, sdp(4000, b"a=sendonly\r\n", b"m=video 0 RTP/AVP 96\r\n"),
                          to_tag=tag_of(header(ok, b"To"))))
        # The call ends on both legs: each party gets a BYE.
        bye_b = b.take(b"BYE ", leg, timeout=10)
        self.assertIsNotNone(bye_b, b.inbox)
        b.respond(bye_b, b"200 OK")
        bye_a = a.take(b"BYE ", callid, timeout=10)
        self.assertIsNotNone(bye_a, a.inbox)
        a.respond(bye_a, b"200 OK")
        self.plain_call(b"after-reinvite", (callid, leg))


if __name__ == "__main__":
    main()
