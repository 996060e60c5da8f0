"""Requests whose top Via says itself where it was received: a received or rport value the
sender wrote, naming a third host or another port. The switch believes only the datagram's
source: every answer reaches the sender where it sent from, nothing reaches the host or port the
Via named, and the answer's top Via shows the address and port the request came from. The Vias
below the top one come back as they were sent."""
import itertools
import socket

from call_parties import SharedParties, TAIL, first_line, header
from harness import main
from test_switch_proxy import headers, udp_socket

THIRD_HOST = b"127.0.0.5"   # an address of the namespace the sender does not send from
LOWER_VIA = b"Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bKlower;rport=7;received=192.0.2.1"
NUMBERS = itertools.count(810)   # a REGISTER's own number, one per exchange
SDP = b"v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 8\r\n"


class ForgedVia(SharedParties):

    def setUp(self):
        super().setUp()
        # Where a forged Via points: the third host, and another port of the sender's host.
        self.third = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.third.bind((THIRD_HOST.decode(), 0))
        self.addCleanup(self.third.close)
        self.other = udp_socket()
        self.addCleanup(self.other.close)

    def rows(self, prefix):
        """(what, the Via lines the request carries, the Via lines its answer must carry), for
        requests of phone a, each with a top branch of its own."""
        a, t, o = self.a.port, self.third.getsockname()[1], self.other.getsockname()[1]
        rows = [
            ("received naming a third host",
             [b"Via: SIP/2.0/UDP 127.0.0.1:%d;branch={branch};received=%s" % (a, THIRD_HOST)],
             [b"Via: SIP/2.0/UDP 127.0.0.1:%d;branch={branch};received=127.0.0.1" % a]),
            ("rport naming another port",
             [b"Via: SIP/2.0/UDP 127.0.0.1:%d;rport=%d;branch={branch}" % (a, o)],
             [b"Via: SIP/2.0/UDP 127.0.0.1:%d;rport=%d;branch={branch};received=127.0.0.1" % (a, a)]),
            ("received equal to a sent-by that is not the source",
             [b"Via: SIP/2.0/UDP %s:%d;branch={branch};received=%s" % (THIRD_HOST, a, THIRD_HOST)],
             [b"Via: SIP/2.0/UDP %s:%d;branch={branch};received=127.0.0.1" % (THIRD_HOST, a)]),
            ("both, over a lower Via of a proxy",
             [b"Via: SIP/2.0/UDP %s:%d;rport=%d;received=%s;branch={branch}" % (THIRD_HOST, t, t, THIRD_HOST),
              LOWER_VIA],
             [b"Via: SIP/2.0/UDP %s:%d;rport=%d;received=127.0.0.1;branch={branch}" % (THIRD_HOST, t, a),
              LOWER_VIA]),
        ]
        out = []
        for n, (what, sent, want) in enumerate(rows):
            branch = prefix + b"-%d" % n
            out.append((what, [v.replace(b"{branch}", branch) for v in sent], [v.replace(b"{branch}", branch) for v in want]))
        return out

    def forged(self, request, vias):
        """The request with its Via line replaced by vias."""
        return request.replace(header(request, b"Via") + b"\r\n", b"\r\n".join(vias) + b"\r\n", 1)

    def nothing_elsewhere(self):
        for s in (self.third, self.other):
            s.setblocking(False)
            try:
                got = s.recv(65535)
            except BlockingIOError:
                continue
            self.fail("the switch sent to %s: %r" % (s.getsockname(), got))

    def assert_answer(self, got, status, want):
        self.assertIsNotNone(got, "an answer at the source")
        self.assertEqual((first_line(got), headers(got, b"Via")), (b"SIP/2.0 " + status, want), got)

    def test_options_and_register_are_answered_at_their_source(self):
        a = self.a
        for method in (b"OPTIONS", b"REGISTER"):
            for n, (what, sent, want) in enumerate(self.rows(b"z9hG4bK-forged-" + method)):
                with self.subTest(method=method, what=what):
                    callid = b"forged-%s-%d" % (method, n)
                    if method == b"OPTIONS":
                        request = a.request(b"OPTIONS", callid, b"802", 1, branch=b"z9hG4bK-x")
                    else:
                        number = b"%d" % next(NUMBERS)
                        request = (b"REGISTER sip:127.0.0.1 SIP/2.0\r\n" + a.via(b"z9hG4bK-x") +
                                   b"\r\nMax-Forwards: 70\r\nFrom: <sip:%s@127.0.0.1>;tag=r\r\n"
                                   b"To: <sip:%s@127.0.0.1>\r\nCall-ID: %s\r\nCSeq: 1 REGISTER\r\n"
                                   b"Contact: <sip:%s@127.0.0.1:%d>\r\nExpires: 3600\r\n"
                                   % (number, number, callid, number, a.port) + TAIL)
                    a.start(self.forged(request, sent))
                    self.assert_answer(a.take(b"SIP/2.0 ", callid, method, timeout=10), b"200 OK", want)
        self.nothing_elsewhere()

    def test_an_invite_is_answered_at_its_source_through_the_call(self):
        a, b = self.a, self.b
        for n, (what, sent, want) in enumerate(self.rows(b"z9hG4bK-forged-INVITE")):
            with self.subTest(what):
                callid = b"forged-invite-%d" % n
                a.start(self.forged(a.request(b"INVITE", callid, b"802", 1, SDP), sent))
                self.assert_answer(a.take(b"SIP/2.0 100", callid, b"INVITE", timeout=10), b"100 Trying", want)
                invite = b.take(b"INVITE ", new_call=True, timeout=10)
                self.assertIsNotNone(invite, "802 is called")
                b.respond(invite, b"200 OK", SDP)
                ok = a.final(callid)
                # The 200 is the leg's, built from the Via it kept of the INVITE.
                self.assert_answer(ok, b"200 OK", want)
                self.hang_up(a, b, callid, header(invite, b"Call-ID")[9:], ok)
        self.nothing_elsewhere()


if __name__ == "__main__":
    main()
