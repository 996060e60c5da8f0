"""A phone that sends from another address than the one its Via and Contact name, as a phone
behind a NAT does, or one whose stack names the address of an interface it does not send from:
it registers with the board's switch, calls a radio line and is called by it, keys the radio's
floor, and hangs up and is hung up on. It hears every answer and every request at the address
it sends from; the address it names hears nothing."""
import re
import socket
import types

from call_parties import ResendingPhone, TAIL, first_line, header, tag_of
from gate import make_qvd_db
from harness import ETH0_ADDR, main, wait_for
from test_radio_calls import TALKING, TEL, RadioLines

NAMED_HOST = ETH0_ADDR.encode()   # an address of the namespace where the phone does not listen


def via_params(message):
    """The parameters of a message's Via after its sent-by, as a dict (b"" for one without a
    value)."""
    params = header(message, b"Via").split(b";")[1:]
    return dict((p.split(b"=", 1) + [b""])[:2] for p in params)


class PhoneElsewhere(ResendingPhone):
    """A strict UDP phone that sends from 127.0.0.1 while its Via (with rport) and Contact name
    another address and port, as PJSIP names its chosen interface. It keeps its transactions as
    ResendingPhone does. Whatever reaches the address it names is kept in trapped: that socket
    is only there to show the switch sent nothing to it."""

    def __init__(self, sw, number):
        self.bind(sw, number)
        self.trap = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.trap.bind((ETH0_ADDR, 0))
        self.named_port = self.trap.getsockname()[1]
        self.contact = b"sip:%s@%s:%d" % (number, NAMED_HOST, self.named_port)
        self.keep()

    def register(self, cseq=1):
        """A REGISTER of the Contact the phone names; its final answer."""
        callid = b"reg%s@elsewhere" % self.number
        self.start(b"REGISTER sip:127.0.0.1 SIP/2.0\r\n" + self.via(b"z9hG4bKreg%d" % cseq) +
                   b"\r\nMax-Forwards: 70\r\nFrom: <sip:%s@127.0.0.1>;tag=r\r\nTo: <sip:%s@127.0.0.1>\r\n"
                   b"Call-ID: %s\r\nCSeq: %d REGISTER\r\nContact: <%s>\r\nExpires: 3600\r\n"
                   % (self.number, self.number, callid, cseq, self.contact) + TAIL)
        return self.take(b"SIP/2.0 ", callid=callid, cseq_method=b"REGISTER", timeout=10)

    def via(self, branch=b"z9hG4bKp"):
        return b"Via: SIP/2.0/UDP %s:%d;rport;branch=%s" % (NAMED_HOST, self.named_port, branch)

    def request(self, method, callid, to, cseq, body=b"", extra=b"", content_type=b"application/sdp", to_tag=None,
                branch=None, from_tag=b"p"):
        """A request with the phone's Contact; from_tag is the phone's own tag in the dialog."""
        data = super().request(method, callid, to, cseq, body, b"Contact: <" + self.contact + b">\r\n" + extra,
                               content_type, to_tag, branch)
        return data.replace(b"@127.0.0.1>;tag=p\r\n", b"@127.0.0.1>;tag=" + from_tag + b"\r\n", 1)

    def answer(self, request, status, body=b"", tag=b";tag=q"):
        data = super().answer(request, status, body, tag)
        cseq = header(request, b"CSeq")
        return data.replace(cseq + b"\r\n", cseq + b"\r\nContact: <" + self.contact + b">\r\n", 1)

    def trapped(self):
        self.trap.setblocking(False)
        got = []
        while True:
            try:
                got.append(self.trap.recv(65535))
            except BlockingIOError:
                return got

    def close(self):
        super().close()
        self.trap.close()


class FloorByInfo:
    """The floor keys of a phone (self.phone, a ResendingPhone) in a call with a radio line, as
    dtmf-relay INFOs; a subclass says how each INFO's answer must look (assert_info_answered)."""

    def final(self, callid, method, timeout=10):
        got = self.phone.take(b"SIP/2.0 ", callid=callid, cseq_method=method, timeout=timeout)
        while got is not None and got.startswith(b"SIP/2.0 1"):
            got = self.phone.take(b"SIP/2.0 ", callid=callid, cseq_method=method, timeout=timeout)
        return got

    def keys_floor(self, line, callid, to, to_tag, first_cseq, from_tag=b"p"):
        """The phone's "*" and "#" as dtmf-relay INFOs through the switch key and release the
        line's PTT; each INFO is answered (assert_info_answered). Returns the next CSeq."""
        cseq = first_cseq
        for key, word in ((b"*", 1 << line), (b"#", 0)):
            info = self.phone.request(b"INFO", callid, to, cseq, b"Signal=%s\r\nDuration=160\r\n" % key,
                                      content_type=b"application/dtmf-relay", to_tag=to_tag, from_tag=from_tag)
            self.phone.start(info)
            self.assert_info_answered(info, self.final(callid, b"INFO"))
            self.assertTrue(wait_for(lambda: self.sim.ptt() == word, timeout=10), (key, self.sim.ptt()))
            cseq += 1
        return cseq


class PhoneBehindNat(FloorByInfo, RadioLines):
    """Both lines registered with the board's switch, their floor request and release "*" and
    "#" (no voice detection); phone 8003 sends from 127.0.0.1 and names the board's eth0
    address and another port."""
    ini = {"REQUEST_PRO": "*", "RELEASE_PRO": "#"}
    user_cors = [dict(make_qvd_db.user_cor_row(line), NET_COR_TYPE=0) for line in (0, 1)]
    PHONE = b"8003"

    def setUp(self):
        super().setUp()
        self.phone = PhoneElsewhere(types.SimpleNamespace(port=5060), self.PHONE)
        self.addCleanup(self.phone.close)
        self.media = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.media.bind(("127.0.0.1", 0))
        self.addCleanup(self.media.close)

    def sdp(self):
        return (b"v=0\r\no=- 3 3 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                b"m=audio %d RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n" % self.media.getsockname()[1])

    def assert_answered_at_source(self, answer, status, request_via):
        """An answer to the phone: the status wanted, the phone's Via with where it came from."""
        self.assertIsNotNone(answer, (status, self.phone.trapped()))
        self.assertEqual(first_line(answer), b"SIP/2.0 " + status, answer)
        params = via_params(answer)
        self.assertEqual((params.get(b"received"), params.get(b"rport"), params.get(b"branch")),
                         (b"127.0.0.1", b"%d" % self.phone.port, via_params(request_via).get(b"branch")), answer)

    def assert_info_answered(self, info, answer):
        self.assert_answered_at_source(answer, b"200 OK", info)


    def test_a_phone_that_names_another_address_calls_and_is_called_at_its_source(self):
        phone = self.phone
        registered = phone.register()
        self.assert_answered_at_source(registered, b"200 OK", phone.via(b"z9hG4bKreg1"))

        # The phone calls line 0, keys its floor and hangs up.
        invite = phone.request(b"INVITE", b"nat1", TEL[0].encode(), 1, self.sdp())
        phone.start(invite)
        ok = self.final(b"nat1", b"INVITE")
        self.assert_answered_at_source(ok, b"200 OK", invite)
        self.assertTrue(self.wait_line(0, status_line=TALKING, caller_id=self.PHONE), self.line(0))
        to_tag = tag_of(header(ok, b"To"))
        cseq = self.keys_floor(0, b"nat1", TEL[0].encode(), to_tag, 2)
        bye = phone.request(b"BYE", b"nat1", TEL[0].encode(), cseq, to_tag=to_tag)
        phone.start(bye)
        self.assert_answered_at_source(self.final(b"nat1", b"BYE"), b"200 OK", bye)
        self.assertTrue(self.line_freed(0), self.line(0))

        # Line 1's radio calls the phone: the switch's INVITE reaches the phone where it sent
        # from, addressed to the Contact it registered.
        self.off_hook(1)
        self.key(1, self.PHONE.decode())
        called = phone.take(b"INVITE ", timeout=20, new_call=True)
        self.assertIsNotNone(called, (phone.trapped(), self.line(1)))
        self.assertEqual(first_line(called), b"INVITE %s SIP/2.0" % phone.contact)
        callid = header(called, b"Call-ID")[len(b"Call-ID: "):]
        phone.respond(called, b"180 Ringing")
        phone.respond(called, b"200 OK", self.sdp())
        ack = phone.take(b"ACK ", callid=callid, timeout=10)
        self.assertIsNotNone(ack, phone.trapped())
        self.assertTrue(self.wait_line(1, status_line=TALKING), self.line(1))

        # In the dialog the switch's INVITE opened the phone's tag is the one of its answer, the
        # switch's the one of its INVITE.
        switch_number = re.search(rb"sip:([^@]+)@", header(called, b"From")).group(1)
        self.keys_floor(1, callid, switch_number, tag_of(header(called, b"From")), 2, from_tag=b"q")

        # The radio hangs up: the switch's BYE reaches the phone at its source, to its Contact.
        self.key(1, "##")
        bye = phone.take(b"BYE ", callid=callid, timeout=20)
        self.assertIsNotNone(bye, phone.trapped())
        self.assertEqual(first_line(bye), b"BYE %s SIP/2.0" % phone.contact)
        phone.respond(bye, b"200 OK")
        self.assertTrue(self.line_freed(1), self.line(1))
        self.assertEqual(phone.trapped(), [])


if __name__ == "__main__":
    main()
