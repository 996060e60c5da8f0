"""What the switch tells a phone that reaches it at the board's own address (not 127.0.0.1), as
standard phones use it: the addresses it writes (Contact, Via, request URIs), the bindings its
registrar answers with, and its answers to calls and requests that match nothing. The phone at
the board's address sends every request to the host of its request URI and every answer to the
Via it answers, so its ACK and BYE go wherever the switch's Contact says."""
import re

from call_parties import ResendingPhone, SharedParties, cseq_of, first_line, header, tag_of
from harness import ETH0_ADDR, gbk, main, wait_for

BOARD = ETH0_ADDR.encode()
SDP = (b"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
       b"m=audio %d RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n")
URI_HOST_PORT = re.compile(rb"sip:(?:[^@\s>]+@)?([^:;>\s]+):(\d+)")


def contact_uri(message):
    m = re.search(rb"<([^>]+)>", header(message, b"Contact"))
    return m.group(1) if m else None


class BoardPhone(ResendingPhone):
    """A phone on the network around the board: its socket on every address, registered with the
    switch through the board's address. It keeps its transactions as ResendingPhone does, but
    sends a request to the host and port of its request URI and an answer to its Via."""

    def __init__(self, sw, number):
        self.bind(sw, number, "0.0.0.0")
        self.contact = b"sip:%s@%s:%d" % (number, BOARD, self.port)
        self.switch_uri = b"sip:%%s@%s:%d" % (BOARD, sw.port)
        self.keep()
        self.registered = self.register()
        assert first_line(self.registered) == b"SIP/2.0 200 OK", self.registered

    def send(self, data):
        line = first_line(data)
        if line.startswith(b"SIP/2.0 "):
            m = re.search(rb"Via: SIP/2.0/UDP ([^:;\s]+):(\d+)", header(data, b"Via"))
        else:
            m = URI_HOST_PORT.search(line)
        self.sock.sendto(data, (m.group(1).decode(), int(m.group(2))))

    def via(self, branch=b"z9hG4bKp"):
        return b"Via: SIP/2.0/UDP %s:%d;branch=%s" % (BOARD, self.port, branch)

    def register(self, contact=True, cseq=1):
        """A REGISTER through the board's address (contact False: a query); its answer."""
        callid = b"reg%s" % self.number
        self.start(b"REGISTER sip:%s:%d SIP/2.0\r\n" % (BOARD, self.sw.port) +
                   self.via(b"z9hG4bKreg%d" % cseq) + b"\r\nFrom: <sip:%s@%s>;tag=r\r\nTo: <sip:%s@%s>\r\n"
                   % (self.number, BOARD, self.number, BOARD) + b"Call-ID: " + callid +
                   b"\r\nCSeq: %d REGISTER\r\n" % cseq +
                   (b"Contact: <" + self.contact + b">\r\nExpires: 3600\r\n" if contact else b"") +
                   b"Content-Length: 0\r\n\r\n")
        return self.take(b"SIP/2.0 ", callid=callid, cseq_method=b"REGISTER")

    def request(self, method, callid, to, cseq, body=b"", extra=b"", content_type=b"application/sdp",
                to_tag=None, branch=None, uri=None):
        """A request of this phone, with its Contact: to the switch's address for the number to,
        or to uri (a remote target)."""
        data = super().request(method, callid, to, cseq, body, b"Contact: <" + self.contact + b">\r\n" + extra,
                               content_type, to_tag, branch)
        line = first_line(data)
        return data.replace(line, b"%s %s SIP/2.0" % (method, uri or self.switch_uri % to), 1)

    def answer(self, request, status, body=b"", tag=b";tag=q"):
        data = super().answer(request, status, body, tag)
        cseq = header(request, b"CSeq")
        return data.replace(cseq + b"\r\n", cseq + b"\r\nContact: <" + self.contact + b">\r\n", 1)

    def hang_up_called(self, invite, cseq=1):
        """The BYE of this phone in the dialog the switch's INVITE opened: to the INVITE's Contact."""
        to_tag = tag_of(header(invite, b"From"))
        data = (b"BYE %s SIP/2.0\r\n" % contact_uri(invite) + self.via(b"z9hG4bKbye%s" % to_tag) + b"\r\n" +
                b"From:" + header(invite, b"To")[3:] + b";tag=q\r\nTo:" + header(invite, b"From")[5:] + b"\r\n" +
                header(invite, b"Call-ID") + b"\r\nCSeq: %d BYE\r\nContent-Length: 0\r\n\r\n" % cseq)
        self.start(data)
        return data

    def _ack(self, invite, response):
        """A 2xx is acknowledged at the Contact it names; a failure in the INVITE's transaction."""
        if first_line(response).startswith(b"SIP/2.0 2"):
            line = first_line(invite)
            invite = invite.replace(line, b"INVITE %s SIP/2.0" % contact_uri(response), 1)
        super()._ack(invite, response)


def invite_fields(message):
    """What a CANCEL or the ACK of a failure repeats of the INVITE, read from a message: its
    request URI, top Via, From, To without its tag and that tag, Call-ID and CSeq number."""
    to = header(message, b"To")[3:].strip()
    return dict(uri=first_line(message).split(b" ")[1], via=header(message, b"Via")[4:].strip(),
                from_=header(message, b"From")[5:].strip(), to=re.sub(rb";tag=[^;]*", b"", to), to_tag=tag_of(to),
                callid=header(message, b"Call-ID")[8:].strip(), cseq=cseq_of(message)[0])


class ReprintingPhone(BoardPhone):
    """A phone whose answers carry the switch's Via with the address it came from added and the
    From's display name quoted, as PJSIP writes the lines it echoes: an ACK or CANCEL built
    from such an answer differs from the INVITE it belongs to."""

    def answer(self, request, status, body=b"", tag=b";tag=q"):
        data = super().answer(request, status, body, tag)
        via, from_ = header(request, b"Via"), header(request, b"From")
        name = from_[6:].split(b" <", 1)[0]
        return (data.replace(via + b"\r\n", via + b";received=" + BOARD + b"\r\n", 1)
                .replace(from_ + b"\r\n", from_.replace(b"From: " + name, b'From: "' + name + b'"', 1) + b"\r\n", 1))


class BoardAddress(SharedParties):
    """Phone 9001 reaches the switch at the board's address; 8001 is a phone on 127.0.0.1."""
    debug = 1
    parties = (("far", b"9001", BoardPhone), ("near", b"8001"))
    calls = 0

    def setUp(self):
        super().setUp()
        self.addCleanup(self.assert_both_free)

    def callid(self):
        BoardAddress.calls += 1
        return b"call%d" % self.calls

    def status(self, number):
        """The last status the switch set for a user, from its log."""
        text = self.sw.board.read("tmp/log/softswitch.log")
        found = re.findall(re.escape(gbk("用户号码 = [%s]  状态为 [" % number)) + rb"(\w+)\]", text)
        return found[-1].decode() if found else None

    def assert_both_free(self):
        for number in ("9001", "8001"):
            self.assertTrue(wait_for(lambda: self.status(number) == "SOFT_ST_FREE", timeout=10),
                            (number, self.status(number)))

    def answered(self, phone, callid, method, timeout=5):
        got = phone.take(b"SIP/2.0 ", callid=callid, cseq_method=method, timeout=timeout)
        while got is not None and got.startswith(b"SIP/2.0 1"):
            got = phone.take(b"SIP/2.0 ", callid=callid, cseq_method=method, timeout=timeout)
        return got

    def far_calls_near(self, callid):
        """9001 calls 8001 through the board's address, 8001 answers: 9001's 200 (acknowledged at
        its Contact) and the INVITE 8001 got."""
        self.far.start(self.far.request(b"INVITE", callid, b"8001", 1, SDP % 4000))
        invite = self.near.take(b"INVITE ", timeout=5, new_call=True)
        self.assertIsNotNone(invite)
        self.near.respond(invite, b"200 OK", SDP % 4002)
        ok = self.answered(self.far, callid, b"INVITE")
        self.assertEqual(first_line(ok), b"SIP/2.0 200 OK", ok)
        self.assertIsNotNone(self.near.take(b"ACK ", header(invite, b"Call-ID")[9:], timeout=5),
                             "the switch acknowledges 8001's answer")
        return ok, invite

    def near_hears_bye(self, invite):
        """8001, called with invite, hears the call end."""
        bye = self.near.take(b"BYE ", header(invite, b"Call-ID")[9:], timeout=5)
        self.assertIsNotNone(bye, "8001 hears the call end")
        self.near.respond(bye, b"200 OK")

    def test_a_call_from_the_board_address_is_ended_by_its_ack_and_bye(self):
        callid = self.callid()
        ok, invite = self.far_calls_near(callid)
        # The switch names itself where 9001 reaches it, so its ACK and BYE come back there.
        self.assertEqual(header(ok, b"Contact"), b"Contact: <sip:8001@%s:%d>" % (BOARD, self.sw.port))
        bye = self.far.request(b"BYE", callid, b"8001", 2, to_tag=tag_of(header(ok, b"To")), uri=contact_uri(ok))
        self.far.start(bye)
        self.assertEqual(first_line(self.answered(self.far, callid, b"BYE")), b"SIP/2.0 200 OK")
        self.near_hears_bye(invite)

    def test_a_call_to_the_board_address_names_its_contact_and_is_ended_by_its_bye(self):
        callid = self.callid()
        self.near.start(self.near.request(b"INVITE", callid, b"9001", 1, SDP % 4004))
        invite = self.far.take(b"INVITE ", timeout=5, new_call=True)
        self.assertIsNotNone(invite)
        # Called at the Contact it registered, by a switch that shows the address it reaches.
        self.assertEqual(first_line(invite), b"INVITE %s SIP/2.0" % self.far.contact)
        self.assertTrue(header(invite, b"Via").startswith(b"Via: SIP/2.0/UDP %s:%d;" % (BOARD, self.sw.port)),
                        invite)
        self.assertEqual(URI_HOST_PORT.search(header(invite, b"Contact")).groups(),
                         (BOARD, b"%d" % self.sw.port))
        self.far.respond(invite, b"200 OK", SDP % 4006)
        self.assertEqual(first_line(self.answered(self.near, callid, b"INVITE")), b"SIP/2.0 200 OK")
        ack = self.far.take(b"ACK ", header(invite, b"Call-ID")[9:], timeout=5)
        self.assertEqual(first_line(ack), b"ACK %s SIP/2.0" % self.far.contact)
        self.far.hang_up_called(invite, 2)
        self.assertEqual(first_line(self.answered(self.far, header(invite, b"Call-ID")[9:], b"BYE")),
                         b"SIP/2.0 200 OK")
        bye = self.near.take(b"BYE ", callid, timeout=5)
        self.assertIsNotNone(bye)
        self.near.respond(bye, b"200 OK")

    def test_the_notify_after_a_refer_goes_to_the_phones_contact_and_carries_the_switchs(self):
        callid = self.callid()
        ok, invite = self.far_calls_near(callid)
        tag, target = tag_of(header(ok, b"To")), contact_uri(ok)
        # A transfer to a number nobody has fails: the NOTIFY says so, in the dialog.
        self.far.start(self.far.request(b"REFER", callid, b"8001", 2, to_tag=tag, uri=target,
                                        extra=b"Refer-To: <sip:8098@%s>\r\n" % BOARD))
        self.assertEqual(first_line(self.answered(self.far, callid, b"REFER")), b"SIP/2.0 202 Accepted")
        notify = self.far.take(b"NOTIFY ", callid=callid, timeout=5)
        self.assertIsNotNone(notify)
        self.assertEqual(first_line(notify), b"NOTIFY %s SIP/2.0" % self.far.contact)
        self.assertEqual(URI_HOST_PORT.search(header(notify, b"Contact")).groups(), (BOARD, b"%d" % self.sw.port))
        self.far.respond(notify, b"200 OK")
        self.far.start(self.far.request(b"BYE", callid, b"8001", 3, to_tag=tag, uri=target))
        self.assertEqual(first_line(self.answered(self.far, callid, b"BYE")), b"SIP/2.0 200 OK")
        self.near_hears_bye(invite)

    def test_a_long_contact_is_kept_whole(self):
        long_uri = b"sip:9002@" + b"a" * 430 + b".example:5070"
        phone = self.near
        callid = self.callid()
        phone.start(phone.request(b"REGISTER", callid, b"9002", 1, extra=b"Contact: <" + long_uri + b">\r\n"))
        got = self.answered(phone, callid, b"REGISTER")
        self.assertEqual(first_line(got), b"SIP/2.0 200 OK", got)
        self.assertTrue(header(got, b"Contact").startswith(b"Contact: <" + long_uri + b">;expires="), got)

    def test_every_register_answer_lists_the_binding_and_a_query_changes_none(self):
        want = b"Contact: <%s>;expires=" % self.far.contact
        refreshed = self.far.register(cseq=2)
        self.assertEqual(first_line(refreshed), b"SIP/2.0 200 OK")
        self.assertEqual(header(refreshed, b"Contact"), want + b"3600")
        queried = self.far.register(contact=False, cseq=3)
        self.assertEqual(first_line(queried), b"SIP/2.0 200 OK")
        self.assertTrue(header(queried, b"Contact").startswith(want), queried)
        self.assertIn(int(header(queried, b"Contact")[len(want):]), range(3590, 3601))
        # The query bound nothing new: 9001 is still called at its Contact.
        self.test_a_call_to_the_board_address_names_its_contact_and_is_ended_by_its_bye()

    def test_the_cancel_and_the_ack_of_a_failure_repeat_the_invite(self):
        phone = ReprintingPhone(self.sw, b"9002")
        self.addCleanup(phone.close)
        rows = [  # (what, the called phone rings first, the caller cancels, the called phone's final answer)
            ("cancelled after a 180 with a tag", True, True, b"487 Request Terminated"),
            ("busy after a 180", True, False, b"486 Busy Here"),
            ("declined at once", False, False, b"603 Decline"),
        ]
        for what, rings, cancels, status in rows:
            with self.subTest(what):
                callid = self.callid()
                self.near.start(self.near.request(b"INVITE", callid, b"9002", 1, SDP % 4010))
                invite = phone.take(b"INVITE ", timeout=5, new_call=True)
                self.assertIsNotNone(invite)
                sent = invite_fields(invite)
                leg = sent["callid"]
                self.assertEqual(sent["uri"], phone.contact)
                self.assertIsNone(sent["to_tag"])
                if rings:
                    phone.respond(invite, b"180 Ringing")
                    self.assertIsNotNone(self.near.take(b"SIP/2.0 180", callid=callid, timeout=5))
                if cancels:
                    self.near.start(self.near.request(b"CANCEL", callid, b"9002", 1))
                    cancel = phone.take(b"CANCEL ", callid=leg, timeout=5)
                    self.assertIsNotNone(cancel)
                    self.assertEqual(invite_fields(cancel), sent, cancel)
                    self.assertEqual(cseq_of(cancel), (sent["cseq"], b"CANCEL"))
                    phone.respond(cancel, b"200 OK")
                phone.respond(invite, status)
                final = phone.answer(invite, status)
                ack = phone.take(b"ACK ", callid=leg, timeout=5)
                self.assertIsNotNone(ack, phone.inbox)
                got = invite_fields(ack)
                self.assertEqual(cseq_of(ack), (sent["cseq"], b"ACK"))
                self.assertEqual({k: got[k] for k in ("uri", "via", "from_", "to", "callid", "cseq")},
                                 {k: sent[k] for k in ("uri", "via", "from_", "to", "callid", "cseq")}, ack)
                self.assertEqual(header(ack, b"To"), header(final, b"To"), "the ACK takes the failure's To")
                self.assertEqual(got["to_tag"], b"q")
                self.assertIsNotNone(self.answered(self.near, callid, b"INVITE"))

    def test_a_number_nobody_has_is_not_found_and_requests_that_match_nothing_get_481(self):
        callid = self.callid()
        self.near.start(self.near.request(b"INVITE", callid, b"8099", 1, SDP % 4008))
        self.assertEqual(first_line(self.answered(self.near, callid, b"INVITE")), b"SIP/2.0 404 Not Found")
        for method in (b"BYE", b"CANCEL"):
            with self.subTest(method=method):
                nobody = self.callid()
                self.near.start(self.near.request(method, nobody, b"8001", 1, to_tag=b"gone"))
                self.assertEqual(first_line(self.answered(self.near, nobody, method)),
                                 b"SIP/2.0 481 Call/Transaction Does Not Exsit")


if __name__ == "__main__":
    main()
