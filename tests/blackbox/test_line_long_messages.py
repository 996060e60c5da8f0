"""Messages as long as a real network carries them, played at the lines' configured softswitch
and by a stranger on another address. A stranger's long requests (an OPTIONS or BYE of 2.3 KB,
a From parameter of 2100 bytes) are each answered whole and leave nothing behind: after 250 of
them the softswitch's call is answered before the first of them could have run out (64 T1), and
again 40 s later, and the gateway's memory has not grown. A carrier's five Record-Routes, a long
Call-ID, a long From tag and a GRUU as Contact work end to end, exact, in the 200 and in the
line's BYE; what is longer than the gateway keeps is refused, not rung, and the line stays idle
holding nothing. A CSeq of ten digits is answered; a call that requires 100rel is refused with
420 naming it. Offers as long as a datagram carries them (ICE candidates: 3.9 KB, 4.8 KB, and an
INVITE near the largest UDP datagram, 65,507 bytes) are read whole and answered 200 with the line's
audio, and the voice flows. The softswitch sends its INVITEs again as a client does and waits for
them as long (64 T1)."""
import socket
import time

import test_line_calls as calls
from call_parties import T1, TIMER_B, first_line, header
from harness import main, wait_for
from test_line_far_end import FarEndBoard, call_id
from test_line_soak import sanitized, vmrss_kb

BOARD_IP = calls.BOARD_IP
GATE_SIP_PORT = calls.GATE_SIP_PORT
DSP_CHN = calls.DSP_CHN
TALKING = calls.TALKING
STRANGER_IP = "127.0.0.2"
STRANGERS = 250
LATER_S = 40
# What the stranger's requests may leave in the gateway's memory (a kept request is some KB).
GROWTH_KB = 4096
# The longest datagram UDP over IPv4 carries.
DATAGRAM_MAX = 65507
OFFER_HEAD = b"v=0\r\no=pbx 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"


def candidate(i):
    """An ICE candidate line of about 100 bytes, as a WebRTC gateway offers them."""
    return (b"a=candidate:%d 1 UDP %d 10.%d.%d.%d %d typ host generation 0 network-id 1 network-cost 10\r\n"
            % (i, 2130706431 - i, i % 250, i % 250, i % 250, 40000 + i))


def offer_with_candidates(port, count):
    return (OFFER_HEAD + b"m=audio %d RTP/AVP 8 0 101\r\na=rtpmap:101 telephone-event/8000\r\n" % port +
            b"".join(candidate(i) for i in range(count)))


def values(message, name):
    """Every value of the header lines called name, in order."""
    key = b"\r\n" + name + b": "
    out, at = [], message.find(key)
    while at >= 0:
        end = message.find(b"\r\n", at + 2)
        out.append(message[at + len(key):end])
        at = message.find(key, at + 2)
    return out


def with_line(message, name, value):
    """The message with its first header line called name replaced by name: value."""
    key = b"\r\n" + name + b":"
    at = message.find(key)
    assert at >= 0, name
    end = message.find(b"\r\n", at + 2)
    return message[:at + 2] + name + b": " + value + message[end:]


class LongMessages(FarEndBoard):

    def setUp(self):
        super().setUp()
        self.stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.stranger.bind((STRANGER_IP, 0))
        self.stranger.settimeout(0.05)
        self.cseqs = {}

    def tearDown(self):
        self.stranger.close()
        super().tearDown()

    def stranger_request(self, method, n, to_tag=b"", from_pad=0, via_pad=0, cseq=1):
        ip, port = self.stranger.getsockname()
        via_x = b";x=" + b"v" * via_pad if via_pad else b""
        from_x = b";x=" + b"f" * from_pad if from_pad else b""
        return (b"%s sip:8001@%s:%d SIP/2.0\r\n" % (method, BOARD_IP.encode(), GATE_SIP_PORT) +
                b"Via: SIP/2.0/UDP %s:%d;branch=z9hG4bKs%d%s\r\n" % (ip.encode(), port, n, via_x) +
                b"Max-Forwards: 70\r\nFrom: <sip:666@%s>;tag=s%d%s\r\n" % (ip.encode(), n, from_x) +
                b"To: <sip:8001@%s>%s\r\n" % (BOARD_IP.encode(), to_tag) +
                b"Call-ID: stranger-%d@%s\r\nCSeq: %d %s\r\nContent-Length: 0\r\n\r\n" % (n, ip.encode(), cseq, method))

    def stranger_answer(self, request, timeout=5.0):
        """The gateway's answer to a stranger's request (by its Call-ID), or None."""
        want = header(request, b"Call-ID")
        end = time.time() + timeout
        while time.time() < end:
            self.gate.read(0.001)
            try:
                m = self.stranger.recv(65535)
            except socket.timeout:
                continue
            if header(m, b"Call-ID") == want:
                return m
        return None

    def response(self, invite, until):
        """The next response to the softswitch's invite (its Call-ID and CSeq), or None without
        one before until."""
        while time.time() < until:
            m = self.recv_sip(b"SIP/2.0 ", timeout=max(0.01, until - time.time()), callid=call_id(invite))
            if m is None or header(m, b"CSeq") == header(invite, b"CSeq"):
                return m
        return None

    def first_answer(self, invite, until):
        """The softswitch's invite, sent again as a client does (T1 doubling) until a response
        comes: that response, or None without one before until."""
        again, gap = time.time(), T1
        while time.time() < until:
            if time.time() >= again:
                self.phone.send(invite)
                again, gap = again + gap, gap * 2
            m = self.response(invite, min(again, until))
            if m is not None:
                return m
        return None

    def answered(self, cid, extra=b"", edit=lambda m: m, until=None, body=None):
        """The softswitch's call to line 0: 180 and 200 before until (by default before the
        softswitch would give the call up, 64 T1 after first sending it), acknowledged, talking.
        A line refuses a call within a second of its last one (480): the call is then made
        again."""
        guard_end = time.time() + 5
        cseq = 0
        while True:
            cseq += 1
            self.phone.dialog_to.pop(cid, None)
            offer = body if body is not None else calls.sdp(self.media_port, b"8")
            invite = edit(self.phone.request(b"INVITE", cid, b"8001", cseq, offer, extra=extra))
            end = until or time.time() + TIMER_B
            got = [self.first_answer(invite, end)]
            while got[-1] is not None and first_line(got[-1]).startswith(b"SIP/2.0 1"):
                m = self.response(invite, end)
                if m != got[-1]:   # the same provisional again answers a resent INVITE
                    got.append(m)
            self.assertIsNotNone(got[-1], "statuses so far: %s; %s" % ([first_line(g) for g in got[:-1]],
                                                                       self.gate.out[-2000:]))
            if first_line(got[-1]) != b"SIP/2.0 480 Temporarily Unavailable" or time.time() > guard_end:
                break
            self.gate.read(0.2)   # asked again at the pace of a caller, not in a burst
        self.assertEqual([first_line(g) for g in got], [b"SIP/2.0 180 Ringing", b"SIP/2.0 200 OK"], self.gate.out[-3000:])
        self.phone.send(edit(self.phone.request(b"ACK", cid, b"8001", cseq)))
        self.assertTrue(self.wait_line(0, status_line=TALKING, remote_port=self.media_port), self.line(0))
        self.cseqs[cid] = cseq
        return invite, got[-1]

    def hung_up_by_softswitch(self, cid):
        self.phone.send(self.phone.request(b"BYE", cid, b"8001", self.cseqs[cid] + 1))
        self.assertIsNotNone(self.recv_sip(b"SIP/2.0 200", callid=cid))
        self.assertTrue(self.line_freed(0), (self.line(0), self.chan(0)))

    def hung_up_by_line(self, cid):
        """The line's hang-up key: its BYE, answered 200."""
        self.sim.digits(DSP_CHN[0], "##")
        bye = self.recv_sip(b"BYE", timeout=10, callid=cid)
        self.assertIsNotNone(bye, self.line(0))
        self.phone.reply(bye, b"200 OK")
        self.assertTrue(self.line_freed(0), (self.line(0), self.chan(0)))
        return bye

    def test_long_requests_of_a_stranger_leave_the_lines_answering(self):
        # One call first, so that what a call takes of the memory once is in the base line.
        self.assertTrue(wait_for(lambda: self.line(0)["status_line"] == 0, timeout=5))
        self.answered(b"warm-up")
        self.hung_up_by_softswitch(b"warm-up")
        rss = vmrss_kb(self.gate.p.pid)
        rows = [  # (request, its answer)
            (lambda n: self.stranger_request(b"OPTIONS", n, from_pad=2100), b"SIP/2.0 200 OK"),
            (lambda n: self.stranger_request(b"BYE", n, to_tag=b";tag=x", from_pad=2150),
             b"SIP/2.0 481 Call/Transaction Does Not Exist"),
            (lambda n: self.stranger_request(b"OPTIONS", n, via_pad=2300), b"SIP/2.0 200 OK"),
        ]
        strangers_start = time.time()
        for n in range(STRANGERS):
            make, want = rows[n % len(rows)]
            request = make(n)
            self.stranger.sendto(request, (BOARD_IP, GATE_SIP_PORT))
            answer = self.stranger_answer(request)
            self.assertIsNotNone(answer, "request %d (%d bytes) got no answer" % (n, len(request)))
            self.assertEqual(first_line(answer), want)
        small = self.stranger_request(b"OPTIONS", STRANGERS)
        self.stranger.sendto(small, (BOARD_IP, GATE_SIP_PORT))
        answer = self.stranger_answer(small)
        self.assertIsNotNone(answer)
        self.assertEqual(first_line(answer), b"SIP/2.0 200 OK")

        # What a stranger's request left in the stack would run out 64 T1 after it came: a call
        # answered only once the first of them ran out could have waited for it.
        self.answered(b"right-after", until=strangers_start + 64 * T1)
        self.hung_up_by_softswitch(b"right-after")
        later = time.time() + LATER_S
        while time.time() < later:   # the time that has to pass; the console is drained meanwhile
            self.gate.read(0.2)
        self.answered(b"later")
        self.hung_up_by_softswitch(b"later")
        if not sanitized():
            self.assertLess(vmrss_kb(self.gate.p.pid) - rss, GROWTH_KB)

    def test_offers_as_long_as_a_datagram_carries_are_answered(self):
        # As many candidates as an INVITE of the largest datagram holds (its Content-Length and
        # Call-ID a few bytes longer than the probe's).
        size = len(self.phone.request(b"INVITE", b"candidates-2", b"8001", 1, offer_with_candidates(self.media_port, 0))) + 5
        most = 0
        while size + len(candidate(most)) <= DATAGRAM_MAX:
            size += len(candidate(most))
            most += 1
        rows = [  # (what, candidates)
            ("36 candidates, 3.9 KB", 36),
            ("45 candidates, 4.8 KB", 45),
            ("an INVITE near the largest datagram", most),
        ]
        for n, (what, count) in enumerate(rows):
            with self.subTest(what):
                offer = offer_with_candidates(self.media_port, count)
                cid = b"candidates-%d" % n
                invite, ok = self.answered(cid, body=offer)
                if count == most:
                    self.assertGreater(len(invite), DATAGRAM_MAX - 200)
                    self.assertLessEqual(len(invite), DATAGRAM_MAX)
                self.assertEqual([line for line in calls.body(ok).split(b"\r\n") if line.startswith(b"m=")],
                                 [b"m=audio %d RTP/AVP 8 101" % calls.LINE_RTP_PORT[0]], ok)
                self.phone_voice_reaches_line(0)
                self.line_voice_reaches_phone(0)
                self.hung_up_by_softswitch(cid)

    def carriers_path(self):
        """An INVITE of 2.1 KB with five Record-Routes, each through the softswitch: the 200
        copies all five, the call talks both ways, and the line's BYE goes through them."""
        routes = [b"<sip:127.0.0.1:%d;lr;ftag=p;hop=%d;did=%s>" % (self.phone.port, i, bytes([97 + i]) * 300)
                  for i in range(5)]
        extra = b"".join(b"Record-Route: " + r + b"\r\n" for r in routes)
        invite, ok = self.answered(b"carrier", extra=extra)
        self.assertGreater(len(invite), 2048)
        self.assertEqual(values(ok, b"Record-Route"), routes)
        self.phone_voice_reaches_line(0)
        self.line_voice_reaches_phone(0)
        bye = self.hung_up_by_line(b"carrier")
        self.assertEqual(values(bye, b"Route"), routes)

    def long_identifier(self, cid, edit, check):
        invite, ok = self.answered(cid, edit=edit)
        self.assertEqual(header(ok, b"Call-ID"), header(invite, b"Call-ID"))
        self.assertEqual(header(ok, b"From"), header(invite, b"From"))
        check(invite, self.hung_up_by_line(cid))

    def refused(self, cid, status, edit=lambda m: m, extra=b""):
        """The softswitch's call is refused with status, its first answer; the line stays idle,
        holding nothing. The refusal, acknowledged."""
        invite = edit(self.phone.request(b"INVITE", cid, b"8001", 1, calls.sdp(self.media_port, b"8"), extra=extra))
        m = self.first_answer(invite, time.time() + TIMER_B)
        self.assertIsNotNone(m, self.gate.out[-2000:])
        self.assertEqual(first_line(m), status)
        self.assertTrue(self.line_freed(0), (self.line(0), self.chan(0)))
        return m

    def test_long_identifiers_work_whole_or_are_refused(self):
        port = self.phone.port
        from_tag = b"t" * 80
        gruu = b"sip:9001@127.0.0.1:%d;gr=urn:uuid:%s" % (port, b"g" * 150)

        def long_tag(m):
            return m.replace(b"From: <sip:9001@127.0.0.1>;tag=p\r\n", b"From: <sip:9001@127.0.0.1>;tag=" + from_tag + b"\r\n")

        def long_contact(m):
            return with_line(m, b"Contact", b"<" + gruu + b">") if m.startswith(b"INVITE") else m

        def to_tag(m):
            return header(m, b"To").split(b";tag=", 1)[1].split(b";")[0]

        long_cid = b"c" * 130 + b"@127.0.0.1"
        rows = [
            ("five Record-Routes of a carrier's path", self.carriers_path),
            ("a Call-ID of 140 characters", lambda: self.long_identifier(
                long_cid, lambda m: m, lambda inv, bye: self.assertEqual(call_id(bye), long_cid))),
            ("a From tag of 80 characters", lambda: self.long_identifier(
                b"long-tag", long_tag, lambda inv, bye: self.assertEqual(to_tag(bye), from_tag))),
            ("a GRUU Contact of 200 characters", lambda: self.long_identifier(
                b"gruu", long_contact, lambda inv, bye: self.assertEqual(first_line(bye), b"BYE " + gruu + b" SIP/2.0"))),
            ("a Call-ID of 600 characters", lambda: self.refused(b"c" * 590 + b"@127.0.0.1", b"SIP/2.0 513 Message Too Large")),
            ("a call that requires 100rel", lambda: self.assertEqual(
                header(self.refused(b"rel", b"SIP/2.0 420 Bad Extension", extra=b"Require: 100rel\r\n"), b"Unsupported"),
                b"Unsupported: 100rel")),
        ]
        for what, row in rows:
            with self.subTest(what):
                self.assertTrue(self.line_freed(0), self.line(0))
                row()
        for cseq in (1000000000, 2147483647):
            with self.subTest(cseq=cseq):
                options = self.phone.request(b"OPTIONS", b"cseq-%d" % cseq, b"8001", cseq)
                self.phone.send(options)
                m = self.recv_sip(b"SIP/2.0 ", callid=b"cseq-%d" % cseq)
                self.assertIsNotNone(m)
                self.assertEqual((first_line(m), header(m, b"CSeq")), (b"SIP/2.0 200 OK", b"CSeq: %d OPTIONS" % cseq))


if __name__ == "__main__":
    main()
