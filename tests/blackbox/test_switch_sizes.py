"""Messages of any length UDP carries, through the running switch: an INVITE that crossed a chain
of proxies (thirteen Vias, a long display name) gets its 200 whole, with every Via, however
long that answer grows; INVITEs of 5 KB and near 60 KB (ICE candidates) reach the callee and
are answered; long headers the switch does not use are passed over; and a Via written with
blanks around its slashes and its colon is answered where it says. A number longer than the
switch keeps is refused as no number it knows, never cut to one it does. The parties resend as
RFC 3261 phones do."""
import socket
import time

from call_parties import SharedParties, first_line, header, sdp_of
from harness import main
from test_calls import user_rows

T1 = 0.5
CRLF = b"\r\n"
PROXIES = 12   # Vias below the caller's own: the proxies its INVITE crossed


def sdp(port, more=b""):
    return (b"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            b"m=audio %d RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n" % port + more)


def candidates(count):
    """ICE candidate lines, as a phone with several interfaces writes them."""
    return b"".join(b"a=candidate:%d 1 UDP %d 192.0.2.%d %d typ host generation 0 network-id %d\r\n"
                    % (n, 2130706431 - n, n % 250 + 1, 40000 + n, n) for n in range(count))


def lines_of(message, name):
    return [l for l in message.split(b"\r\n\r\n", 1)[0].split(CRLF) if l.startswith(name + b":")]


class Parties(SharedParties):
    """801 and 802 (and more) on one switch with the table of users."""
    settings = "db name = users.db\n"
    prepare = user_rows

    def own_socket(self):
        """A socket of the test's own on 127.0.0.1, closed after the test."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        self.addCleanup(sock.close)
        return sock

    def ask(self, sock, datagram, callid, dest=None):
        """Sends datagram from sock until its final answer; that answer, or None."""
        interval, end = T1, time.time() + 10
        due = time.time()
        while time.time() < end:
            if time.time() >= due:
                sock.sendto(datagram, ("127.0.0.1", self.sw.port))
                due, interval = time.time() + interval, min(interval * 2, 4.0)
            sock.settimeout(max(0.01, min(due, end) - time.time()))
            try:
                got, at = sock.recvfrom(65535)
            except socket.timeout:
                continue
            if b"\r\nCall-ID: " + callid + b"\r\n" in got and got.startswith(b"SIP/2.0 ") \
                    and not got.startswith(b"SIP/2.0 1"):
                return got
        return None


class Sizes(Parties):
    """801 calls 802 through one switch; both resend as RFC 3261 phones do."""

    def invite(self, callid, name, body=b"", extra=()):
        """801's INVITE to 802 after PROXIES proxies: its own Via on top, theirs below."""
        vias = [self.a.via(b"z9hG4bK-%s" % callid)]
        vias += [b"Via: SIP/2.0/UDP proxy%d.example.net:5060;branch=z9hG4bK-%s-%d-%s;received=192.0.2.%d"
                 % (n, callid, n, b"p" * 48, n + 1) for n in range(PROXIES)]
        lines = [b"INVITE sip:802@127.0.0.1 SIP/2.0", *vias, b"Max-Forwards: 58",
                 b'From: "' + name + b'" <sip:801@127.0.0.1>;tag=p', b"To: <sip:802@127.0.0.1>",
                 b"Call-ID: " + callid, b"CSeq: 1 INVITE", b"Contact: <sip:801@127.0.0.1:%d>" % self.a.port, *extra]
        if body:
            return CRLF.join(lines) + CRLF + sdp_of(body)
        return CRLF.join(lines) + CRLF + b"Content-Length: 0\r\n\r\n"

    def call(self, callid, invite, ack_body=None, answer_body=None):
        """801 sends invite; 802 answers 200 (with answer_body); the 200 801 gets, once 802 has
        the ACK. Then 801 hangs up and the call ends on both sides."""
        a, b = self.a, self.b
        a.start(invite, ack_body=ack_body)
        relayed = b.take(b"INVITE ", timeout=10, new_call=True)
        self.assertIsNotNone(relayed, (callid, b.inbox))
        leg = header(relayed, b"Call-ID")[9:]
        b.respond(relayed, b"200 OK", answer_body or sdp(5000))
        ok = a.final(callid, timeout=10)
        self.assertIsNotNone(ok, (callid, a.inbox))
        self.assertEqual(first_line(ok), b"SIP/2.0 200 OK", ok)
        ack = b.take(b"ACK ", leg, timeout=10)
        self.assertIsNotNone(ack, (callid, b.inbox))
        self.hang_up(a, b, callid, leg, ok)
        return relayed, ok, ack

    def test_an_answer_longer_than_two_kilobytes_is_sent_whole(self):
        name = b"Dispatch console " * 11 + b"North"   # 192 characters
        cases = [
            # (case, offer of 801 (none: the 200 offers and the ACK answers), what 802 answers)
            ("an offerless INVITE of 1,900 bytes", b"", sdp(5000)),
            ("an offer whose 200 passes 2,048 bytes", sdp(4000, candidates(3)), sdp(5000, candidates(3))),
        ]
        for n, (what, offer, answer) in enumerate(cases):
            with self.subTest(what):
                callid = b"big-%d" % n
                invite = self.invite(callid, name, offer)
                self.assertGreater(len(invite), 1850)
                relayed, ok, ack = self.call(callid, invite, ack_body=None if offer else sdp(4002), answer_body=answer)
                self.assertGreater(len(ok), 2048, ok)
                # Every Via, in order, whole; the From whole.
                self.assertEqual(lines_of(ok, b"Via"), lines_of(invite, b"Via"), ok)
                self.assertEqual(header(ok, b"From"), header(invite, b"From"), ok)
                self.assertIn(b"m=audio ", ok.split(b"\r\n\r\n", 1)[1])
                if not offer:
                    self.assertIn(b"m=audio 4002 ", ack, ack)

    def test_invites_of_kilobytes_reach_the_callee(self):
        for what, count in (("5 KB of ICE candidates", 60), ("near 60 KB", 640)):
            with self.subTest(what):
                callid = b"ice-%d" % count
                offer = sdp(4000, candidates(count))
                invite = self.invite(callid, b"Phone", offer)
                self.assertLess(len(invite), 65000)
                relayed, ok, _ = self.call(callid, invite)
                self.assertIn(b"m=audio ", relayed)
                self.assertIn(b"m=audio 5000 ", ok)
                self.assertEqual(lines_of(ok, b"Via"), lines_of(invite, b"Via"), ok)

    def test_long_headers_the_switch_does_not_use_are_passed_over(self):
        sock = self.own_socket()
        at = b"127.0.0.1:%d" % sock.getsockname()[1]
        agent = b"User-Agent: " + b"Softphone/1.0 (" + b"x" * 240 + b")"
        event = b"Event: presence;id=" + b"e" * 220
        expires = b"Expires: " + b"0" * 220 + b"3600"

        def request(method, n, *extra):
            callid = b"long-%s-%d" % (method, n)
            return callid, CRLF.join([b"%s sip:802@127.0.0.1 SIP/2.0" % method,
                                      b"Via: SIP/2.0/UDP %s;branch=z9hG4bKlong%s%d" % (at, method, n),
                                      b"From: <sip:803@127.0.0.1>;tag=l%d" % n, b"To: <sip:802@127.0.0.1>",
                                      b"Call-ID: " + callid, b"CSeq: 1 %s" % method, *extra,
                                      b"Content-Length: 0", b"", b""])

        cases = [
            ("OPTIONS with a long User-Agent", b"OPTIONS", [agent]),
            ("SUBSCRIBE with long Event and Expires", b"SUBSCRIBE", [event, expires]),
            ("REGISTER with a long User-Agent and Expires",
             b"REGISTER", [agent, expires, b"Contact: <sip:803@%s>" % at]),
        ]
        for n, (what, method, extra) in enumerate(cases):
            with self.subTest(what):
                callid, datagram = request(method, n, *extra)
                self.assertGreater(max(len(l) for l in extra), 230)
                got = self.ask(sock, datagram, callid)
                self.assertIsNotNone(got, what)
                self.assertEqual(first_line(got), b"SIP/2.0 200 OK", got)
                if method == b"REGISTER":
                    # An hour, however many zeros were written before it.
                    self.assertRegex(header(got, b"Contact"), rb";expires=3[56]\d\d$")
        # An INVITE with a long User-Agent reaches 802 and is set up and ended.
        self.call(b"long-invite", self.invite(b"long-invite", b"Phone", sdp(4000), extra=[agent]))

    def test_blanks_around_the_slashes_and_colon_of_a_via(self):
        sock = self.own_socket()
        # The answers go to the port the Via names, not the one the request came from.
        listen = self.own_socket()
        port = listen.getsockname()[1]
        vias = [
            b"Via: SIP / 2.0 / UDP 127.0.0.1:%d;branch=z9hG4bKblank0" % port,
            b"Via: SIP/2.0/UDP 127.0.0.1 : %d;branch=z9hG4bKblank1" % port,
            b"Via:  SIP /2.0/ UDP\t127.0.0.1\t:\t%d ; branch = z9hG4bKblank2" % port,
        ]
        for n, via in enumerate(vias):
            with self.subTest(via=via):
                callid = b"blank-%d" % n
                datagram = CRLF.join([b"OPTIONS sip:802@127.0.0.1 SIP/2.0", via, b"From: <sip:803@127.0.0.1>;tag=b",
                                      b"To: <sip:802@127.0.0.1>", b"Call-ID: " + callid, b"CSeq: 1 OPTIONS",
                                      b"Content-Length: 0", b"", b""])
                got, interval, end = None, T1, time.time() + 10
                while got is None and time.time() < end:
                    sock.sendto(datagram, ("127.0.0.1", self.sw.port))
                    listen.settimeout(interval)
                    interval = min(interval * 2, 4.0)
                    try:
                        got = listen.recv(65535)
                    except socket.timeout:
                        pass
                self.assertIsNotNone(got, via)
                self.assertEqual(first_line(got), b"SIP/2.0 200 OK", got)
                self.assertIn(b"\r\nCall-ID: " + callid + b"\r\n", got)


# The longest number the switch keeps, and one that only begins with it.
KEPT = b"4" * 49
LONGER = KEPT + b"0" * 11


class LongNumbers(Parties):
    """801, 802 and a phone registered as the longest number the switch keeps (c). A request
    that names a longer number whose first 49 digits are c's gets its final answer as for a
    number no party has, and changes nothing: c keeps its binding and hears of no call."""
    parties = (("a", b"801"), ("b", b"802"), ("c", KEPT))

    def first_invite(self, callee, to, callid, port):
        """801 calls the number to; the first INVITE of a new call callee gets then, which callee
        refuses; None when none comes."""
        self.a.start(self.a.request(b"INVITE", callid, to, 1, sdp(port)))
        got = callee.take(b"INVITE ", timeout=10, new_call=True)
        if got is not None:
            callee.respond(got, b"486 Busy Here")
        self.assertIsNotNone(self.a.final(callid), self.a.inbox)
        return got

    def test_a_longer_number_is_refused_not_cut(self):
        sock = self.own_socket()
        at = b"127.0.0.1:%d" % sock.getsockname()[1]
        register = CRLF.join([b"REGISTER sip:127.0.0.1 SIP/2.0", b"Via: SIP/2.0/UDP %s;branch=z9hG4bKlongreg" % at,
                              b"From: <sip:%s@127.0.0.1>;tag=r" % LONGER, b"To: <sip:%s@127.0.0.1>" % LONGER,
                              b"Call-ID: long-register", b"CSeq: 1 REGISTER", b"Contact: <sip:%s@%s>" % (LONGER, at),
                              b"Expires: 3600", b"Content-Length: 0", b"", b""])
        got = self.ask(sock, register, b"long-register")
        self.assertIsNotNone(got)
        self.assertEqual(first_line(got), b"SIP/2.0 404 Not Found", got)
        # An INVITE to it, and one from it (sent from c's own address).
        self.a.start(self.a.request(b"INVITE", b"long-called", LONGER, 1, sdp(4000)))
        refused = self.a.final(b"long-called")
        self.assertIsNotNone(refused, self.a.inbox)
        self.assertEqual(first_line(refused), b"SIP/2.0 404 Not Found", refused)
        invite = self.c.request(b"INVITE", b"long-calling", b"802", 1, sdp(4002))
        self.c.start(invite.replace(b"From: <sip:%s@" % KEPT, b"From: <sip:%s@" % LONGER, 1))
        refused = self.c.final(b"long-calling")
        self.assertIsNotNone(refused, self.c.inbox)
        self.assertEqual(first_line(refused), b"SIP/2.0 403 Forbidden", refused)
        # Nothing changed: c is called where it registered, and the first INVITE it and 802 get
        # is that call's.
        relayed = self.first_invite(self.c, KEPT, b"long-check", 4004)
        self.assertIsNotNone(relayed, self.c.inbox)
        self.assertIn(b"m=audio 4004 ", relayed)
        self.assertTrue(self.b.none(b"INVITE ", seconds=0.5), self.b.inbox)


if __name__ == "__main__":
    main()
