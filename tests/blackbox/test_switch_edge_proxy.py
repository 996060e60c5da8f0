"""The distribution's Kamailio as an edge proxy in front of the board's switch, as a site puts one
in front of its phones: stateful (tm), every request of a phone sent on to the switch, every
request of the switch to its request URI, record_route() on INVITE. A phone behind it registers,
calls radio line 0, keys the radio's floor and hangs up; then line 1's radio calls the phone,
which keys the floor, and the radio hangs up. Every answer, ACK and BYE crosses the proxy. The
same again with a proxy that records no route."""
import re
import types

from call_parties import ResendingPhone, first_line, header, tag_of
from gate import make_qvd_db
from harness import main, start_kamailio, wait_for
from test_radio_calls import TALKING, TEL, RadioLines
from test_switch_proxy import headers

SWITCH_PORT = 5060   # the board's switch, where the lines register


def kamailio_config(record_route):
    """An edge proxy: the phones' requests go to the switch, the switch's to their request URI;
    inside a dialog a record-routing proxy follows the Route headers only (an ACK without one
    is dropped, any other request gets 404), one that records none relays them as they come."""
    rr = 'if (is_method("INVITE")) {\n        record_route();\n    }' if record_route else ""
    no_route = ('if (is_method("ACK")) {\n            exit;\n        }\n'
                '        sl_send_reply("404", "Not here");\n        exit;') if record_route else ""
    return r"""#!KAMAILIO
debug=2
log_stderror=yes
children=1
auto_aliases=no
dns=no
rev_dns=no
udp_mtu=0

loadmodule "tm.so"
loadmodule "tmx.so"
loadmodule "textops.so"
loadmodule "siputils.so"
loadmodule "sl.so"
loadmodule "rr.so"
loadmodule "pv.so"
loadmodule "maxfwd.so"
loadmodule "xlog.so"

modparam("rr", "append_fromtag", 1)

request_route {
    xlog("L_INFO", "got $rm from $si:$sp cseq $cs ru $ru\n");
    if (!mf_process_maxfwd_header("10")) {
        sl_send_reply("483", "Too Many Hops");
        exit;
    }
    if (is_method("CANCEL")) {
        if (t_check_trans()) {
            t_relay();
        }
        exit;
    }
    if (!is_method("ACK")) {
        if (t_precheck_trans()) {
            t_check_trans();
            exit;
        }
        t_check_trans();
    }
    if (has_totag()) {
        if (loose_route()) {
            t_relay();
            exit;
        }
        NO_ROUTE
    }
    RECORD_ROUTE
    if ($sp != SWITCH_PORT) {
        $du = "sip:127.0.0.1:SWITCH_PORT";
    }
    if (!t_relay()) {
        sl_reply_error();
    }
}
""".replace("RECORD_ROUTE", rr).replace("NO_ROUTE", no_route).replace("SWITCH_PORT", str(SWITCH_PORT))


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


class EdgeProxy(RadioLines):
    """Both lines registered with the board's switch, their floor request and release "*" and
    "#"; phone 8003 behind a record-routing Kamailio."""
    ini = {"REQUEST_PRO": "*", "RELEASE_PRO": "#"}
    user_cors = [dict(make_qvd_db.user_cor_row(line), NET_COR_TYPE=0) for line in (0, 1)]
    PHONE = b"8003"
    record_route = True

    def setUp(self):
        super().setUp()
        self.proxy = start_kamailio(kamailio_config(self.record_route))
        self.addCleanup(self.proxy.close)
        self.phone = PhoneAtProxy(self.proxy.port, self.PHONE)
        self.addCleanup(self.phone.close)

    def sdp(self):
        return (b"v=0\r\no=- 3 3 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                b"m=audio 40000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n")

    def final(self, callid, method):
        got = self.phone.final(callid, method, timeout=10)
        self.assertIsNotNone(got, (method, self.proxy.log()[-3000:]))
        return got

    def keys_floor(self, line, callid, to, to_tag, first_cseq, from_tag=b"p"):
        """The phone's "*" and "#" as dtmf-relay INFOs through the proxy key and release the
        line's PTT. Returns the next CSeq."""
        cseq = first_cseq
        for key, word in ((b"*", 1 << line), (b"#", 0)):
            info = self.phone.request(b"INFO", callid, to, cseq, b"Signal=%s\r\nDuration=160\r\n" % key,
                                      content_type=b"application/dtmf-relay", to_tag=to_tag, from_tag=from_tag)
            self.phone.start(info)
            self.assertEqual(first_line(self.final(callid, b"INFO")), b"SIP/2.0 200 OK")
            self.assertTrue(wait_for(lambda: self.sim.ptt() == word, timeout=10), (key, self.sim.ptt()))
            cseq += 1
        return cseq

    def test_a_phone_behind_the_proxy_calls_a_radio_and_is_called_by_one(self):
        phone = self.phone
        self.assertEqual(first_line(phone.register()), b"SIP/2.0 200 OK")

        # The phone calls line 0 and hangs up.
        phone.start(phone.request(b"INVITE", b"edge1", TEL[0].encode(), 1, self.sdp()))
        ok = self.final(b"edge1", b"INVITE")
        self.assertEqual(first_line(ok), b"SIP/2.0 200 OK", ok)
        self.assertEqual(len(headers(ok, b"Record-Route")), 1 if self.record_route else 0, ok)
        self.assertTrue(self.wait_line(0, status_line=TALKING, caller_id=self.PHONE), self.line(0))
        to_tag = tag_of(header(ok, b"To"))
        cseq = self.keys_floor(0, b"edge1", TEL[0].encode(), to_tag, 2)
        phone.start(phone.request(b"BYE", b"edge1", TEL[0].encode(), cseq, to_tag=to_tag))
        self.assertEqual(first_line(self.final(b"edge1", b"BYE")), b"SIP/2.0 200 OK")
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
