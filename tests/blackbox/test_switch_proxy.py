"""The switch behind a proxy, played by python parties that resend as RFC 3261 phones do: the
proxy's socket sends what a phone behind it sends, with the proxy's Via on top and its
Record-Route. Every answer carries every Via of its request, in order and with only the top one
marked, and goes to the source address at the port the top Via names (the source port only with
rport); the answers that make a dialog carry its Record-Route, and the switch's requests in the
dialog carry the route set as Route lines and go to its first route."""
import re
import select
import socket
import time

from call_parties import T1, TAIL, ResendingPhone, SharedParties, cseq_of, first_line, header, tag_of
from harness import main

SDP_A = b"v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 8\r\n"
SDP_B = b"v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 5000 RTP/AVP 8\r\n"
PHONE_VIA = b"Via: SIP/2.0/UDP 10.1.1.9:5070;rport;branch=z9hG4bKphone"   # not marked by the proxy
PHONE_CONTACT = b"sip:803@10.1.1.9:5070"


def headers(message, name):
    """Every line of a header, in order."""
    return [line for line in message.split(b"\r\n\r\n", 1)[0].split(b"\r\n")[1:] if line.startswith(name + b":")]


def udp_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    return s


def resend_until(sender, data, to, receiver, timeout=8.0):
    """Sends data from sender to to again from T1 on, doubling, until receiver gets a final
    answer; that answer, or None."""
    end, interval = time.time() + timeout, T1
    sender.sendto(data, to)
    due = time.time() + interval
    while time.time() < end:
        ready = select.select([receiver], [], [], max(0.0, min(due, end) - time.time()))[0]
        if ready:
            got = receiver.recv(65535)
            if not first_line(got).startswith(b"SIP/2.0 1"):
                return got
        elif time.time() >= due:
            sender.sendto(data, to)
            interval = min(interval * 2, 4.0)
            due = time.time() + interval
    return None


class PhoneBehindProxy(ResendingPhone):
    """Phone 803 behind a proxy: its requests reach the switch from the proxy's socket with the
    proxy's Via on top of the phone's own. The proxy takes the dialog's requests on a second
    socket, its route (route_port), which it names in its Record-Route by route_host. Without a
    route the phone's Contact names that socket: the switch's requests in the dialog go to the
    remote target there, not to the proxy, which would answer them 404."""

    def __init__(self, sw, record_route=True, route_host=b"127.0.0.1"):
        self.bind(sw, b"803")
        self.route = udp_socket()
        self.route_port = self.route.getsockname()[1]
        self.at_route = []   # what reached the route socket
        rr = [b"<sip:%s:%d;lr;ftag=p>" % (route_host, self.route_port), b"<sip:10.1.1.1;lr>"] if record_route else []
        self.record_route = b"".join(b"Record-Route: %s\r\n" % r for r in rr)
        self.contact = PHONE_CONTACT if record_route else b"sip:803@127.0.0.1:%d" % self.route_port
        self.keep()

    def via(self, branch=b"z9hG4bKp"):
        return b"Via: SIP/2.0/UDP 127.0.0.1:%d;branch=%s\r\n%s" % (self.port, branch, PHONE_VIA)

    def register(self):
        callid = b"reg803-%d@10.1.1.9" % self.port   # each phone's own
        self.start(b"REGISTER sip:127.0.0.1 SIP/2.0\r\n" + self.via(b"z9hG4bKreg") +
                   b"\r\nMax-Forwards: 69\r\nFrom: <sip:803@127.0.0.1>;tag=r\r\nTo: <sip:803@127.0.0.1>\r\n"
                   b"Call-ID: %s\r\nCSeq: 1 REGISTER\r\nContact: <%s>\r\nExpires: 3600\r\n" % (callid, self.contact)
                   + TAIL)
        return self.final(callid, b"REGISTER")

    def request(self, method, callid, to, cseq, body=b"", extra=b"", content_type=b"application/sdp", to_tag=None,
                branch=None, from_tag=b"p"):
        rr = self.record_route if method == b"INVITE" and to_tag is None else b""
        data = super().request(method, callid, to, cseq, body, rr + b"Contact: <%s>\r\n" % self.contact + extra,
                               content_type, to_tag, branch)
        return data.replace(b"@127.0.0.1>;tag=p\r\n", b"@127.0.0.1>;tag=" + from_tag + b"\r\n", 1)

    def answer(self, request, status, body=b"", tag=b";tag=q"):
        """The phone's answer as the proxy passes it on: the request's Vias, and on an INVITE's
        2xx the Record-Route it had; reversed on the way, as seen from the switch."""
        data = super().answer(request, status, body, tag)
        vias = b"\r\n".join(headers(request, b"Via"))
        data = data.replace(header(request, b"Via"), vias, 1)
        cseq = header(request, b"CSeq")
        extra = b"Contact: <%s>\r\n" % self.contact
        if cseq.endswith(b"INVITE") and not status.startswith(b"100"):
            extra += b"".join(reversed(self.record_route.splitlines(keepends=True)))
        return data.replace(cseq + b"\r\n", cseq + b"\r\n" + extra, 1)

    def _run(self):
        while self.running:
            with self.cond:
                held = self.held
            ready = [] if held else select.select([self.sock, self.route], [], [], 0.02)[0]
            got = []
            for s in ready:
                try:
                    got.append((s, s.recv(65535)))
                except OSError:
                    return
            with self.cond:
                for s, m in got:
                    if s is self.route:
                        self.at_route.append(m)
                    self._received(m)
                self._resend(time.time())
                self.cond.notify_all()

    def close(self):
        super().close()
        self.route.close()


class SwitchProxy(SharedParties):
    parties = (("b", b"802"),)

    def test_an_answer_carries_every_via_and_marks_only_the_top_one(self):
        proxy = udp_socket()
        self.addCleanup(proxy.close)
        p = proxy.getsockname()[1]
        long_branch = b"z9hG4bK" + b"b" * 250
        many = [b"Via: SIP/2.0/UDP 10.2.0.%d:5060;branch=z9hG4bKhop%d" % (i, i) for i in range(8)]
        cases = [
            # (what the request carries, what its answer carries)
            ("separate lines, top not marked",
             [b"Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKv1" % p, PHONE_VIA],
             [b"Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKv1" % p, PHONE_VIA]),
            ("comma-joined, rport on the top",
             [b"Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKv2;rport, SIP/2.0/UDP 10.1.1.9:5070;rport;branch=z9hG4bKx"
              % p],
             [b"Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKv2;rport=%d;received=127.0.0.1, "
              b"SIP/2.0/UDP 10.1.1.9:5070;rport;branch=z9hG4bKx" % (p, p)]),
            ("top names a host that is not the source",
             [b"Via: SIP/2.0/UDP proxy.example:%d;branch=z9hG4bKv3" % p, PHONE_VIA],
             [b"Via: SIP/2.0/UDP proxy.example:%d;branch=z9hG4bKv3;received=127.0.0.1" % p, PHONE_VIA]),
            ("rport in capitals",
             [b"Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKv4;RPORT" % p, PHONE_VIA],
             [b"Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKv4;RPORT=%d;received=127.0.0.1" % (p, p), PHONE_VIA]),
            ("blanks around the semicolons",
             [b"Via: SIP/2.0/UDP 127.0.0.1:%d ; rport ; branch=z9hG4bKv5" % p],
             [b"Via: SIP/2.0/UDP 127.0.0.1:%d ;rport=%d; branch=z9hG4bKv5;received=127.0.0.1" % (p, p)]),
            ("received already there",
             [b"Via: SIP/2.0/UDP 10.9.9.9:%d;received=127.0.0.1;rport;branch=z9hG4bKv6" % p],
             [b"Via: SIP/2.0/UDP 10.9.9.9:%d;received=127.0.0.1;rport=%d;branch=z9hG4bKv6" % (p, p)]),
            ("ten values, the last with a long branch",
             [b"Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKv7" % p] + many + [b"Via: SIP/2.0/UDP 10.3.0.1;branch=" +
                                                                              long_branch],
             [b"Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKv7" % p] + many + [b"Via: SIP/2.0/UDP 10.3.0.1;branch=" +
                                                                              long_branch]),
        ]
        for i, (what, sent, want) in enumerate(cases):
            with self.subTest(what):
                options = (b"OPTIONS sip:802@127.0.0.1 SIP/2.0\r\n" + b"\r\n".join(sent) +
                           b"\r\nMax-Forwards: 69\r\nFrom: <sip:803@127.0.0.1>;tag=f\r\nTo: <sip:802@127.0.0.1>\r\n"
                           b"Call-ID: via%d@10.1.1.9\r\nCSeq: 1 OPTIONS\r\n" % i + TAIL)
                got = resend_until(proxy, options, ("127.0.0.1", self.sw.port), proxy)
                self.assertIsNotNone(got)
                self.assertEqual(first_line(got), b"SIP/2.0 200 OK", got)
                self.assertEqual(headers(got, b"Via"), want, got)

    def test_any_number_of_vias_and_record_routes_is_answered(self):
        proxy = udp_socket()
        self.addCleanup(proxy.close)
        p = proxy.getsockname()[1]
        top = b"Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKbig%%d" % p
        vias = [top % 1] + [b"Via: SIP/2.0/UDP 10.4.0.%d:5060;branch=z9hG4bK%s" % (i, b"v" * 60) for i in range(40)]
        request = (b"OPTIONS sip:802@127.0.0.1 SIP/2.0\r\n" + b"\r\n".join(vias) +
                   b"\r\nMax-Forwards: 69\r\nFrom: <sip:803@127.0.0.1>;tag=f\r\nTo: <sip:802@127.0.0.1>\r\n"
                   b"Call-ID: big-vias@10.1.1.9\r\nCSeq: 1 OPTIONS\r\n" + TAIL)
        got = resend_until(proxy, request, ("127.0.0.1", self.sw.port), proxy)
        self.assertIsNotNone(got)
        self.assertEqual(first_line(got), b"SIP/2.0 200 OK", got)
        self.assertEqual(headers(got, b"Via"), vias, got)
        # A route set of any length is kept (RFC 3261 12.1.1), never a reason to refuse: an INVITE
        # of 803, which is registered from no address the proxy sends from, is refused for that.
        cases = [
            ("Record-Route entries", b"INVITE",
             [top % 2] + [b"Record-Route: <sip:10.5.0.%d;lr>" % i for i in range(20)]),
        ]
        for i, (what, method, lines) in enumerate(cases):
            with self.subTest(what):
                request = (b"%s sip:802@127.0.0.1 SIP/2.0\r\n" % method + b"\r\n".join(lines) +
                           b"\r\nMax-Forwards: 69\r\nFrom: <sip:803@127.0.0.1>;tag=f\r\nTo: <sip:802@127.0.0.1>\r\n"
                           b"Call-ID: big%d@10.1.1.9\r\nCSeq: 1 %s\r\nContact: <%s>\r\n" % (i, method, PHONE_CONTACT)
                           + TAIL)
                got = resend_until(proxy, request, ("127.0.0.1", self.sw.port), proxy)
                self.assertIsNotNone(got)
                self.assertEqual(first_line(got), b"SIP/2.0 403 Forbidden", got)
        self.assertTrue(self.b.none(b"INVITE", seconds=0.5, fresh=True))   # nothing reached the callee

    def test_answers_go_to_the_port_the_top_via_names_without_rport(self):
        sender, named = udp_socket(), udp_socket()
        self.addCleanup(sender.close)
        self.addCleanup(named.close)
        port = named.getsockname()[1]
        at = b"127.0.0.1:%d" % port
        register = (b"REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP %s;branch=z9hG4bKport\r\n"
                    b"Max-Forwards: 70\r\nFrom: <sip:804@127.0.0.1>;tag=r\r\nTo: <sip:804@127.0.0.1>\r\n"
                    b"Call-ID: reg804@port\r\nCSeq: 1 REGISTER\r\nContact: <sip:804@%s>\r\nExpires: 3600\r\n"
                    % (at, at) + TAIL)
        got = resend_until(sender, register, ("127.0.0.1", self.sw.port), named)
        self.assertIsNotNone(got)
        self.assertEqual(first_line(got), b"SIP/2.0 200 OK", got)
        sender.setblocking(False)
        self.assertRaises(BlockingIOError, sender.recv, 65535)   # nothing at the source port

        # A call to the registered phone reaches it by the same rule.
        self.b.start(self.b.request(b"INVITE", b"port1", b"804", 1, SDP_B))
        named.settimeout(5)
        invite = named.recv(65535)
        self.assertTrue(first_line(invite).startswith(b"INVITE sip:804@"), invite)
        named.sendto(b"SIP/2.0 486 Busy Here\r\n" + header(invite, b"Via") + b"\r\n" + header(invite, b"From") +
                     b"\r\n" + header(invite, b"To") + b";tag=n\r\n" + header(invite, b"Call-ID") + b"\r\n" +
                     header(invite, b"CSeq") + b"\r\n" + TAIL, ("127.0.0.1", self.sw.port))
        self.assertEqual(first_line(self.b.final(b"port1")), b"SIP/2.0 486 BusyHere")

    def calls_through_the_proxy(self, record_route):
        """Phone 803 behind the proxy calls 802 and 802 hangs up; then 802 calls 803 and 803
        hangs up. What crosses the proxy carries every Via, and with a record-routing proxy the
        route set."""
        a = PhoneBehindProxy(self.sw, record_route)
        self.addCleanup(a.close)
        registered = a.register()
        self.assertIsNotNone(registered)
        self.assertEqual(headers(registered, b"Via"), a.via(b"z9hG4bKreg").split(b"\r\n"), registered)
        rr = a.record_route.rstrip(b"\r\n").split(b"\r\n") if record_route else []
        routes = [line.replace(b"Record-Route:", b"Route:", 1) for line in rr]

        # 803 calls 802 through the proxy; 802 rings, answers, and hangs up.
        callid = b"out%d@10.1.1.9" % record_route
        invite = a.request(b"INVITE", callid, b"802", 1, SDP_A)
        a.start(invite)
        to_b = self.b.take(b"INVITE", timeout=10, new_call=True)
        self.assertIsNotNone(to_b)
        self.b.respond(to_b, b"180 Ringing")
        ringing = a.take(b"SIP/2.0 180", callid, timeout=10)
        self.assertIsNotNone(ringing)
        self.assertEqual(headers(ringing, b"Via"), headers(invite, b"Via"), ringing)
        self.assertEqual(headers(ringing, b"Record-Route"), rr, ringing)
        self.b.respond(to_b, b"200 OK", SDP_B)
        ok = a.final(callid)
        self.assertEqual(first_line(ok), b"SIP/2.0 200 OK", ok)
        self.assertEqual(headers(ok, b"Via"), headers(invite, b"Via"), ok)
        self.assertEqual(headers(ok, b"Record-Route"), rr, ok)
        b_callid = header(to_b, b"Call-ID")[9:]
        bye_b = self.b.request(b"BYE", b_callid, b"803", 1, to_tag=tag_of(header(to_b, b"From")))
        self.b.start(bye_b)
        bye = a.take(b"BYE", callid, timeout=10)
        self.assertIsNotNone(bye)
        self.assertTrue(first_line(bye).startswith(b"BYE " + a.contact), bye)
        self.assertEqual(headers(bye, b"Route"), routes, bye)
        self.assertIn(bye, a.at_route)   # sent to the first route, or with none to the remote target
        a.respond(bye, b"200 OK")
        self.assertEqual(first_line(self.b.final(b_callid, b"BYE")), b"SIP/2.0 200 OK")

        # 802 calls 803: the INVITE reaches the proxy, where the REGISTER's top Via named.
        back = b"in%d@127.0.0.1" % record_route
        self.b.start(self.b.request(b"INVITE", back, b"803", 1, SDP_B))
        to_a = a.take(b"INVITE", timeout=10)
        self.assertIsNotNone(to_a)
        self.assertTrue(first_line(to_a).startswith(b"INVITE " + a.contact), to_a)
        a.respond(to_a, b"200 OK", SDP_A)
        ack = a.take(b"ACK", header(to_a, b"Call-ID")[9:], timeout=10)
        self.assertIsNotNone(ack)
        self.assertEqual(headers(ack, b"Route"), routes, ack)
        self.assertIn(ack, a.at_route)
        self.assertEqual(first_line(self.b.final(back)), b"SIP/2.0 200 OK")
        switch_tag = tag_of(header(to_a, b"From"))
        bye = a.request(b"BYE", header(to_a, b"Call-ID")[9:], b"802", 2, to_tag=switch_tag, from_tag=b"q")
        a.start(bye)
        answer = a.final(header(to_a, b"Call-ID")[9:], b"BYE")
        self.assertEqual(first_line(answer), b"SIP/2.0 200 OK", answer)
        self.assertEqual(headers(answer, b"Via"), headers(bye, b"Via"), answer)
        self.assertIsNotNone(self.b.take(b"BYE", back, timeout=10))

    def test_calls_through_a_record_routing_proxy(self):
        self.calls_through_the_proxy(True)

    def test_calls_through_a_proxy_that_does_not_record_its_route(self):
        self.calls_through_the_proxy(False)


    def ack_of_a_refused_re_invite(self, record_route):
        """803 behind the proxy calls 802, which answers and then moves its media: the switch's
        re-INVITE to 803 goes by the dialog's route set (with none, to 803's remote target, whose
        port is not the one it sends from), and 803 refuses it. The ACK of the refusal carries
        the re-INVITE's Route lines and goes where the re-INVITE went."""
        a = PhoneBehindProxy(self.sw, record_route)
        self.addCleanup(a.close)
        self.assertIsNotNone(a.register())
        routes = [line.replace(b"Record-Route:", b"Route:", 1)
                  for line in a.record_route.rstrip(b"\r\n").split(b"\r\n") if line]
        callid = b"reinvite-refused%d@10.1.1.9" % record_route
        a.start(a.request(b"INVITE", callid, b"802", 1, SDP_A))
        to_b = self.b.take(b"INVITE", timeout=10, new_call=True)
        self.assertIsNotNone(to_b)
        self.b.respond(to_b, b"200 OK", SDP_B)
        b_callid = header(to_b, b"Call-ID")[9:]
        self.assertIsNotNone(self.b.take(b"ACK", b_callid, timeout=10))
        self.assertEqual(first_line(a.final(callid)), b"SIP/2.0 200 OK")
        moved = b"v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 5002 RTP/AVP 8\r\n"
        self.b.start(self.b.request(b"INVITE", b_callid, b"803", 2, moved, to_tag=tag_of(header(to_b, b"From"))))
        self.assertEqual(first_line(self.b.final(b_callid)), b"SIP/2.0 200 OK")
        reinvite = a.take(b"INVITE", callid, timeout=10)
        self.assertIsNotNone(reinvite, "the switch passes 802's move on to 803")
        self.assertEqual((headers(reinvite, b"Route"), reinvite in a.at_route), (routes, True), reinvite)
        a.respond(reinvite, b"488 Not Acceptable Here")
        ack = a.take(b"ACK", callid, timeout=5)
        self.assertIsNotNone(ack, "the refusal is acknowledged")
        self.assertEqual((cseq_of(ack), headers(ack, b"Route"), ack in a.at_route),
                         ((cseq_of(reinvite)[0], b"ACK"), routes, True), ack)

    def test_the_ack_of_a_refused_re_invite_goes_by_the_route_set(self):
        self.ack_of_a_refused_re_invite(True)

    def test_the_ack_of_a_refused_re_invite_goes_to_the_remote_target(self):
        self.ack_of_a_refused_re_invite(False)


if __name__ == "__main__":
    main()
