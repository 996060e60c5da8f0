"""Invalid messages against the running switch, written after the invalid messages of RFC 4475
(its sections 3.1.2 and 3.3): requests whose request line, header fields or body break RFC 3261,
REGISTERs that would move or remove a binding, and responses to a call's INVITE. Each request is
sent as a phone sends it over UDP, again until answered, and must get the answer RFC 3261 and RFC
4475 give it, with a reason phrase that names the fault, or none where they drop it; none reaches
the callee, changes a registration, or is taken for a response. After them, a valid call still
goes through."""
import time

from call_parties import SharedParties, branch_of, first_line, header, sdp_of
from harness import main
from test_calls import user_rows

CRLF = b"\r\n"
# Every invalid INVITE offers port 4000; the valid call after them offers 4990, so the callee can
# tell which call an INVITE of the switch places.
SDP = b"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 8\r\n"
VALID_SDP = SDP.replace(b"4000", b"4990")
ANSWER_SDP = b"v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 5000 RTP/AVP 8\r\n"
DROPPED = None


def final_answer(phone, branch, timeout):
    """The final answer kept by phone to its request of that branch, taken out; None in time."""
    end = time.time() + timeout
    with phone.cond:
        while True:
            for i, m in enumerate(phone.inbox):
                line = first_line(m)
                if line.startswith(b"SIP/2.0 ") and not line.startswith(b"SIP/2.0 1") and branch_of(m) == branch:
                    return phone.inbox.pop(i)
            if time.time() >= end:
                return None
            phone.cond.wait(end - time.time())


class Request:
    """A request as lines: the start line, header lines by name (in order), and a body whose
    Content-Length is counted unless a case writes its own."""

    def __init__(self, start, headers, body=b""):
        self.start, self.headers, self.body = start, list(headers), body

    def put(self, name, value):
        """The line of that name replaced (value None: removed); added at the end when missing."""
        lines = [(n, v) for n, v in self.headers if n != name or value is not None]
        if value is not None and all(n != name for n, _ in lines):
            lines.append((name, value))
        self.headers = [(n, value if n == name and value is not None else v) for n, v in lines]
        return self

    def add(self, line):
        self.headers.append((None, line))
        return self

    def datagram(self):
        out = [self.start]
        for name, value in self.headers:
            out.append(value if name is None else name + b": " + value)
        if not any(n in (b"Content-Length",) for n, _ in self.headers):
            out.append(b"Content-Length: %d" % len(self.body))
        return CRLF.join(out) + CRLF + CRLF + self.body


class InvalidMessages(SharedParties):
    settings = "db name = users.db\n"
    prepare = user_rows
    parties = (("caller", b"801"), ("callee", b"802"))
    serial = 0

    def ids(self):
        """A Call-ID and a branch no other request of the test has."""
        InvalidMessages.serial += 1
        return b"bad-%d@invalid" % self.serial, b"z9hG4bKbad%d" % self.serial

    def invite(self, callid, branch, method=b"INVITE", uri=None):
        """A valid INVITE from 801 to 802 (or another method, with no body), for a case to break."""
        c = self.caller
        at = b"127.0.0.1:%d" % c.port
        uri = uri or b"sip:802@127.0.0.1:%d" % self.sw.port
        headers = [(b"Via", b"SIP/2.0/UDP %s;branch=%s" % (at, branch)), (b"Max-Forwards", b"70"),
                   (b"From", b"\"Desk 1\" <sip:801@127.0.0.1>;tag=%s" % branch[7:]),
                   (b"To", b"<sip:802@127.0.0.1>"), (b"Call-ID", callid), (b"CSeq", b"1 " + method),
                   (b"Contact", b"<sip:801@%s>" % at)]
        if method == b"INVITE":
            return Request(method + b" " + uri + b" SIP/2.0", headers + [(b"Content-Type", b"application/sdp")], SDP)
        return Request(method + b" " + uri + b" SIP/2.0", headers)

    def register(self, callid, branch):
        """A valid REGISTER that would bind 802 at the caller's socket, for a case to break."""
        at = b"127.0.0.1:%d" % self.caller.port
        return Request(b"REGISTER sip:127.0.0.1:%d SIP/2.0" % self.sw.port,
                       [(b"Via", b"SIP/2.0/UDP %s;branch=%s" % (at, branch)), (b"Max-Forwards", b"70"),
                        (b"From", b"<sip:802@127.0.0.1>;tag=%s" % branch[7:]), (b"To", b"<sip:802@127.0.0.1>"),
                        (b"Call-ID", callid), (b"CSeq", b"1 REGISTER"), (b"Contact", b"<sip:802@%s>" % at),
                        (b"Expires", b"3600")])

    def cases(self):
        """(what, the message from its Call-ID and branch, the status line wanted or DROPPED, the
        header line the answer must carry)."""
        sw = b"127.0.0.1:%d" % self.sw.port

        def start(line):
            return lambda r: setattr(r, "start", line) or r

        return [
            # The request line (RFC 4475 3.1.2.7 to 3.1.2.11, 3.1.2.16).
            ("URI in angle brackets", lambda c, b: start(b"INVITE <sip:802@%s> SIP/2.0" % sw)(self.invite(c, b)),
             b"400 Bad Request-URI"),
            ("blank inside the URI", lambda c, b: start(b"INVITE sip:802@%s; user=phone SIP/2.0" % sw)(self.invite(c, b)),
             b"400 Malformed Request-Line"),
            ("two blanks between the parts", lambda c, b: start(b"INVITE  sip:802@%s  SIP/2.0" % sw)(self.invite(c, b)),
             b"400 Malformed Request-Line"),
            ("blanks after the version", lambda c, b: start(b"INVITE sip:802@%s SIP/2.0  " % sw)(self.invite(c, b)),
             b"400 Malformed Request-Line"),
            ("headers in the URI", lambda c, b: start(b"INVITE sip:802@%s?Priority=urgent SIP/2.0" % sw)(self.invite(c, b)),
             b"400 Bad Request-URI"),
            ("SIP/7.0", lambda c, b: start(b"INVITE sip:802@%s SIP/7.0" % sw)(self.invite(c, b)),
             b"505 SIP Version not supported"),
            ("a scheme nobody knows", lambda c, b: start(b"INVITE nobody:802 SIP/2.0")(self.invite(c, b)),
             b"416 Unsupported URI Scheme"),
            # Header fields every request carries (3.3.2, 3.3.9, 3.3.10, 3.1.2.4, 3.1.2.17, 3.1.2.18).
            ("no Call-ID", lambda c, b: self.invite(c, b).put(b"Call-ID", None), b"400 Missing Call-ID"),
            ("an empty Call-ID", lambda c, b: self.invite(c, b).put(b"Call-ID", b""), b"400 Empty Call-ID"),
            ("no From", lambda c, b: self.invite(c, b).put(b"From", None), b"400 Missing From"),
            ("no To", lambda c, b: self.invite(c, b).put(b"To", None), b"400 Missing To"),
            ("two Call-IDs", lambda c, b: self.invite(c, b).add(b"i: other-" + c), b"400 Multiple Call-ID"),
            ("two Tos", lambda c, b: self.invite(c, b).add(b"To: <sip:803@127.0.0.1>"), b"400 Multiple To"),
            ("two CSeqs", lambda c, b: self.invite(c, b).add(b"CSeq: 2 INVITE"), b"400 Multiple CSeq"),
            ("two Content-Lengths", lambda c, b: self.invite(c, b).put(b"Content-Length", b"%d" % len(SDP))
             .add(b"l: %d" % (len(SDP) - 10)), b"400 Multiple Content-Length"),
            ("a CSeq number past 2^31", lambda c, b: self.invite(c, b).put(b"CSeq", b"36893488147419103232 INVITE"),
             b"400 Bad CSeq"),
            ("OPTIONS with an INVITE's CSeq", lambda c, b: self.invite(c, b, b"OPTIONS").put(b"CSeq", b"1 INVITE"),
             b"400 CSeq Method Mismatch"),
            ("an unknown method with another CSeq", lambda c, b: self.invite(c, b, b"NEWMETHOD").put(b"CSeq", b"1 INVITE"),
             b"501 Not Implemented"),
            ("a Max-Forwards that is no number", lambda c, b: self.invite(c, b).put(b"Max-Forwards", b"seventy"),
             b"400 Bad Max-Forwards"),
            ("no hops left", lambda c, b: self.invite(c, b).put(b"Max-Forwards", b"0"), b"483 TooManyHops"),
            # The body and its length over UDP (3.1.2.2, 3.1.2.3, 3.3.7, 3.3.16).
            ("a Content-Length past the datagram", lambda c, b: self.invite(c, b).put(b"Content-Length", b"%d" % (len(SDP) + 60)),
             b"400 Content-Length Larger Than Body"),
            ("a negative Content-Length", lambda c, b: self.invite(c, b).put(b"Content-Length", b"-%d" % len(SDP)),
             b"400 Bad Content-Length"),
            ("a body of an unknown type", lambda c, b: self.invite(c, b).put(b"Content-Type", b"application/x-private-media"),
             (b"415 Unsupported Media Type", b"Accept: application/sdp")),
            ("a body without its type", lambda c, b: self.invite(c, b).put(b"Content-Type", None),
             b"400 Missing Content-Type"),
            ("accepting no session description", lambda c, b: self.invite(c, b).add(b"Accept: text/nobody-knows-this"),
             b"406 Not Acceptable"),
            ("requiring an extension", lambda c, b: self.invite(c, b).add(b"Require: nothing-supported"),
             b"420 BadExtension"),
            # Values (3.1.2.1, 3.1.2.6, 3.1.2.14, 3.1.2.15).
            ("extra separators in the Via", lambda c, b: self.invite(c, b).put(b"Via", b"SIP/2.0/UDP 127.0.0.1:%d;branch=%s;;,;,,"
                                                                              % (self.caller.port, b)),
             b"400 Empty Header Parameter"),
            ("extra separators in the From", lambda c, b: self.invite(c, b).put(b"From", b"<sip:801@127.0.0.1>;;tag=x"),
             b"400 Empty Header Parameter"),
            ("extra separators in the Contact", lambda c, b: self.invite(c, b).put(b"Contact", b"\"Desk\" <sip:801@127.0.0.1>;;;;"),
             b"400 Empty Header Parameter"),
            ("an unterminated display name", lambda c, b: self.invite(c, b).put(b"To", b"\"Front desk <sip:802@127.0.0.1>"),
             b"400 Unterminated Quoted String"),
            ("blanks inside the angle brackets", lambda c, b: self.invite(c, b).put(b"To", b"< sip:802@127.0.0.1 >"),
             b"400 Blank in URI"),
            ("a display name of other than tokens", lambda c, b: self.invite(c, b).put(b"From", b"Desk, North <sip:801@127.0.0.1>;tag=n"),
             b"400 Bad Display Name"),
            # Requests that cannot be answered: dropped.
            ("no Via", lambda c, b: self.invite(c, b).put(b"Via", None), DROPPED),
            ("a Via that names no transport", lambda c, b: self.invite(c, b).put(b"Via", b"somewhere;branch=" + b), DROPPED),
            # REGISTERs for 802 from the caller's socket: none may bind or remove it.
            ("REGISTER SIP/3.0", lambda c, b: start(b"REGISTER sip:%s SIP/3.0" % sw)(self.register(c, b)),
             b"505 SIP Version not supported"),
            ("REGISTER with two Call-IDs", lambda c, b: self.register(c, b).add(b"Call-ID: again-" + c),
             b"400 Multiple Call-ID"),
            ("REGISTER with an INVITE's CSeq", lambda c, b: self.register(c, b).put(b"CSeq", b"1 INVITE"),
             b"400 CSeq Method Mismatch"),
            ("REGISTER with a CSeq past 2^31", lambda c, b: self.register(c, b).put(b"CSeq", b"4294967296 REGISTER"),
             b"400 Bad CSeq"),
            ("REGISTER with URI headers out of brackets",
             lambda c, b: self.register(c, b).put(b"Contact", b"sip:802@127.0.0.1:%d?Route=%%3Csip:x%%3E" % self.caller.port),
             b"400 URI Headers Outside Angle Brackets"),
            ("REGISTER with an empty Contact value",
             lambda c, b: self.register(c, b).put(b"Contact", b"<sip:802@127.0.0.1:%d>,,*" % self.caller.port),
             b"400 Empty Header Value"),
            ("REGISTER with an unterminated quote",
             lambda c, b: self.register(c, b).put(b"Contact", b"\"Desk <sip:802@127.0.0.1:%d>" % self.caller.port),
             b"400 Unterminated Quoted String"),
            ("REGISTER removing 802 with a Content-Length past the datagram",
             lambda c, b: self.register(c, b).put(b"Expires", b"0").put(b"Content-Length", b"20"),
             b"400 Content-Length Larger Than Body"),
            ("REGISTER removing 802 without a To", lambda c, b: self.register(c, b).put(b"Expires", b"0").put(b"To", None),
             b"400 Missing To"),
            ("REGISTER without a Via", lambda c, b: self.register(c, b).put(b"Via", None), DROPPED),
            # An ACK is never answered: one that breaks the grammar is dropped.
            ("ACK with two Call-IDs", lambda c, b: self.invite(c, b, b"ACK").add(b"Call-ID: ack-" + c), DROPPED),
        ]

    def answered_now(self):
        """An OPTIONS of the caller, answered: the switch has read everything the caller sent before."""
        callid, branch = self.ids()
        self.caller.start(self.invite(callid, branch, b"OPTIONS").datagram())
        got = final_answer(self.caller, branch, 10)
        self.assertIsNotNone(got, "the switch answers a valid OPTIONS")
        self.assertEqual(first_line(got), b"SIP/2.0 200 OK")

    def bindings_of_802(self):
        """The Contact lines the registrar holds for 802, asked by 802 itself."""
        callid, branch = self.ids()
        at = b"127.0.0.1:%d" % self.callee.port
        self.callee.start(b"REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + at + b";branch=" + branch +
                          b"\r\nFrom: <sip:802@127.0.0.1>;tag=q\r\nTo: <sip:802@127.0.0.1>\r\nCall-ID: " + callid +
                          b"\r\nCSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n")
        got = final_answer(self.callee, branch, 10)
        self.assertIsNotNone(got)
        self.assertEqual(first_line(got), b"SIP/2.0 200 OK", got)
        return [line for line in got.split(CRLF) if line.startswith(b"Contact:")]

    def test_invalid_requests_are_refused_or_dropped_and_reach_no_one(self):
        before = self.bindings_of_802()
        self.assertEqual(len(before), 1, before)
        self.assertIn(b"<sip:802@127.0.0.1:%d>" % self.callee.port, before[0])
        for what, build, want in self.cases():
            with self.subTest(what):
                callid, branch = self.ids()
                self.caller.start(build(callid, branch).datagram())
                if want is DROPPED:
                    self.answered_now()
                    self.assertIsNone(final_answer(self.caller, branch, 0), "no answer to a dropped request")
                    continue
                status, line = want if isinstance(want, tuple) else (want, None)
                got = final_answer(self.caller, branch, 10)
                self.assertIsNotNone(got, "an answer comes")
                self.assertEqual(first_line(got), b"SIP/2.0 " + status, got)
                if line is not None:
                    self.assertIn(CRLF + line + CRLF, got)
        # No binding moved, went or came, and the callee heard of none of them: the first INVITE
        # it gets is the valid call's.
        self.assertEqual(self.bindings_of_802()[0].split(b";expires=")[0], before[0].split(b";expires=")[0])
        callid, branch = self.ids()
        self.caller.start(self.invite(callid, branch).datagram().replace(SDP, VALID_SDP))
        invite = self.callee.take(b"INVITE ", timeout=10)
        self.assertIsNotNone(invite, "the valid call reaches the callee")
        self.assertIn(b"m=audio 4990 ", invite, "the first INVITE the callee got is the valid call's")
        self.callee.respond(invite, b"486 Busy Here")
        got = final_answer(self.caller, branch, 10)
        self.assertIsNotNone(got)
        self.assertEqual(first_line(got)[:11], b"SIP/2.0 486")

    def test_invalid_responses_are_dropped(self):
        """Answers of the callee to a call's INVITE that break the grammar (RFC 4475 3.1.2.5,
        3.1.2.19, 3.3.11, RFC 3261 8.1.3.3) are dropped: none connects the call; the valid
        refusal after them ends it."""
        callid, branch = self.ids()
        # An offer of its own, so that a late copy of the last test's INVITE is not taken for it.
        offer = SDP.replace(b"4000", b"4991")
        self.caller.start(self.invite(callid, branch).datagram().replace(SDP, offer))
        invite = None
        while invite is None or b"m=audio 4991 " not in invite:
            invite = self.callee.take(b"INVITE ", timeout=10)
            self.assertIsNotNone(invite)
        self.callee.respond(invite, b"180 Ringing")
        ok = self.callee.answer(invite, b"200 OK", ANSWER_SDP)
        head, body = ok.split(CRLF + CRLF, 1)
        lines = head.split(CRLF)

        def with_lines(*changes, start=None, length=None):
            out = [start or lines[0]]
            for line in lines[1:]:
                name = line.split(b":", 1)[0]
                if name == b"Content-Length":
                    continue
                out.append(line)
            out += list(changes)
            out.append(b"Content-Length: %d" % (len(body) if length is None else length))
            return CRLF.join(out) + CRLF + CRLF + body

        responses = [
            ("a status code of ten digits", with_lines(start=b"SIP/2.0 4294967301 Better Not Break The Receiver")),
            ("SIP/3.0", with_lines(start=b"SIP/3.0 200 OK")),
            ("a second Via", with_lines(b"Via: SIP/2.0/UDP 255.255.255.255;branch=z9hG4bKbcast")),
            ("a CSeq number past 2^31", with_lines(b"CSeq: 36893488147419103232 INVITE").replace(
                header(invite, b"CSeq") + CRLF, b"", 1)),
            ("two Call-IDs", with_lines(b"Call-ID: other-" + callid)),
            ("a Content-Length past the datagram", with_lines(length=len(body) + 40)),
            ("no From", with_lines().replace(header(invite, b"From") + CRLF, b"", 1)),
            ("an unterminated quote", with_lines().replace(header(ok, b"To"), b"To: \"Desk <sip:802@127.0.0.1>;tag=q", 1)),
        ]
        for _, data in responses:
            self.callee.send(data)
        self.callee.respond(invite, b"486 Busy Here")
        got = final_answer(self.caller, branch, 10)
        self.assertIsNotNone(got)
        self.assertEqual(first_line(got)[:11], b"SIP/2.0 486", "no dropped 200 connected the call")
        # The switch acknowledged the refusal in the INVITE's transaction, and never a 2xx. The
        # last test's call may still have its ACK on the way: only this call's are looked at.
        leg = header(invite, b"Call-ID")
        ack = self.callee.take(b"ACK ", callid=leg[len(b"Call-ID: "):], timeout=10)
        self.assertIsNotNone(ack)
        self.assertEqual(branch_of(ack), branch_of(invite), ack)
        with self.callee.cond:
            acks = [m for m in self.callee.inbox if first_line(m).startswith(b"ACK ") and header(m, b"Call-ID") == leg]
        self.assertEqual([branch_of(m) for m in acks], [branch_of(invite)] * len(acks))


if __name__ == "__main__":
    main()
