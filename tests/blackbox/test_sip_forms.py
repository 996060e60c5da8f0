"""SIP in the forms RFC 3261 allows, against the running switch: compact and odd-cased names,
folded lines, tabs, escaped URIs, quoted strings with escaped quotes, long values, unknown
headers. Each request is sent as a phone sends it over UDP, again and again until answered,
and its answer is checked once it comes."""
import re
import socket
import sqlite3
import time
import types
import unittest

from call_parties import ResendingPhone, Switch, first_line, header
from harness import main
from test_radio_calls import TALKING, RadioLines

T1 = 0.5
CRLF = b"\r\n"
USERS = ("801", "802", "803", "814", "815", "816", "817")


def user_rows(board):
    con = sqlite3.connect(board.path("users.db"))
    con.execute("create table softswitch (tel text, status int)")
    con.executemany("insert into softswitch values (?, 0)", [(u,) for u in USERS])
    con.commit()
    con.close()


def message(*lines, body=b""):
    """A request of these lines (start line first), the empty line, then the body."""
    return CRLF.join(lines) + CRLF + CRLF + body


def value_of(answer, name):
    """The value of a header line of an answer the switch wrote (long names, one line each)."""
    line = header(answer, name)
    return line.split(b":", 1)[1].strip() if line else None


class Party:
    """A UDP party on 127.0.0.1 that sends a request again from T1 on, doubling, until the final
    answer of its Call-ID comes (an INVITE: until any answer, then waits for the final one), and
    acknowledges a final answer to its INVITE."""

    def __init__(self, sw):
        self.sw = sw
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.at = b"127.0.0.1:%d" % self.port

    def close(self):
        self.sock.close()

    def _answer(self, callid, until):
        self.sock.settimeout(max(0.01, until - time.time()))
        try:
            got = self.sock.recv(65535)
        except socket.timeout:
            return None
        if not got.startswith(b"SIP/2.0 ") or b"\r\nCall-ID: " + callid + b"\r\n" not in got:
            return None
        return got

    def start(self, datagram):
        """Sends a request; final() sends it again as long as it is not answered."""
        self.pending, self.interval, self.due = datagram, T1, time.time() + T1
        self.sock.sendto(datagram, ("127.0.0.1", self.sw.port))

    def final(self, callid, timeout=8.0):
        """The final answer to the request started, or None."""
        invite = self.pending.startswith(b"INVITE ")
        end, answered = time.time() + timeout, False
        while time.time() < end:
            got = self._answer(callid, min(self.due, end) if not answered else end)
            if got is None:
                if not answered and time.time() >= self.due:
                    self.sock.sendto(self.pending, ("127.0.0.1", self.sw.port))
                    self.interval = self.interval * 2 if invite else min(self.interval * 2, 4.0)
                    self.due = time.time() + self.interval
                continue
            if got.startswith(b"SIP/2.0 1"):
                answered = answered or invite
                continue
            return got
        return None

    def ask(self, datagram, callid, timeout=8.0):
        """Sends datagram until its final answer comes; that answer, or None."""
        self.start(datagram)
        return self.final(callid, timeout)

    def ack(self, invite, final):
        """The ACK of a failure to invite, in its transaction."""
        lines = invite.split(b"\r\n\r\n", 1)[0].split(CRLF)
        via = [line for line in lines if line.lower().startswith((b"via", b"v:", b"v "))][0]
        self.sock.sendto(message(b"ACK " + lines[0].split(b" ")[1] + b" SIP/2.0", via, header(final, b"From"),
                                 header(final, b"To"), header(final, b"Call-ID"),
                                 b"CSeq: %s ACK" % value_of(final, b"CSeq").split()[0], b"Content-Length: 0"),
                         ("127.0.0.1", self.sw.port))


def register(party, number, lines, branch):
    """REGISTER number from party with the lines given (From and To added unless given); its
    answer, or None."""
    callid = b"reg-%s-%s@forms" % (number, branch)
    base = [b"Via: SIP/2.0/UDP " + party.at + b";branch=z9hG4bK" + branch, b"Call-ID: " + callid]
    if not any(l.lower().startswith((b"f:", b"from")) for l in lines):
        base += [b"From: <sip:%s@127.0.0.1>;tag=r%s" % (number, branch), b"To: <sip:%s@127.0.0.1>" % number]
    return party.ask(message(b"REGISTER sip:127.0.0.1 SIP/2.0", *(base + lines)), callid)


class SipForms(unittest.TestCase):
    """One switch; phones 801 to 817 may register. The asking party is 801 at its own port."""

    @classmethod
    def setUpClass(cls):
        cls.sw = Switch("db name = users.db\n", prepare=user_rows)
        cls.party = Party(cls.sw)

    @classmethod
    def tearDownClass(cls):
        cls.party.close()
        assert cls.sw.close() == 0

    def via(self, branch):
        return b"Via: SIP/2.0/UDP " + self.party.at + b";branch=z9hG4bK" + branch

    def echoed(self, answer, name, want):
        """The answer's line name has the value want."""
        self.assertEqual(value_of(answer, name), want, answer)

    def test_valid_forms_are_answered_with_their_lines_echoed(self):
        sw = b"127.0.0.1:%d" % self.sw.port
        long_name = b'"' + b"Console " * 30 + b'"'
        long_callid = b"c" * 330 + b"@host"
        # (what, request lines after the start line, the echo wanted: name -> value)
        cases = [
            ("compact names", [b"v: SIP/2.0/UDP %s;branch=z9hG4bKc1" % self.party.at, b"f: <sip:801@x>;tag=a1",
                               b"t: <sip:800@x>", b"i: forms-1", b"CSeq: 1 OPTIONS", b"l: 0"],
             {b"From": b"<sip:801@x>;tag=a1", b"CSeq": b"1 OPTIONS"}),
            ("names in any case, blanks before the colon, no blank after it",
             [b"VIA : SIP/2.0/UDP %s;branch=z9hG4bKc2" % self.party.at, b"from:<sip:801@x>;tag=a2",
              b"tO  : <sip:800@x>", b"call-id:forms-2", b"CSeq:2  OPTIONS", b"MAX-FORWARDS: 70"],
             {b"From": b"<sip:801@x>;tag=a2", b"CSeq": b"2 OPTIONS"}),
            ("tabs as blanks", [self.via(b"c3"), b"From:\t<sip:801@x>\t;tag=a3", b"To: <sip:800@x>",
                                b"Call-ID: forms-3", b"CSeq: 3\tOPTIONS"],
             {b"From": b"<sip:801@x> ;tag=a3", b"CSeq": b"3 OPTIONS"}),
            ("Via folded before its branch",
             [b"Via: SIP/2.0/UDP " + self.party.at, b"  ;branch=z9hG4bKc4", b"From: <sip:801@x>;tag=a4",
              b"To: <sip:800@x>", b"Call-ID: forms-4", b"CSeq: 4 OPTIONS"],
             {b"From": b"<sip:801@x>;tag=a4"}),
            ("From folded before its tag, and a value that begins on the next line",
             [self.via(b"c5"), b"From: <sip:801@x>", b"\t;tag=a5", b"To:", b"   <sip:800@x>", b"Call-ID: forms-5",
              b"CSeq: 5", b" OPTIONS"],
             {b"From": b"<sip:801@x> ;tag=a5", b"CSeq": b"5 OPTIONS"}),
            ("quoted display names with escaped quotes and commas",
             [self.via(b"c6"), b'From: "Desk \\"North\\", 2" <sip:801@x>;tag=a6',
              b'To: "tag=no, <sip:x@y>" <sip:800@x>', b"Call-ID: forms-6", b"CSeq: 6 OPTIONS"],
             {b"From": b'"Desk \\"North\\", 2" <sip:801@x>;tag=a6'}),
            ("long values and unknown headers",
             [self.via(b"c7"), b"From: " + long_name + b" <sip:801@" + b"d" * 60 + b".example>;tag=" + b"t" * 40,
              b"To: <sip:800@x>", b"Call-ID: " + long_callid, b"CSeq: 7 OPTIONS", b"X-Unknown: " + b"u" * 700,
              b"NewFangledHeader:   newfangled value", b"  continued newfangled value"],
             {b"From": long_name + b" <sip:801@" + b"d" * 60 + b".example>;tag=" + b"t" * 40,
              b"Call-ID": long_callid}),
        ]
        for n, (what, lines, want) in enumerate(cases):
            with self.subTest(what):
                callid = long_callid if n == 6 else b"forms-%d" % (n + 1)
                got = self.party.ask(message(b"OPTIONS sip:800@" + sw + b" SIP/2.0", *lines), callid)
                self.assertIsNotNone(got, what)
                self.assertEqual(first_line(got), b"SIP/2.0 200 OK", got)
                self.assertIn(b";branch=z9hG4bKc%d" % (n + 1), header(got, b"Via"), got)
                self.assertRegex(value_of(got, b"To"), rb";tag=\d{20}$")
                for name, value in want.items():
                    self.echoed(got, name, value)

    def test_malformed_requests_are_refused_and_named(self):
        sw = b"127.0.0.1:%d" % self.sw.port
        too_long = b"<sip:801@x>;tag=" + b"t" * 600
        cases = [
            ("no CSeq", b"OPTIONS sip:800@" + sw, [b"Call-ID: bad-1"], b"SIP/2.0 400 Missing CSeq"),
            ("a sips URI", b"OPTIONS sips:800@" + sw, [b"Call-ID: bad-2", b"CSeq: 1 OPTIONS"],
             b"SIP/2.0 416 Unsupported URI Scheme"),
            ("a tel URI", b"OPTIONS tel:+800", [b"Call-ID: bad-3", b"CSeq: 1 OPTIONS"],
             b"SIP/2.0 416 Unsupported URI Scheme"),
            # No length stops a valid request: these two are served whole beside the refusals.
            ("a From of 600 characters", b"OPTIONS sip:800@" + sw, [b"Call-ID: bad-4", b"CSeq: 1 OPTIONS"],
             b"SIP/2.0 200 OK"),
            ("a request of 3 KB", b"OPTIONS sip:800@" + sw,
             [b"Call-ID: bad-5", b"CSeq: 1 OPTIONS", b"X-Padding: " + b"p" * 3000], b"SIP/2.0 200 OK"),
        ]
        for n, (what, start, lines, status) in enumerate(cases):
            with self.subTest(what):
                from_line = b"From: " + too_long if n == 3 else b"From: <sip:801@x>;tag=b%d" % n
                got = self.party.ask(message(start + b" SIP/2.0", self.via(b"b%d" % n), from_line,
                                             b"To: <sip:800@x>", *lines), lines[0][9:])
                self.assertIsNotNone(got, what)
                self.assertTrue(got.startswith(status + b"\r\n"), got)
                # What the answer copies is whole, never cut.
                self.assertEqual(header(got, b"From"), from_line, got)

    def register(self, party, number, lines, branch):
        got = register(party, number, lines, branch)
        self.assertIsNotNone(got, (number, lines))
        return got

    def test_forms_of_register_bind_the_contact(self):
        phone = Party(self.sw)
        self.addCleanup(phone.close)
        at = phone.at
        cases = [
            ("compact names",
             [b"f: <sip:814@127.0.0.1>;tag=c1", b"t: <sip:814@127.0.0.1>", b"CSeq: 1 REGISTER",
              b"m: <sip:814@%s>" % at, b"l: 0"], b"814", b"<sip:814@%s>" % at),
            ("CSeq folded before its method",
             [b"CSeq: 2", b"  REGISTER", b"Contact: <sip:815@%s>" % at], b"815", b"<sip:815@%s>" % at),
            ("a From of 235 characters with its tag",
             [b"From: \"" + b"Dispatch console " * 8 + b"\" <sip:816@" + b"d" * 40 + b".example>;tag=" + b"9" * 31,
              b"To: <sip:816@127.0.0.1>", b"CSeq: 3 REGISTER", b"Contact: <sip:816@%s>" % at], b"816",
             b"<sip:816@%s>" % at),
            ("a quoted comma and escaped quotes in the display name",
             [b"CSeq: 4 REGISTER", b'Contact: "Desk \\"North\\", 2" <sip:814@%s;transport=udp>;q=0.7;expires=1800' % at],
             b"814", b"<sip:814@%s;transport=udp>" % at),
            ("two Contacts on one line: the highest q",
             [b"CSeq: 5 REGISTER", b"Contact: <sip:815@%s;line=a>;q=0.5, \"B, b\" <sip:815@%s;line=b>;q=0.9" % (at, at)],
             b"815", b"<sip:815@%s;line=b>" % at),
            ("two Contacts on two lines: the highest q, the first among equals",
             [b"CSeq: 6 REGISTER", b"Contact: <sip:817@%s;line=a>;q=0.2" % at, b"Contact: <sip:817@%s;line=b>" % at,
              b"Contact: <sip:817@%s;line=c>;q=1.0" % at], b"817", b"<sip:817@%s;line=b>" % at),
        ]
        for n, (what, lines, number, bound) in enumerate(cases):
            with self.subTest(what):
                got = self.register(phone, number, lines, b"g%d" % n)
                self.assertEqual(first_line(got), b"SIP/2.0 200 OK", got)
                froms = [l for l in lines if l.startswith(b"From: ")]
                if froms:
                    self.assertEqual(header(got, b"From"), froms[0], got)
                self.assertRegex(header(got, b"Contact"), re.escape(b"Contact: " + bound) + rb";expires=\d+$")

    def test_calls_reach_what_was_bound(self):
        """A call to 814 goes to the URI of its quoted Contact; an escaped number reaches its
        phone; a folded Content-Type still carries the offer; a scheme the switch does not
        serve is refused and reaches no one."""
        callee = ResendingPhone(self.sw, b"802")
        self.addCleanup(callee.close)
        desk = ResendingPhone(self.sw, b"814")
        self.addCleanup(desk.close)
        at = b"127.0.0.1:%d" % desk.port
        register = message(b"REGISTER sip:127.0.0.1 SIP/2.0", desk.via(b"z9hG4bKdesk2"),
                           b"From: <sip:814@127.0.0.1>;tag=d", b"To: <sip:814@127.0.0.1>", b"Call-ID: desk@forms",
                           b"CSeq: 2 REGISTER", b'Contact: "Desk \\"North\\", 2" <sip:814@%s;transport=udp>;q=0.7' % at,
                           b"Content-Length: 0")
        desk.start(register)
        got = desk.take(b"SIP/2.0 200", b"desk@forms")
        self.assertIsNotNone(got, desk.inbox)
        self.assertRegex(header(got, b"Contact"), re.escape(b"Contact: <sip:814@%s;transport=udp>" % at))
        got = self.register(self.party, b"801", [b"CSeq: 1 REGISTER", b"Contact: <sip:801@%s>" % self.party.at], b"d2")
        self.assertEqual(first_line(got), b"SIP/2.0 200 OK", got)
        sw = b"127.0.0.1:%d" % self.sw.port
        offer = b"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 7000 RTP/AVP 8\r\n"
        plain_type, folded_type = [b"Content-Type: application/sdp"], [b"Content-Type:", b"  application/sdp"]
        cases = [
            ("to the quoted Contact's URI", b"sip:814@" + sw, plain_type, desk,
             b"INVITE sip:814@%s;transport=udp SIP/2.0" % at),
            ("an escaped number", b"sip:%38%302@" + sw, plain_type, callee, b"INVITE sip:802@"),
            ("a folded Content-Type", b"sip:802@" + sw, folded_type, callee, b"INVITE sip:802@"),
            ("a sips URI", b"sips:802@" + sw, plain_type, None, None),
            ("a tel URI", b"tel:802", plain_type, None, None),
        ]
        seen = set()   # the switch's calls already taken: a copy of one of their INVITEs may come late

        def new_invite(phone, timeout):
            end = time.time() + timeout
            while True:
                m = phone.take(b"INVITE ", timeout=max(0.0, end - time.time()))
                if m is None or header(m, b"Call-ID") not in seen:
                    return m

        for n, (what, uri, content_type, reached, start) in enumerate(cases):
            with self.subTest(what):
                callid = b"call-%d@forms" % n
                to = b"<" + uri + b">" if uri.startswith(b"sip") else b"<sip:802@%s>" % sw
                invite = message(b"INVITE " + uri + b" SIP/2.0", self.via(b"i%d" % n),
                                 b"From: <sip:801@127.0.0.1>;tag=i%d" % n, b"To: " + to, b"Call-ID: " + callid,
                                 b"CSeq: 1 INVITE", b"Contact: <sip:801@%s>" % self.party.at,
                                 *content_type, b"Content-Length: %d" % len(offer), body=offer)
                if reached is None:
                    got = self.party.ask(invite, callid)
                    self.assertIsNotNone(got, what)
                    self.assertEqual(first_line(got), b"SIP/2.0 416 Unsupported URI Scheme", got)
                    self.party.ack(invite, got)
                    self.assertIsNone(new_invite(callee, 0.3), callee.inbox)
                    continue
                self.party.start(invite)
                relayed = new_invite(reached, 5)
                self.assertIsNotNone(relayed, what)
                seen.add(header(relayed, b"Call-ID"))
                self.assertTrue(first_line(relayed).startswith(start), relayed)
                self.assertIn(b"\r\n\r\nv=0\r\n", relayed)
                self.assertIn(b"m=audio 7000 RTP/AVP 8", relayed)
                reached.respond(relayed, b"486 Busy Here")
                final = self.party.final(callid)
                self.assertIsNotNone(final, what)
                self.assertTrue(first_line(final)[8:9] in b"3456", final)
                self.party.ack(invite, final)


class CompactCallToALine(RadioLines):
    """A phone that writes every header it can in its compact form registers with the board's
    switch as 8003 and calls radio line 0, which answers; the phone hangs up."""

    def test_compact_invite_reaches_the_line(self):
        party = Party(types.SimpleNamespace(port=5060))
        self.addCleanup(party.close)
        got = register(party, b"8003", [b"CSeq: 1 REGISTER", b"m: <sip:8003@%s>" % party.at], b"r1")
        self.assertEqual(first_line(got), b"SIP/2.0 200 OK", got)
        offer = (b"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                 b"m=audio 7000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n")
        dialog = [b"f: <sip:8003@127.0.0.1>;tag=r", b"t: <sip:8001@127.0.0.1>", b"i: radio-1"]
        invite = message(b"INVITE sip:8001@127.0.0.1 SIP/2.0", b"v: SIP/2.0/UDP %s;branch=z9hG4bKr2" % party.at,
                         *dialog, b"CSeq: 1 INVITE", b"m: <sip:8003@%s>" % party.at, b"c: application/sdp",
                         b"l: %d" % len(offer), body=offer)
        ok = party.ask(invite, b"radio-1", timeout=15)
        self.assertIsNotNone(ok)
        self.assertEqual(first_line(ok), b"SIP/2.0 200 OK", ok)
        self.assertTrue(self.wait_line(0, status_line=TALKING), self.line(0))
        target = re.search(rb"<([^>]+)>", header(ok, b"Contact")).group(1)
        dialog[1] = b"t: " + value_of(ok, b"To")
        party.sock.sendto(message(b"ACK " + target + b" SIP/2.0", b"v: SIP/2.0/UDP %s;branch=z9hG4bKr3" % party.at,
                                  *dialog, b"CSeq: 1 ACK", b"l: 0"), ("127.0.0.1", 5060))
        bye = party.ask(message(b"BYE " + target + b" SIP/2.0", b"v: SIP/2.0/UDP %s;branch=z9hG4bKr4" % party.at,
                                *dialog, b"CSeq: 2 BYE", b"l: 0"), b"radio-1")
        self.assertIsNotNone(bye)
        self.assertEqual(first_line(bye), b"SIP/2.0 200 OK", bye)
        self.assertTrue(self.line_freed(0), self.line(0))


if __name__ == "__main__":
    main()
