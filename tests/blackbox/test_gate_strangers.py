"""Strangers against the gateway's SIP side: a steady stream of requests for dialogs the gateway
does not have (BYE, INFO, CANCEL, OPTIONS from sockets that never took part in a call), sent for a
minute while both lines register with a registrar that grants a short lifetime. Every stranger
gets its answer, copies the same one, the lines refresh before their lifetime ends, and a call
offered at the end of the stream is answered before its caller gives it up (64 T1). A stranger's
new calls, a stream and then a flood, are refused without keeping the lines from refreshing, and
a stranger's INVITE after the flood is answered before anything the flood left in the stack could
have run out."""
import random
import re
import select
import socket
import time
import unittest

from call_parties import T1, TIMER_B
from gate import DB, gate_board
from harness import ETH0_ADDR, main, start_gate, wait_for
from sipp_server import SippServer
from test_line_register import REGISTERED, line_row
from webcfg import Segment

import make_qvd_db

GATE_SIP_PORT = 5062          # LOCAL_SIP_PORT of the test database
RATE = 50                     # stranger requests a second
RUN_S = 60                    # the stack keeps a transaction for 64 T1 (32 s): twice that
GRANTED = 8                   # the registrar's lifetime; the lines refresh at half of so short a one
INVITE_S = 25                 # a stranger's INVITEs at RATE: the table would fill in five seconds
FLOOD = 20000                 # then as fast as they can be sent
WANT = {b"BYE": b"481", b"INFO": b"481", b"CANCEL": b"481", b"OPTIONS": b"200"}


def stranger(method, n, port):
    """A request of a dialog nobody has: its own Call-ID and branch, a To tag where a dialog's
    request would carry one."""
    to_tag = b";tag=x%d" % n if method in (b"BYE", b"INFO") else b""
    return (b"%s sip:8001@%s:%d SIP/2.0\r\n" % (method, ETH0_ADDR.encode(), GATE_SIP_PORT) +
            b"Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKs%d\r\n" % (port, n) +
            b"Max-Forwards: 70\r\n"
            b"From: <sip:666@127.0.0.1>;tag=s%d\r\n" % n +
            b"To: <sip:8001@%s>%s\r\n" % (ETH0_ADDR.encode(), to_tag) +
            b"Call-ID: stranger-%d@127.0.0.1\r\n" % n +
            b"CSeq: 1 %s\r\n" % method +
            (b"Content-Type: text/plain\r\nContent-Length: 5\r\n\r\n*100*" if method == b"INFO"
             else b"Content-Length: 0\r\n\r\n"))


def stranger_invite(n, port):
    """A new call to line 0 from 127.0.0.2, which is no softswitch of the lines."""
    offer = b"v=0\r\no=x 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\nm=audio 4000 RTP/AVP 8\r\n"
    return (b"INVITE sip:8001@%s:%d SIP/2.0\r\n" % (ETH0_ADDR.encode(), GATE_SIP_PORT) +
            b"Via: SIP/2.0/UDP 127.0.0.2:%d;branch=z9hG4bKi%d\r\n" % (port, n) +
            b"Max-Forwards: 70\r\nFrom: <sip:666@127.0.0.2>;tag=i%d\r\n" % n +
            b"To: <sip:8001@%s>\r\nCall-ID: invite-%d@127.0.0.2\r\nCSeq: 1 INVITE\r\n" % (ETH0_ADDR.encode(), n) +
            b"Contact: <sip:666@127.0.0.2:%d>\r\n" % port +
            b"Content-Type: application/sdp\r\nContent-Length: %d\r\n\r\n%s" % (len(offer), offer))


def take(socks, answers, wait):
    """The answers waiting on socks, by Call-ID, waiting at most wait seconds for the first."""
    r, _, _ = select.select(socks, [], [], wait)
    for s in r:
        while True:
            try:
                msg = s.recv(65535)
            except BlockingIOError:
                break
            answers.setdefault(call_id(msg), []).append(msg)


def call_id(msg):
    m = re.search(rb"\r\nCall-ID: *(\S+)", msg)
    return m.group(1) if m else b""


class Strangers(unittest.TestCase):
    def setUp(self):
        self.board = gate_board(with_db=True)
        self.registrar = SippServer(self.board, "registrar_auth.xml", keys=(("password", "secret"), ("granted", GRANTED)))
        lines = [line_row(0, REG_PWD="secret", REG_EXPIRES=60), line_row(1, REG_PWD="secret", REG_EXPIRES=60)]
        make_qvd_db.make_db(self.board.path(DB), ini={"IP_SWITCH_0": "127.0.0.1", "PORT_SWITCH_0": self.registrar.port},
                            users=lines, user_cors=[make_qvd_db.user_cor_row(r["USER_CHN"]) for r in lines])
        self.gate = start_gate(self.board)
        self.assertTrue(self.gate.wait_ready(), self.gate.out[-2000:])
        self.seg = Segment()
        self.socks = []

    def tearDown(self):
        for s in self.socks:
            s.close()
        if self.gate.poll() is None:
            self.assertEqual(self.gate.stop()[0], 0)
        self.registrar.stop()
        self.seg.remove()
        self.board.close()

    def socket(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.socks.append(s)
        return s

    def registered(self, line):
        self.gate.read(0.05)
        return self.seg.line_status(line)["register_result"] == REGISTERED

    def pace(self, start, n, take_answers):
        """Waits until the n-th request of a stream at RATE that began at start is due, taking
        answers meanwhile."""
        due = start + n / RATE
        while time.time() < due:
            take_answers(max(0.0, min(due - time.time(), 0.01)))
            self.gate.read(0.001)

    def register_runs(self, start, end):
        """Each line's REGISTER times from the last one before start to end, checked never to lie
        further apart than the granted lifetime, with the line registered at the end."""
        runs = []
        for line, tel in ((0, b"8001"), (1, b"8002")):
            times = [t for t in self.register_times(tel) if t <= end] + [end]
            before = [t for t in times if t < start]
            self.assertTrue(before, tel)
            during = [before[-1]] + [t for t in times if t >= start]
            gaps = [round(b - a, 1) for a, b in zip(during, during[1:])]
            self.assertLess(max(gaps), GRANTED, (tel, gaps))
            self.assertTrue(self.registered(line))
            runs.append((line, during))
        return runs

    def register_times(self, tel):
        return [t for t, m in zip(self.registrar.received_times(b"REGISTER"), self.registrar.received(b"REGISTER"))
                if b"From: <sip:%s@" % tel in m]

    def test_a_minute_of_strangers_leaves_the_lines_registered_and_a_call_answered(self):
        for line in (0, 1):
            self.assertTrue(wait_for(lambda: self.registered(line), timeout=15), self.gate.out[-3000:])
        senders = [self.socket() for _ in range(4)]
        for s in senders:
            s.setblocking(False)
        answers = {}           # Call-ID: the answers it got, in order
        sent = {}              # Call-ID: its method
        copies = set()

        def take_answers(wait):
            take(senders, answers, wait)

        methods = list(WANT)
        start = time.time()
        n = 0
        while n < RUN_S * RATE:
            self.pace(start, n, take_answers)
            method = methods[n % len(methods)]
            s = senders[n % len(senders)]
            req = stranger(method, n, s.getsockname()[1])
            sent[call_id(req)] = method
            s.sendto(req, (ETH0_ADDR, GATE_SIP_PORT))
            if n % 10 == 0:    # a copy, as a peer that missed the answer sends it
                s.sendto(req, (ETH0_ADDR, GATE_SIP_PORT))
                copies.add(call_id(req))
            n += 1
            if n == (RUN_S - 5) * RATE:
                invite_sent = time.time()
                final = self.offer_call()
        end = time.time()

        self.assertEqual(final, True, "the call offered during the stream got no final answer")
        self.assertLess(invite_sent, end)
        # Every request answered, a copy twice, before its sender would give it up (64 T1); what
        # is still missing then is said below.
        def all_answered():
            take_answers(0.05)
            return all(len(answers.get(cid, ())) >= (2 if cid in copies else 1) for cid in sent)
        wait_for(all_answered, timeout=64 * T1)
        missing = [cid for cid in sent if cid not in answers]
        self.assertEqual(missing[:5], [], "%d strangers unanswered" % len(missing))
        for cid, method in sent.items():
            got = answers[cid]
            self.assertTrue(got[0].startswith(b"SIP/2.0 " + WANT[method]), got[0][:200])
            if cid in copies:
                self.assertEqual(len(got), 2, cid)
                self.assertEqual(got[0], got[1], cid)

        # Each line's REGISTERs (a refresh and its challenged repeat) never lie further apart
        # than the lifetime the registrar grants, from before the stream to its end.
        for line, during in self.register_runs(start, end):
            self.assertGreaterEqual(len(during), RUN_S // GRANTED, line)

    def test_a_strangers_invites_leave_the_lines_registered(self):
        """New calls from an address that is no softswitch of the lines: 50 a second, then a flood.
        Each is refused with 403, the lines refresh within their lifetime all along, and once the
        flood ends a stranger's INVITE is answered again before what the flood left in the stack
        could have run out."""
        for line in (0, 1):
            self.assertTrue(wait_for(lambda: self.registered(line), timeout=15), self.gate.out[-3000:])
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.2", 0))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        s.setblocking(False)
        self.socks.append(s)
        port = s.getsockname()[1]
        answers = {}

        def take_answers(wait):
            take([s], answers, wait)

        start = time.time()
        n = 0
        while n < INVITE_S * RATE:
            self.pace(start, n, take_answers)
            s.sendto(stranger_invite(n, port), (ETH0_ADDR, GATE_SIP_PORT))
            n += 1
        streamed = n
        wait_for(lambda: take_answers(0.05) or len(answers) >= streamed, timeout=TIMER_B)
        self.assertEqual([i for i in range(streamed) if b"invite-%d@127.0.0.2" % i not in answers][:5], [])
        self.assertEqual({a[0].split(b"\r\n", 1)[0] for a in answers.values()}, {b"SIP/2.0 403 Forbidden"})

        # Each line's REGISTERs never lay further apart than the granted lifetime under the stream.
        self.register_runs(start, time.time())

        # The flood: as fast as this socket sends, for a bounded count.
        flood_start = time.time()
        for i in range(FLOOD):
            try:
                s.sendto(stranger_invite(streamed + i, port), (ETH0_ADDR, GATE_SIP_PORT))
            except BlockingIOError:
                pass
            if i % 500 == 0:
                self.gate.read(0)
                take_answers(0)
        flood_end = time.time()
        # The stranger's INVITE after the flood, sent again while unanswered as a client does.
        # Whatever the flood's first INVITEs left in the stack would have run out 64 T1 after
        # them: an answer later than that could have waited for it.
        after = stranger_invite(streamed + FLOOD, port)
        again, gap = time.time(), T1
        while call_id(after) not in answers and time.time() < flood_start + TIMER_B:
            if time.time() >= again:
                try:
                    s.sendto(after, (ETH0_ADDR, GATE_SIP_PORT))
                except BlockingIOError:
                    pass
                again, gap = again + gap, gap * 2
            take_answers(0.02)
            self.gate.read(0.001)
        self.assertIn(call_id(after), answers, "no answer to a stranger's INVITE after the flood")
        # The flood may drown the registrar's answers, but each line refreshes again once it ends.
        for line, tel in ((0, b"8001"), (1, b"8002")):
            self.assertTrue(wait_for(lambda: self.registered(line) and
                                     [t for t in self.register_times(tel) if t > flood_end], timeout=GRANTED * 2),
                            (tel, flood_end - flood_start, self.register_times(tel)[-5:]))

    def offer_call(self):
        """An INVITE to a number no line has, during the stream, sent again as a client does (T1
        doubling) until a response comes; True once it gets a final answer (acknowledged), False
        when none comes before the caller would give it up (64 T1)."""
        s = self.socket()
        port = s.getsockname()[1]
        tag = random.randrange(1 << 30)
        base = (b"sip:9999@%s:%d" % (ETH0_ADDR.encode(), GATE_SIP_PORT),
                b"Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKcall%d\r\n" % (port, tag),
                b"From: <sip:7001@127.0.0.1:%d>;tag=c%d\r\n" % (port, tag),
                b"Call-ID: call-%d@127.0.0.1\r\n" % tag)
        invite = (b"INVITE %s SIP/2.0\r\n%sMax-Forwards: 70\r\n%sTo: <sip:9999@%s>\r\n%sCSeq: 1 INVITE\r\n"
                  b"Contact: <sip:7001@127.0.0.1:%d>\r\nContent-Length: 0\r\n\r\n"
                  % (base[0], base[1], base[2], ETH0_ADDR.encode(), base[3], port))
        s.settimeout(0.05)
        asked = time.time()
        again, gap, proceeding = asked, T1, False
        while time.time() < asked + TIMER_B:
            if not proceeding and time.time() >= again:
                s.sendto(invite, (ETH0_ADDR, GATE_SIP_PORT))
                again, gap = again + gap, gap * 2
            self.gate.read(0.001)
            try:
                msg = s.recv(65535)
            except socket.timeout:
                continue
            status = int(msg[8:11])
            if status < 200:
                proceeding = True
                continue
            to = re.search(rb"\r\nTo: *([^\r]*)", msg).group(1)
            s.sendto(b"ACK %s SIP/2.0\r\n%sMax-Forwards: 70\r\n%sTo: %s\r\n%sCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n"
                     % (base[0], base[1], base[2], to, base[3]), (ETH0_ADDR, GATE_SIP_PORT))
            return True
        return False


if __name__ == "__main__":
    main()
