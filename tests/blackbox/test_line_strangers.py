"""A softswitch on a configured address (127.0.0.1, backup 1) that reaches the gateway directly.
Strangers inside a line's call: the softswitch calls line 0, and others who know the call's
Call-ID and both tags send its BYE, re-INVITE, INFO and UPDATE from another address or another
port. They get 403 and change nothing: the line stays in the call, its voice goes on to the
softswitch's media socket, the radio is not keyed; the softswitch's own BYE still ends the call.
A burst: thousands of INVITEs from the softswitch that it never acknowledges each get a final
answer before the softswitch would give it up (64 T1), and a phone's call through the board's
sipswitch right after is answered before the burst's refusals could have freed their places by
running out; a second burst adds nothing to the gateway's memory. While a burst and its copies
still come, a stranger's OPTIONS is answered within a few seconds and SIGTERM ends the gateway."""
import select
import signal
import socket
import time

from call_parties import T1, T2, TIMER_B, first_line, header
from harness import free_port, main, wait_for
from test_line_calls import BOARD_IP, GATE_SIP_PORT, TALKING, Board, sdp
from test_line_soak import sanitized, vmrss_kb

CALL_ID = b"direct-1@127.0.0.1"
BURST = 2000                  # INVITEs a burst, sent within BURST_S
BURST_S = 2.0
# A refused INVITE kept for good would cost at least a parsed message (some KB); this bound
# fails a keep of over 500 bytes an INVITE.
SECOND_BURST_GROWTH_KB = 1024
# A burst must not silence the gateway: a fresh request waits behind what the gateway still
# has to read of it, and a stop behind what one pass of its loop takes on. The request's answer
# must come while its sender still waits for it (64 T1); the stop within the harness's wait for
# any program's stop. A burst queued whole in the gateway's socket held both back longer.
FRESH_ANSWER_S = TIMER_B
STOP_S = 10.0


class DirectSwitch(Board):

    def setUp(self):
        # the softswitch's socket, bound before the gateway learns its port
        self.sw_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for _ in range(5):
            try:
                port = free_port()
                self.sw_sock.bind(("127.0.0.1", port))
                break
            except OSError:
                continue
        self.sw_port = self.sw_sock.getsockname()[1]
        self.ini = {"IP_SWITCH_1": "127.0.0.1", "PORT_SWITCH_1": self.sw_port}
        self.socks = [self.sw_sock]
        super().setUp()

    def tearDown(self):
        for s in self.socks:
            s.close()
        super().tearDown()

    def sock(self, ip, port=0):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((ip, port))
        self.socks.append(s)
        return s

    def request(self, sock, method, cseq, to_tag, body=b"", content_type=b"application/sdp", branch=None,
                callid=CALL_ID, called=b"8001"):
        ip, port = sock.getsockname()
        lines = (b"%s sip:%s@%s:%d SIP/2.0\r\n" % (method, called, BOARD_IP.encode(), GATE_SIP_PORT) +
                 b"Via: SIP/2.0/UDP %s:%d;branch=%s\r\n" % (ip.encode(), port, branch or b"z9hG4bK%s%d" % (method, cseq)) +
                 b"Max-Forwards: 70\r\nFrom: <sip:9001@127.0.0.1>;tag=sw1\r\n" +
                 b"To: <sip:%s@%s>%s\r\n" % (called, BOARD_IP.encode(), to_tag) +
                 b"Call-ID: %s\r\nCSeq: %d %s\r\n" % (callid, cseq, method) +
                 b"Contact: <sip:9001@127.0.0.1:%d>\r\n" % self.sw_port)
        if not body:
            return lines + b"Content-Length: 0\r\n\r\n"
        return lines + b"Content-Type: %s\r\nContent-Length: %d\r\n\r\n%s" % (content_type, len(body), body)

    def recv(self, sock, timeout=5.0, final=True):
        """The next message to sock (skipping provisional answers when final), or None."""
        sock.settimeout(0.05)
        end = time.time() + timeout
        while time.time() < end:
            self.gate.read(0.001)
            try:
                m = sock.recv(65535)
            except socket.timeout:
                continue
            if final and first_line(m).startswith(b"SIP/2.0 1"):
                continue
            return m
        return None


class DialogStrangers(DirectSwitch):
    with_phone = False

    def test_a_strangers_requests_in_a_line_call_are_refused_and_change_nothing(self):
        invite = self.request(self.sw_sock, b"INVITE", 1, b"", sdp(self.media_port, b"8"))
        self.sw_sock.sendto(invite, (BOARD_IP, GATE_SIP_PORT))
        ok = self.recv(self.sw_sock)
        self.assertIsNotNone(ok, self.gate.out[-3000:])
        self.assertEqual(first_line(ok), b"SIP/2.0 200 OK")
        to_tag = header(ok, b"To").split(b">", 1)[1]
        self.assertIn(b";tag=", to_tag)
        self.sw_sock.sendto(self.request(self.sw_sock, b"ACK", 1, to_tag, branch=b"z9hG4bKack1"), (BOARD_IP, GATE_SIP_PORT))
        self.assertTrue(self.wait_line(0, status_line=TALKING, remote_port=self.media_port), self.line(0))
        ptt = self.sim.ptt()

        strangers = [("another address, the softswitch's port", "127.0.0.2", self.sw_port),
                     ("the softswitch's address, another port", "127.0.0.1", 0)]
        stranger_media = self.sock("127.0.0.1")
        stranger_media.settimeout(0)
        requests = [  # (method, body, content type)
            (b"BYE", b"", b""),
            (b"INVITE", sdp(stranger_media.getsockname()[1], b"8"), b"application/sdp"),
            (b"INFO", b"*100*", b"text/plain"),
            (b"UPDATE", b"", b""),
        ]
        cseq = 10
        for what, ip, port in strangers:
            s = self.sock(ip, port)
            for method, body, ctype in requests:
                with self.subTest(stranger=what, method=method):
                    cseq += 1
                    s.sendto(self.request(s, method, cseq, to_tag, body, ctype), (BOARD_IP, GATE_SIP_PORT))
                    answer = self.recv(s)
                    self.assertIsNotNone(answer)
                    self.assertEqual(first_line(answer), b"SIP/2.0 403 Forbidden")
        # Nothing moved: the call, its media and the radio are as they were.
        line = self.line(0)
        self.assertEqual((line["status_line"], line["remote_port"]), (TALKING, self.media_port), line)
        self.line_voice_reaches_phone(0)
        with self.assertRaises(BlockingIOError):
            stranger_media.recv(2048)
        self.assertEqual(self.sim.ptt(), ptt)

        # The softswitch's own BYE ends the call.
        self.sw_sock.sendto(self.request(self.sw_sock, b"BYE", 99, to_tag), (BOARD_IP, GATE_SIP_PORT))
        answer = self.recv(self.sw_sock)
        self.assertIsNotNone(answer)
        self.assertEqual(first_line(answer), b"SIP/2.0 200 OK")
        self.assertTrue(self.line_freed(0), self.line(0))


class Bursts(DirectSwitch):
    def burst(self, first, during=None):
        """BURST new calls to a number no line has, from the softswitch, never acknowledged: the
        final status each got within its 64 T1 (None for those that got none), and when the
        last final answer came. during(), when given, is called again and again while the
        softswitch resends what is unanswered, from the end of the burst on; the burst is over
        early once it returns True."""
        finals = {}
        answered = []
        self.sw_sock.setblocking(False)
        self.sw_sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)

        def take(wait):
            r, _, _ = select.select([self.sw_sock], [], [], wait)
            while r:
                try:
                    m = self.sw_sock.recv(65535)
                except BlockingIOError:
                    break
                callid = header(m, b"Call-ID")[9:]
                # an earlier burst's refusals are still resent until their ACK's time runs out
                if callid in invites and not first_line(m).startswith(b"SIP/2.0 1") and callid not in finals \
                        and time.time() < gives_up[callid]:
                    finals[callid] = first_line(m)[8:11]
                    answered.append(time.time())
            return False

        invites = {}
        gives_up = {}    # when the softswitch would give each INVITE up: 64 T1 after it first left
        start = time.time()
        for i in range(BURST):
            due = start + i * BURST_S / BURST
            take(max(0.0, min(due - time.time(), 0.005)))
            if i % 20 == 0:
                self.gate.read(0.001)   # the gateway's console must not fill its pipe and stop it
            callid = b"burst-%d" % (first + i)
            invites[callid] = self.request(
                self.sw_sock, b"INVITE", 1, b"", sdp(self.media_port, b"8"), branch=b"z9hG4bKb%d" % (first + i),
                callid=callid, called=b"8009")
            gives_up[callid] = time.time() + TIMER_B
            self.sw_sock.sendto(invites[callid], (BOARD_IP, GATE_SIP_PORT))
        # A slow (sanitized, loaded) gateway lets the kernel drop part of a burst its socket cannot
        # hold; the softswitch then resends each INVITE still unanswered as any client does (T1
        # doubling to T2) until it gives it up, so only a gateway that stays silent for as long as
        # a client waits leaves an INVITE without an answer.
        interval, resend_at = T1, time.time() + T1
        waiting = lambda: [c for c in invites if c not in finals and time.time() < gives_up[c]]
        while waiting():
            take(0.01)
            self.gate.read(0.01)
            if during is not None and during():
                break
            if time.time() >= resend_at:
                for callid in waiting():
                    self.sw_sock.sendto(invites[callid], (BOARD_IP, GATE_SIP_PORT))
                interval = min(interval * 2, T2)
                resend_at = time.time() + interval
        self.gate.read(0.01)
        return {i: finals.get(b"burst-%d" % i) for i in range(first, first + BURST)}, max(answered, default=None)

    def phone_call(self, callid):
        """The phone's call to line 0 through the board's sipswitch: when its 200 came, then the
        call ended by the phone."""
        self.invite(b"8001", callid, sdp(self.media_port, b"8"))
        ok, end = None, time.time() + 40
        while ok is None and time.time() < end:
            m = self.recv_sip(b"SIP/2.0 ", timeout=max(0.01, end - time.time()), callid=callid)
            if m is None or not first_line(m).startswith(b"SIP/2.0 1"):
                ok = m
        answered = time.time()
        self.assertIsNotNone(ok, "no answer to the phone's call; gateway: %s" % self.gate.out[-3000:])
        self.assertEqual(first_line(ok), b"SIP/2.0 200 OK", self.gate.out[-3000:])
        self.ack(callid, b"8001")
        self.assertTrue(self.wait_line(0, status_line=TALKING), self.line(0))
        self.phone.send(self.phone.request(b"BYE", callid, b"8001", 2))
        self.assertIsNotNone(self.recv_sip(b"SIP/2.0 200", callid=callid))
        self.assertTrue(self.line_freed(0), self.line(0))
        return answered

    def test_a_burst_of_unacknowledged_invites_leaves_the_lines_answering(self):
        rss = []
        for n in range(2):
            with self.subTest(burst=n + 1):
                finals, last_refused = self.burst(n * BURST)
                unanswered = [i for i, status in finals.items() if status is None]
                self.assertEqual(unanswered[:5], [], "%d of %d got no final answer" % (len(unanswered), BURST))
                self.assertLessEqual(set(finals.values()), {b"480", b"503"})
                # A refusal waits 64 T1 for its ACK: a call answered only once the burst's
                # refusals ran out would come after the last of them did. (Not the first: a
                # loaded machine can spend most of 64 T1 on the burst itself.)
                self.assertLess(self.phone_call(b"after-burst-%d" % (n + 1)), last_refused + TIMER_B)
                rss.append(vmrss_kb(self.gate.p.pid))
        # The second burst finds every place the first one took free again: nothing of it is
        # kept, so the gateway's memory does not grow (the sanitizer's allocator keeps freed
        # memory in quarantine, so its build is left to LeakSanitizer at the end).
        if not sanitized():
            self.assertLess(rss[1] - rss[0], SECOND_BURST_GROWTH_KB, rss)

    def test_a_fresh_request_and_a_stop_get_through_a_burst(self):
        # A stranger's OPTIONS, sent as the burst ends and again as a client does (T1 doubling
        # to T2) while unanswered; once it is answered, SIGTERM, while the softswitch still
        # resends the burst's unanswered INVITEs.
        stranger = self.sock("127.0.0.1")
        stranger.setblocking(False)
        options = self.request(stranger, b"OPTIONS", 1, b"", branch=b"z9hG4bKfresh1", callid=b"fresh-1@127.0.0.1")
        probe = {}

        def during():
            now = time.time()
            if "sent" not in probe:
                probe.update(sent=now, resend_at=now, interval=T1)
            if "answered" not in probe:
                try:
                    m = stranger.recv(65535)
                    if not first_line(m).startswith(b"SIP/2.0 1"):
                        probe["answered"], probe["status"] = now, first_line(m)
                except BlockingIOError:
                    pass
                if "answered" not in probe:
                    if now - probe["sent"] > TIMER_B:
                        return True
                    if now >= probe["resend_at"]:
                        stranger.sendto(options, (BOARD_IP, GATE_SIP_PORT))
                        probe["resend_at"] = now + probe["interval"]
                        probe["interval"] = min(probe["interval"] * 2, T2)
                    return False
                self.gate.send_signal(signal.SIGTERM)
                probe["stop"] = now
            if self.gate.poll() is not None:
                probe["ended"] = now
                return True
            return now - probe["stop"] > TIMER_B

        self.burst(0, during)
        while not during():   # a gateway quick to answer the whole burst is still probed
            self.gate.read(0.01)
        self.assertIn("answered", probe, "the OPTIONS got no answer within 64 T1")
        self.assertEqual(probe["status"], b"SIP/2.0 200 OK")
        self.assertLess(probe["answered"] - probe["sent"], FRESH_ANSWER_S)
        self.assertIn("ended", probe, "SIGTERM did not end the gateway within 64 T1")
        self.assertLess(probe["ended"] - probe["stop"], STOP_S)
        self.assertEqual(self.gate.returncode, 0, self.gate.err[-2000:])


if __name__ == "__main__":
    main()
