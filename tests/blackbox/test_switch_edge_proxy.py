"""The distribution's Kamailio as an edge proxy in front of the board's switch, as a site puts one
in front of its phones: stateful (tm), every new request of a phone sent on to the switch, every
request of the switch to its request URI, record_route() on INVITE in one way and not in the
other. A phone behind it registers, calls radio line 0, keys the radio's floor by INFO, holds and
resumes, hears the radio take the floor, and hangs up; then line 0's radio calls the phone, which
keys the floor, holds and resumes, and the radio hangs up. The line is idle within 3 s of each
end. With a recorded route the phone's requests in a dialog cross the proxy; without one they go
straight to the switch's Contact, from the phone's own address, as real phones send them. A
phone behind it that gives up while the user it calls rings cancels the call through it. As a
registrar that forks a call to every phone of a number, it hands the switch two answers, and
the switch ends the second's dialog."""
import re
import socket
import threading
import types

import phones
from call_parties import Phone, ResendingPhone, SharedParties, first_line, header, tag_of
from gate import make_qvd_db
from harness import main, start_kamailio, wait_for
from test_line_proxy import kamailio_config
from test_radio_calls import SWITCH_LOG, TALKING, TEL, RadioLines
from test_switch_nat import FloorByInfo
from test_switch_proxy import headers
from test_calls import direction, user_rows

SWITCH_PORT = 5060   # the board's switch, where the lines register
IDLE_WITHIN = 3.0    # seconds from a call's end to its line's idle
CONTACT_URI = re.compile(rb"^Contact:[^<\r\n]*<([^>]+)>|^Contact:\s*([^;\s]+)", re.M)
URI_HOST = re.compile(rb"^sips?:(?:[^@]*@)?([^:;>]+)(?::(\d+))?")


def contact_of(message):
    """The URI of a message's Contact, or None."""
    m = CONTACT_URI.search(message.split(b"\r\n\r\n", 1)[0])
    return (m.group(1) or m.group(2)) if m else None


class PhoneAtProxy(ResendingPhone):
    """A strict UDP phone whose outbound proxy is the edge proxy: its requests outside a dialog
    go there. It keeps each dialog's route set (the Record-Route of the INVITE it answered, or the
    reversed one of the 2xx to its own) and remote target (the far end's Contact); a request in a
    dialog names the remote target as its request URI and carries the route set, and goes to the
    proxy when there is one, else straight to the remote target (RFC 3261 12.2.1.1). Its answers
    carry every Via of the request, and its 2xx to an INVITE the request's Record-Route."""

    def __init__(self, proxy_port, number):
        self.bind(types.SimpleNamespace(port=proxy_port), number)
        self.contact = b"sip:%s@127.0.0.1:%d" % (number, self.port)
        self.routes = {}    # Call-ID line -> the dialog's Route lines
        self.targets = {}   # Call-ID line -> the far end's Contact URI
        self.keep()

    def register(self):
        callid = b"reg%s-%d@edge" % (self.number, self.port)   # each phone's own
        self.start(b"REGISTER sip:127.0.0.1 SIP/2.0\r\n" + self.via(b"z9hG4bKreg") +
                   b"\r\nMax-Forwards: 70\r\nFrom: <sip:%s@127.0.0.1>;tag=r\r\nTo: <sip:%s@127.0.0.1>\r\n"
                   b"Call-ID: %s\r\nCSeq: 1 REGISTER\r\nContact: <%s>\r\nExpires: 3600\r\n"
                   % (self.number, self.number, callid, self.contact) + b"Content-Length: 0\r\n\r\n")
        return self.final(callid, b"REGISTER")

    def request(self, method, callid, to, cseq, body=b"", extra=b"", content_type=b"application/sdp", to_tag=None,
                branch=None, from_tag=b"p"):
        data = super().request(method, callid, to, cseq, body, b"Contact: <" + self.contact + b">\r\n" + extra,
                               content_type, to_tag, branch)
        return data.replace(b"@127.0.0.1>;tag=p\r\n", b"@127.0.0.1>;tag=" + from_tag + b"\r\n", 1)

    def answer(self, request, status, body=b"", tag=b";tag=q"):
        data = super().answer(request, status, body, tag)
        data = data.replace(header(request, b"Via"), b"\r\n".join(headers(request, b"Via")), 1)
        cseq = header(request, b"CSeq")
        extra = b"Contact: <" + self.contact + b">\r\n"
        if cseq.endswith(b" INVITE") and status.startswith(b"2"):
            extra += b"".join(line + b"\r\n" for line in headers(request, b"Record-Route"))
            self.routes.setdefault(header(request, b"Call-ID"), [line.replace(b"Record-Route:", b"Route:", 1)
                                                                 for line in headers(request, b"Record-Route")])
            if contact_of(request):
                self.targets[header(request, b"Call-ID")] = contact_of(request)
        return data.replace(cseq + b"\r\n", cseq + b"\r\n" + extra, 1)

    def send(self, data):
        line = first_line(data)
        where = ("127.0.0.1", self.sw.port)
        if not line.startswith(b"SIP/2.0") and b";tag=" in header(data, b"To"):
            callid = header(data, b"Call-ID")
            routes = self.routes.get(callid, [])
            target = self.targets.get(callid)
            if target is not None:
                method, _, rest = line.partition(b" ")
                data = data.replace(line, method + b" " + target + b" " + rest.rpartition(b" ")[2], 1)
            data = data.replace(b"\r\n", b"\r\n" + b"".join(r + b"\r\n" for r in routes), 1)
            m = URI_HOST.match(target or b"")
            if not routes and m:
                where = (m.group(1).decode(), int(m.group(2) or 5060))
        self.sock.sendto(data, where)

    def _received(self, m):
        if first_line(m).startswith(b"SIP/2.0 2") and header(m, b"CSeq").endswith(b" INVITE"):
            # The route set is the dialog's from its start: a re-INVITE's 2xx changes only the
            # remote target.
            self.routes.setdefault(header(m, b"Call-ID"), [line.replace(b"Record-Route:", b"Route:", 1)
                                                           for line in reversed(headers(m, b"Record-Route"))])
            if contact_of(m):
                self.targets[header(m, b"Call-ID")] = contact_of(m)
        super()._received(m)


class EdgeProxy(FloorByInfo, RadioLines):
    """Both lines registered with the board's switch, their floor request and release "*" and
    "#"; phone 8003 behind a record-routing Kamailio."""
    ini = {"REQUEST_PRO": "*", "RELEASE_PRO": "#"}
    user_cors = [dict(make_qvd_db.user_cor_row(line), NET_COR_TYPE=0) for line in (0, 1)]
    PHONE = b"8003"
    record_route = True
    relay_in_dialog = True

    def setUp(self):
        super().setUp()
        self.proxy = start_kamailio(kamailio_config(self.record_route, SWITCH_PORT, self.relay_in_dialog))
        self.addCleanup(self.proxy.close)
        self.phone = PhoneAtProxy(self.proxy.port, self.PHONE)
        self.addCleanup(self.phone.close)

    def sdp(self, direction=b""):
        return (b"v=0\r\no=- 3 3 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                b"m=audio 40000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n" + direction)

    def assert_info_answered(self, info, answer):
        self.assertIsNotNone(answer, self.proxy.log()[-3000:])
        self.assertEqual(first_line(answer), b"SIP/2.0 200 OK", answer)

    def final_answer(self, callid, method):
        got = self.final(callid, method)
        self.assertIsNotNone(got, (method, self.proxy.log()[-3000:]))
        return got

    def line_answers(self, want):
        """The line's 200s to the switch's INVITEs whose direction is want, from the switch's log."""
        received = self.board.read(SWITCH_LOG).split(b"recv data = \n")
        return [m for m in received if m.startswith(b"SIP/2.0 200 ") and b" INVITE\r\n" in m.split(b"\r\n\r\n")[0]
                and direction(m) == want and self.phone.contact not in m]

    def holds_and_resumes(self, callid, to, to_tag, cseq, from_tag=b"p"):
        """The phone holds the call and resumes it by re-INVITE: each is answered 200 with the
        direction that answers it, and reaches the line. Returns the next CSeq."""
        for offer, answer in ((b"a=sendonly\r\n", b"recvonly"), (b"a=sendrecv\r\n", b"sendrecv")):
            reached = len(self.line_answers(answer))
            self.phone.start(self.phone.request(b"INVITE", callid, to, cseq, self.sdp(offer), to_tag=to_tag,
                                                from_tag=from_tag))
            ok = self.final_answer(callid, b"INVITE")
            self.assertEqual(first_line(ok), b"SIP/2.0 200 OK", ok)
            self.assertEqual(direction(ok), answer, ok)
            self.assertTrue(wait_for(lambda: len(self.line_answers(answer)) > reached, timeout=10),
                            (offer, self.board.read(SWITCH_LOG)[-4000:]))
            self.assertEqual(self.line(0)["status_line"], TALKING)
            cseq += 1
        return cseq

    def assert_idle_soon(self, line):
        """The line is idle within IDLE_WITHIN of its call's end, and then free."""
        self.assertTrue(self.wait_line(line, timeout=IDLE_WITHIN, status_line=0, chn_sip=-1), self.line(line))
        self.assertTrue(self.line_freed(line), self.line(line))

    def test_a_phone_behind_the_proxy_calls_a_radio_and_is_called_by_it(self):
        phone = self.phone
        self.assertEqual(first_line(phone.register()), b"SIP/2.0 200 OK")

        # The phone calls line 0, keys its floor, holds and resumes, and hangs up.
        phone.start(phone.request(b"INVITE", b"edge1", TEL[0].encode(), 1, self.sdp()))
        ok = self.final_answer(b"edge1", b"INVITE")
        self.assertEqual(first_line(ok), b"SIP/2.0 200 OK", ok)
        self.assertEqual(len(headers(ok, b"Record-Route")), 1 if self.record_route else 0, ok)
        self.assertTrue(self.wait_line(0, status_line=TALKING, caller_id=self.PHONE), self.line(0))
        to_tag = tag_of(header(ok, b"To"))
        cseq = self.keys_floor(0, b"edge1", TEL[0].encode(), to_tag, 2)
        cseq = self.holds_and_resumes(b"edge1", TEL[0].encode(), to_tag, cseq)
        # The radio's carrier: the line asks the phone for the floor, through the switch and the
        # proxy, and hears its answer.
        self.talk(0, True)
        info = phone.take(b"INFO ", callid=b"edge1", timeout=10)
        self.assertIsNotNone(info, self.proxy.log()[-3000:])
        self.assertEqual(first_line(info), b"INFO %s SIP/2.0" % phone.contact)
        phone.respond(info, b"200 OK")
        self.talk(0, False)
        phone.start(phone.request(b"BYE", b"edge1", TEL[0].encode(), cseq, to_tag=to_tag))
        self.assertEqual(first_line(self.final_answer(b"edge1", b"BYE")), b"SIP/2.0 200 OK")
        self.assert_idle_soon(0)

        # Line 0's radio calls the phone, which keys its floor, holds and resumes; the radio
        # hangs up. The line takes calls again only a second after its last one.
        tick = self.sim.seconds()
        self.assertTrue(wait_for(lambda: self.sim.seconds() >= tick + 2, timeout=30), self.sim.seconds())
        self.off_hook(0)
        self.key(0, self.PHONE.decode())
        called = phone.take(b"INVITE ", timeout=20, new_call=True)
        self.assertIsNotNone(called, (self.line(0), self.proxy.log()[-3000:]))
        self.assertEqual(first_line(called), b"INVITE %s SIP/2.0" % phone.contact)
        callid = header(called, b"Call-ID")[len(b"Call-ID: "):]
        phone.respond(called, b"180 Ringing")
        phone.respond(called, b"200 OK", self.sdp())
        ack = phone.take(b"ACK ", callid=callid, timeout=10)
        self.assertIsNotNone(ack, self.proxy.log()[-3000:])
        self.assertTrue(self.wait_line(0, status_line=TALKING), self.line(0))
        switch_number = re.search(rb"sip:([^@]+)@", header(called, b"From")).group(1)
        switch_tag = tag_of(header(called, b"From"))
        cseq = self.keys_floor(0, callid, switch_number, switch_tag, 2, from_tag=b"q")
        self.holds_and_resumes(callid, switch_number, switch_tag, cseq, from_tag=b"q")
        self.key(0, "##")
        bye = phone.take(b"BYE ", callid=callid, timeout=20)
        self.assertIsNotNone(bye, self.proxy.log()[-3000:])
        self.assertEqual(first_line(bye), b"BYE %s SIP/2.0" % phone.contact)
        phone.respond(bye, b"200 OK")
        self.assert_idle_soon(0)


class EdgeProxyWithoutRoute(EdgeProxy):
    """The same behind a proxy that records no route: the phone's requests in a dialog go
    straight to the switch."""
    record_route = False


class StockEdgeProxyWithoutRoute(EdgeProxyWithoutRoute):
    """The same behind the stock proxy, which answers 404 to a request in a dialog that names no
    route and drops such an ACK: the switch's requests in the dialog (its ACK, INFO, re-INVITE
    and BYE) reach the phone only when sent straight to its remote target."""
    relay_in_dialog = False


class LinphoneAtEdgeProxy(RadioLines):
    """A real phone, linphone, behind the record-routing Kamailio: its proxy is the edge proxy,
    its keys go as SIP INFO. It calls line 0, keys the radio, holds and resumes, and hangs up;
    then line 0's radio calls it, it keys the radio, holds and resumes, and the radio hangs up.
    Without a recorded route linphone sends its requests in a call straight to the switch."""
    ini = EdgeProxy.ini
    user_cors = EdgeProxy.user_cors
    PHONE = "8003"
    record_route = True

    def setUp(self):
        why = phones.available()
        if why:
            self.skipTest(why)
        phones.give_network()
        super().setUp()
        self.proxy = start_kamailio(kamailio_config(self.record_route, SWITCH_PORT))
        self.addCleanup(self.proxy.close)
        self.phone = phones.Linphone(types.SimpleNamespace(port=self.proxy.port), self.PHONE, info_keys=True)
        self.addCleanup(self.phone.close)

    def keys_hold_and_resume(self, line):
        """The phone's "*" and "#" key and release the radio; its hold and resume keep the call."""
        phone = self.phone
        for keys, word in (("*", 1 << line), ("#", 0)):
            phone.keys(keys)
            self.assertTrue(wait_for(lambda: self.sim.ptt() == word, timeout=10),
                            (keys, self.sim.ptt(), phone.log()[-3000:]))
        phone.pause()
        self.assertTrue(phone.wait_state("Paused", timeout=20), (phone.calls(), phone.log()[-3000:]))
        self.assertEqual(self.line(line)["status_line"], TALKING, self.line(line))
        phone.resume()
        self.assertTrue(phone.wait_state("StreamsRunning", timeout=20), (phone.calls(), phone.log()[-3000:]))
        self.assertEqual(self.line(line)["status_line"], TALKING, self.line(line))

    def assert_idle_soon(self, line):
        self.assertTrue(self.wait_line(line, timeout=IDLE_WITHIN, status_line=0, chn_sip=-1), self.line(line))
        self.assertTrue(self.line_freed(line), self.line(line))

    def test_linphone_behind_the_proxy_calls_a_radio_and_is_called_by_it(self):
        phone = self.phone
        phone.generic("soundcard use files")
        phone.dial(types.SimpleNamespace(number=TEL[0]))
        self.assertTrue(phone.wait_state("StreamsRunning", timeout=20), (phone.calls(), self.proxy.log()[-3000:]))
        self.assertTrue(self.wait_line(0, status_line=TALKING, caller_id=self.PHONE.encode()), self.line(0))
        self.keys_hold_and_resume(0)
        phone.hang_up()
        self.assertTrue(phone.wait_state(None, timeout=10), phone.calls())
        self.assert_idle_soon(0)

        tick = self.sim.seconds()
        self.assertTrue(wait_for(lambda: self.sim.seconds() >= tick + 2, timeout=30), self.sim.seconds())
        self.off_hook(0)
        self.key(0, self.PHONE)
        self.assertTrue(phone.wait_state("IncomingReceived", timeout=20), (phone.calls(), self.line(0)))
        phone.answer()
        self.assertTrue(phone.wait_state("StreamsRunning", timeout=20), (phone.calls(), phone.log()[-3000:]))
        self.assertTrue(self.wait_line(0, status_line=TALKING), self.line(0))
        self.keys_hold_and_resume(0)
        self.key(0, "##")
        self.assertTrue(phone.wait_state(None, timeout=10), phone.calls())
        self.assert_idle_soon(0)
        self.assertNotIn(b"SIP/2.0 481", phone.log())


class LinphoneAtEdgeProxyWithoutRoute(LinphoneAtEdgeProxy):
    record_route = False


class CancelAtEdgeProxy(SharedParties):
    """Phone 803 behind the proxy calls user 802 and gives up while it rings. The proxy answers
    the phone's CANCEL itself and sends one of its own, in the transaction of the INVITE it sent
    on: the switch knows it by the proxy's branch, and the 487 the phone gets is the switch's."""
    prepare = user_rows
    record_route = True

    def test_a_phone_behind_the_proxy_cancels_its_call_while_it_rings(self):
        proxy = start_kamailio(kamailio_config(self.record_route, self.sw.port))
        self.addCleanup(proxy.close)
        phone = PhoneAtProxy(proxy.port, b"803")
        self.addCleanup(phone.close)
        registered = phone.register()
        self.assertEqual(first_line(registered or b""), b"SIP/2.0 200 OK", proxy.log()[-3000:])
        sdp = b"v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 40000 RTP/AVP 8\r\n"
        phone.start(phone.request(b"INVITE", b"given-up@edge", b"802", 1, sdp))
        invite = self.b.take(b"INVITE ", new_call=True, timeout=10)
        self.assertIsNotNone(invite, proxy.log()[-3000:])
        self.b.respond(invite, b"180 Ringing")
        ringing = phone.take(b"SIP/2.0 180", b"given-up@edge", timeout=10)
        self.assertIsNotNone(ringing)
        phone.start(phone.request(b"CANCEL", b"given-up@edge", b"802", 1))
        cancel = self.b.take(b"CANCEL ", header(invite, b"Call-ID")[9:], timeout=10)
        self.assertIsNotNone(cancel, "802 is told")
        self.b.respond(cancel, b"200 OK")
        self.b.respond(invite, b"487 Request Terminated")
        terminated = phone.final(b"given-up@edge")
        self.assertEqual(first_line(terminated or b""), b"SIP/2.0 487 RequestTerminated", proxy.log()[-3000:])
        self.assertEqual(tag_of(header(terminated, b"To")), tag_of(header(ringing, b"To")), terminated)

        # Both are free: the phone's next call to 802 is answered, and ended.
        phone.start(phone.request(b"INVITE", b"next@edge", b"802", 1, sdp))
        invite = self.b.take(b"INVITE ", new_call=True, timeout=10)
        self.assertIsNotNone(invite)
        self.b.respond(invite, b"200 OK", sdp.replace(b"40000", b"41000"))
        ok = phone.final(b"next@edge")
        self.assertEqual(first_line(ok or b""), b"SIP/2.0 200 OK")
        phone.start(phone.request(b"BYE", b"next@edge", b"802", 2, to_tag=tag_of(header(ok, b"To"))))
        bye = self.b.take(b"BYE ", header(invite, b"Call-ID")[9:], timeout=10)
        self.assertIsNotNone(bye)
        self.b.respond(bye, b"200 OK")
        self.assertEqual(first_line(phone.final(b"next@edge", b"BYE") or b""), b"SIP/2.0 200 OK")


class CancelAtEdgeProxyWithoutRoute(CancelAtEdgeProxy):
    record_route = False


def forward(sock, port):
    """Sends on to port on 127.0.0.1 every datagram sock gets, until sock is closed."""
    sock.settimeout(0.05)
    while True:
        try:
            sock.sendto(sock.recv(65535), ("127.0.0.1", port))
        except socket.timeout:
            continue
        except OSError:
            return


class ForkingProxy(SharedParties):
    """User 802 of the switch is a Kamailio that forks to two phones registered there as 802,
    and both answer. The call is the first's; the second's dialog is acknowledged and ended by
    the switch, through the proxy where it recorded its route; 801's BYE ends the first."""
    prepare = user_rows
    parties = (("a", b"801"),)
    record_route = True

    def test_both_phones_a_call_was_forked_to_answer_and_the_second_is_told_to_hang_up(self):
        # As a registrar, it rings every phone registered for a number at once.
        proxy = start_kamailio(kamailio_config(self.record_route, digest=False))
        self.addCleanup(proxy.close)
        phones_802 = [PhoneAtProxy(proxy.port, b"802") for _ in range(2)]
        for phone in phones_802:
            self.addCleanup(phone.close)
            self.assertEqual(first_line(phone.register() or b""), b"SIP/2.0 200 OK", proxy.log()[-3000:])
        # 802 registers with the switch at the proxy.
        reg = Phone.__new__(Phone)
        reg.bind(self.sw, b"802")
        self.addCleanup(reg.close)
        reg.send(b"REGISTER sip:127.0.0.1 SIP/2.0\r\n" + reg.via(b"z9hG4bK-fork-reg") +
                 b"\r\nFrom: <sip:802@127.0.0.1>;tag=r\r\nTo: <sip:802@127.0.0.1>\r\nCall-ID: fork-reg\r\n"
                 b"CSeq: 1 REGISTER\r\nContact: <sip:802@127.0.0.1:%d>\r\nExpires: 3600\r\n"
                 b"Content-Length: 0\r\n\r\n" % proxy.port)
        self.assertEqual(first_line(reg.recv() or b""), b"SIP/2.0 200 OK")
        # The switch sends its requests for 802 where 802 registered from: that address hands
        # them to the proxy, as the proxy's own socket would take them.
        forwarding = threading.Thread(target=forward, args=(reg.sock, proxy.port), daemon=True)
        forwarding.start()
        self.addCleanup(forwarding.join)
        self.addCleanup(reg.close)   # ends the forwarding

        sdp = b"v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 40000 RTP/AVP 8\r\n"
        self.a.start(self.a.request(b"INVITE", b"forked@proxy", b"802", 1, sdp))
        invites = [phone.take(b"INVITE ", timeout=10) for phone in phones_802]
        self.assertNotIn(None, invites, proxy.log()[-3000:])
        first, second = phones_802
        first.respond(invites[0], b"200 OK", sdp.replace(b"40000", b"41000"), tag=b";tag=first")
        ok = self.a.final(b"forked@proxy")
        self.assertEqual(first_line(ok or b""), b"SIP/2.0 200 OK")
        self.assertIsNotNone(first.take(b"ACK ", timeout=10), proxy.log()[-3000:])
        second.respond(invites[1], b"200 OK", sdp.replace(b"40000", b"42000"), tag=b";tag=second")
        self.assertIsNotNone(second.take(b"ACK ", timeout=10), proxy.log()[-3000:])
        bye = second.take(b"BYE ", timeout=10)
        self.assertIsNotNone(bye, proxy.log()[-3000:])
        self.assertEqual(tag_of(header(bye, b"To")), b"second", bye)
        second.respond(bye, b"200 OK")

        self.assertTrue(first.none(b"BYE ", seconds=1.0), "the first talks on")
        self.a.start(self.a.request(b"BYE", b"forked@proxy", b"802", 2, to_tag=tag_of(header(ok, b"To"))))
        ended = first.take(b"BYE ", timeout=10)
        self.assertIsNotNone(ended, proxy.log()[-3000:])
        self.assertEqual(tag_of(header(ended, b"To")), b"first", ended)
        first.respond(ended, b"200 OK")
        self.assertEqual(first_line(self.a.final(b"forked@proxy", b"BYE") or b""), b"SIP/2.0 200 OK")


class ForkingProxyWithoutRoute(ForkingProxy):
    record_route = False


if __name__ == "__main__":
    main()
