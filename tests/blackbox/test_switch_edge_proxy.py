"""The distribution's Kamailio as an edge proxy in front of the board's switch, as a site puts one
in front of its phones: stateful (tm), every request of a phone sent on to the switch, every
request of the switch to its request URI, record_route() on INVITE. A phone behind it registers,
calls radio line 0, keys the radio's floor, hears the radio take the floor, and hangs up; then
line 1's radio calls the phone, which keys the floor, and the radio hangs up. Every answer, ACK,
INFO and BYE crosses the proxy. The same again with a proxy that records no route."""
import re
import types

from call_parties import ResendingPhone, first_line, header, tag_of
from gate import make_qvd_db
from harness import main, start_kamailio
from test_line_proxy import kamailio_config
from test_radio_calls import TALKING, TEL, RadioLines
from test_switch_nat import FloorByInfo
from test_switch_proxy import headers

SWITCH_PORT = 5060   # the board's switch, where the lines register


class PhoneAtProxy(ResendingPhone):
    """A strict UDP phone whose outbound proxy is the edge proxy: everything it sends goes there.
    It keeps each dialog's route set (the Record-Route of the INVITE it answered, or the
    reversed one of the 2xx to its own) and puts it on its requests in the dialog; its answers
    carry every Via of the request, and its 2xx to an INVITE the request's Record-Route."""

    def __init__(self, proxy_port, number):
        self.bind(types.SimpleNamespace(port=proxy_port), number)
        self.contact = b"sip:%s@127.0.0.1:%d" % (number, self.port)
        self.routes = {}   # Call-ID line -> the dialog's Route lines
        self.keep()

    def register(self):
        callid = b"reg%s@edge" % self.number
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
            self.routes[header(request, b"Call-ID")] = [line.replace(b"Record-Route:", b"Route:", 1)
                                                        for line in headers(request, b"Record-Route")]
        return data.replace(cseq + b"\r\n", cseq + b"\r\n" + extra, 1)

    def send(self, data):
        # A request in a dialog (its To has a tag) carries the dialog's route set.
        line = first_line(data)
        if not line.startswith(b"SIP/2.0") and b";tag=" in header(data, b"To"):
            routes = self.routes.get(header(data, b"Call-ID"), [])
            data = data.replace(b"\r\n", b"\r\n" + b"".join(r + b"\r\n" for r in routes), 1)
        super().send(data)

    def _received(self, m):
        if first_line(m).startswith(b"SIP/2.0 2") and header(m, b"CSeq").endswith(b" INVITE"):
            self.routes[header(m, b"Call-ID")] = [line.replace(b"Record-Route:", b"Route:", 1)
                                                  for line in reversed(headers(m, b"Record-Route"))]
        super()._received(m)


class EdgeProxy(FloorByInfo, RadioLines):
    """Both lines registered with the board's switch, their floor request and release "*" and
    "#"; phone 8003 behind a record-routing Kamailio."""
    ini = {"REQUEST_PRO": "*", "RELEASE_PRO": "#"}
    user_cors = [dict(make_qvd_db.user_cor_row(line), NET_COR_TYPE=0) for line in (0, 1)]
    PHONE = b"8003"
    record_route = True

    def setUp(self):
        super().setUp()
        self.proxy = start_kamailio(kamailio_config(self.record_route, SWITCH_PORT))
        self.addCleanup(self.proxy.close)
        self.phone = PhoneAtProxy(self.proxy.port, self.PHONE)
        self.addCleanup(self.phone.close)

    def sdp(self):
        return (b"v=0\r\no=- 3 3 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                b"m=audio 40000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n")

    def assert_info_answered(self, info, answer):
        self.assertIsNotNone(answer, self.proxy.log()[-3000:])
        self.assertEqual(first_line(answer), b"SIP/2.0 200 OK", answer)

    def final_answer(self, callid, method):
        got = self.final(callid, method)
        self.assertIsNotNone(got, (method, self.proxy.log()[-3000:]))
        return got

    def test_a_phone_behind_the_proxy_calls_a_radio_and_is_called_by_one(self):
        phone = self.phone
        self.assertEqual(first_line(phone.register()), b"SIP/2.0 200 OK")

        # The phone calls line 0 and hangs up.
        phone.start(phone.request(b"INVITE", b"edge1", TEL[0].encode(), 1, self.sdp()))
        ok = self.final_answer(b"edge1", b"INVITE")
        self.assertEqual(first_line(ok), b"SIP/2.0 200 OK", ok)
        self.assertEqual(len(headers(ok, b"Record-Route")), 1 if self.record_route else 0, ok)
        self.assertTrue(self.wait_line(0, status_line=TALKING, caller_id=self.PHONE), self.line(0))
        to_tag = tag_of(header(ok, b"To"))
        cseq = self.keys_floor(0, b"edge1", TEL[0].encode(), to_tag, 2)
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
        self.assertTrue(self.line_freed(0), self.line(0))

        # Line 1's radio calls the phone; the radio hangs up.
        self.off_hook(1)
        self.key(1, self.PHONE.decode())
        called = phone.take(b"INVITE ", timeout=20)
        self.assertIsNotNone(called, (self.line(1), self.proxy.log()[-3000:]))
        self.assertEqual(first_line(called), b"INVITE %s SIP/2.0" % phone.contact)
        callid = header(called, b"Call-ID")[len(b"Call-ID: "):]
        phone.respond(called, b"180 Ringing")
        phone.respond(called, b"200 OK", self.sdp())
        ack = phone.take(b"ACK ", callid=callid, timeout=10)
        self.assertIsNotNone(ack, self.proxy.log()[-3000:])
        self.assertTrue(self.wait_line(1, status_line=TALKING), self.line(1))
        switch_number = re.search(rb"sip:([^@]+)@", header(called, b"From")).group(1)
        self.keys_floor(1, callid, switch_number, tag_of(header(called, b"From")), 2, from_tag=b"q")
        self.key(1, "##")
        bye = phone.take(b"BYE ", callid=callid, timeout=20)
        self.assertIsNotNone(bye, self.proxy.log()[-3000:])
        self.assertEqual(first_line(bye), b"BYE %s SIP/2.0" % phone.contact)
        phone.respond(bye, b"200 OK")
        self.assertTrue(self.line_freed(1), self.line(1))


class EdgeProxyWithoutRoute(EdgeProxy):
    record_route = False



if __name__ == "__main__":
    main()
