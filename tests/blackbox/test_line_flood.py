"""A 20-second mutation flood of the gateway's SIP port from strangers: two senders at full speed,
mutated INVITE, OPTIONS, BYE and REGISTER texts (bytes changed, cut out or repeated, and inserts
of 2 to 30 KB), and OPTIONS of 64 KB. Both lines register with a 10 s lifetime at the test's
softswitch and keep refreshing through the flood; right after it a stranger's INVITE (sent again
while unanswered, as any client does) is answered before anything the flood left in the stack
could have run out (64 T1 from the flood's start), the softswitch's call to a line talks, and the
gateway's memory has not grown by 2 MB."""
import random
import socket
import threading
import time

import test_line_calls as calls
from call_parties import T1, TIMER_B, first_line, header
from gate import make_qvd_db
from harness import main
from test_line_far_end import FarEndBoard
from test_line_soak import sanitized, vmrss_kb

BOARD_IP = calls.BOARD_IP
GATE_SIP_PORT = calls.GATE_SIP_PORT
LIFETIME = 10
FLOOD_S = 20
SENDERS = ("127.0.0.2", "127.0.0.3")
GROWTH_KB = 2048


def base_texts(ip, port):
    """The texts the senders mutate: a stranger's INVITE, OPTIONS, BYE and REGISTER."""
    sdp = calls.sdp(40000, b"8")
    head = (b"%%s sip:8001@%s:%d SIP/2.0\r\nVia: SIP/2.0/UDP %s:%d;rport;branch=z9hG4bKflood%%d\r\n"
            b"Max-Forwards: 70\r\nFrom: <sip:666@%s>;tag=fl%%d\r\nTo: <sip:8001@%s>%%s\r\n"
            b"Call-ID: flood-%%d@%s\r\nCSeq: %%d %%s\r\nContact: <sip:666@%s:%d>\r\n"
            % (BOARD_IP.encode(), GATE_SIP_PORT, ip.encode(), port, ip.encode(), BOARD_IP.encode(), ip.encode(),
               ip.encode(), port))
    return [
        (b"INVITE", b"", b"Content-Type: application/sdp\r\nContent-Length: %d\r\n\r\n" % len(sdp) + sdp),
        (b"OPTIONS", b"", b"Content-Length: 0\r\n\r\n"),
        (b"BYE", b";tag=x", b"Content-Length: 0\r\n\r\n"),
        (b"REGISTER", b"", b"Expires: 60\r\nContent-Length: 0\r\n\r\n"),
    ], head


class Sender(threading.Thread):
    """One stranger sending mutated texts as fast as it can until stopped."""

    def __init__(self, ip, seed):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((ip, 0))
        self.sock.setblocking(False)
        self.rng = random.Random(seed)
        self.texts, self.head = base_texts(ip, self.sock.getsockname()[1])
        # inserts are cut from one random text, printable and not
        self.filler = bytes(self.rng.randrange(256) if self.rng.random() < 0.2 else self.rng.randrange(33, 127)
                            for _ in range(32 * 1024))
        self.stop = threading.Event()
        self.sent = 0

    def text(self, n):
        method, to_tag, tail = self.texts[n % len(self.texts)]
        return self.head % (method, n, n, to_tag, n, self.rng.choice((1, n, 2147483647, 4294967296)), method) + tail

    def mutated(self, n):
        m = bytearray(self.text(n))
        kind = self.rng.randrange(8)
        if kind == 0:      # a few bytes changed
            for _ in range(self.rng.randrange(1, 8)):
                m[self.rng.randrange(len(m))] = self.rng.randrange(256)
        elif kind == 1:    # a piece cut out
            a = self.rng.randrange(len(m))
            del m[a:a + self.rng.randrange(1, 64)]
        elif kind == 2:    # a line repeated
            lines = bytes(m).split(b"\r\n")
            i = self.rng.randrange(1, len(lines))
            lines[i:i] = [lines[i]] * self.rng.randrange(2, 200)
            m = bytearray(b"\r\n".join(lines))
        elif kind in (3, 4):   # an insert of 2 to 30 KB, inside a header value or anywhere
            size = self.rng.randrange(2 * 1024, 30 * 1024)
            start = self.rng.randrange(len(self.filler) - size)
            piece = self.filler[start:start + size]
            marks = [m.find(k) for k in (b"tag=", b"Call-ID: ", b"branch=", b"Contact: <sip:")]
            at = self.rng.choice([x + 4 for x in marks if x >= 0] + [self.rng.randrange(len(m))])
            m[at:at] = piece.replace(b"\r", b"r").replace(b"\n", b"n") if kind == 3 else piece
        elif kind == 5:    # an OPTIONS of 64 KB
            m = bytearray(self.text(4 * (n // 4) + 1).replace(b"Content-Length", b"X-Pad: %s\r\nContent-Length"
                                                                % (b"p" * 64000)))
        return bytes(m)

    def run(self):
        n = 0
        while not self.stop.is_set():
            n += 1
            try:
                self.sock.sendto(self.mutated(n), (BOARD_IP, GATE_SIP_PORT))
                self.sent += 1
            except OSError:
                pass
            try:
                while self.sock.recv(65535):
                    pass
            except OSError:
                pass

    def close(self):
        self.stop.set()
        self.join()
        self.sock.close()


class Flood(FarEndBoard):
    users = [dict(make_qvd_db.user_row(line), REG_EXPIRES=LIFETIME) for line in (0, 1)]

    def setUp(self):
        super().setUp()
        self.registers = []   # (time, number) of each REGISTER the softswitch answered
        answer = self.phone.answer

        def stamped(request, status, body=b"", extra=b""):
            if request.startswith(b"REGISTER "):
                tel = header(request, b"From").split(b"sip:", 1)[1].split(b"@", 1)[0]
                self.registers.append((time.time(), tel))
            return answer(request, status, body, extra)
        self.phone.answer = stamped

    def stranger_invite(self, n, until):
        """A small INVITE of a stranger, sent again as a client does (T1 doubling) while
        unanswered: when its final answer came (None without one by until)."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((SENDERS[0], 0))
            s.settimeout(0.05)
            texts, head = base_texts(SENDERS[0], s.getsockname()[1])
            method, to_tag, tail = texts[0]
            invite = head % (method, 10 ** 9 + n, 10 ** 9 + n, to_tag, 10 ** 9 + n, 1, method) + tail
            again, gap = time.time(), T1
            while time.time() < until:
                if time.time() >= again:
                    s.sendto(invite, (BOARD_IP, GATE_SIP_PORT))
                    again, gap = again + gap, gap * 2
                self.gate.read(0.001)
                try:
                    m = s.recv(65535)
                except socket.timeout:
                    continue
                if header(m, b"Call-ID") == header(invite, b"Call-ID") and not first_line(m).startswith(b"SIP/2.0 1"):
                    return time.time()
        return None

    def test_a_flood_of_mutated_requests_leaves_the_lines_registered_and_answering(self):
        self.assertIsNotNone(self.stranger_invite(1, time.time() + TIMER_B),
                             "a stranger's INVITE is answered before the flood")
        rss = vmrss_kb(self.gate.p.pid)
        senders = [Sender(ip, seed) for seed, ip in enumerate(SENDERS)]
        start = time.time()
        for s in senders:
            s.start()
        results = set()   # the lines' registration results seen during the flood
        try:
            while time.time() < start + FLOOD_S:   # the flood's length; the console is drained meanwhile
                self.gate.read(0.05)
                results |= {self.seg.line_status(line)["register_result"] for line in (0, 1)}
        finally:
            for s in senders:
                s.close()
        end = time.time()
        self.assertGreater(sum(s.sent for s in senders), 10000)
        # Whatever the flood's first seconds left in the stack would have run out 64 T1 after
        # them: an answer later than that could have waited for it.
        self.assertIsNotNone(self.stranger_invite(2, start + TIMER_B),
                             "no answer to a stranger's INVITE after the flood; %s" % self.gate.out[-2000:])
        # Each line refreshed its registration through the flood: no gap of a lifetime without
        # an answered REGISTER, and both still registered.
        for tel in (b"8001", b"8002"):
            times = [start] + [t for t, who in self.registers if who == tel and start <= t <= end] + [end]
            gaps = [b - a for a, b in zip(times, times[1:])]
            self.assertLess(max(gaps), LIFETIME, (tel, gaps))
        # The sanitizer's build reads datagrams several times slower, so a flood at full speed
        # keeps most answers to its refreshes out of its socket: there only the refreshes sent and
        # the registration after the flood are checked.
        if not sanitized():
            self.assertEqual(results, {1}, "a line's registration lapsed during the flood")
        for line in (0, 1):
            self.assertTrue(self.wait_line(line, register_result=1), self.line(line))
        cid = self.talking_call(b"after-flood")
        self.phone.send(self.phone.request(b"BYE", cid, b"8001", 2))
        self.assertIsNotNone(self.recv_sip(b"SIP/2.0 200", callid=cid))
        self.assertTrue(self.line_freed(0), self.line(0))
        if not sanitized():
            self.assertLess(vmrss_kb(self.gate.p.pid) - rss, GROWTH_KB)


if __name__ == "__main__":
    main()
