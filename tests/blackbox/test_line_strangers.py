"""Strangers inside a line's call: a softswitch on a configured address (127.0.0.1, backup 1) calls
line 0 directly, and others who know the call's Call-ID and both tags send its BYE, re-INVITE,
INFO and UPDATE from another address or another port. They get 403 and change nothing: the line
stays in the call, its voice goes on to the softswitch's media socket, the radio is not keyed;
the softswitch's own BYE still ends the call."""
import socket
import time

from call_parties import first_line, header
from harness import free_port, main
from test_line_calls import BOARD_IP, GATE_SIP_PORT, TALKING, Board, sdp

CALL_ID = b"direct-1@127.0.0.1"


class DialogStrangers(Board):
    with_phone = False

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

    def request(self, sock, method, cseq, to_tag, body=b"", content_type=b"application/sdp", branch=None):
        ip, port = sock.getsockname()
        lines = (b"%s sip:8001@%s:%d SIP/2.0\r\n" % (method, BOARD_IP.encode(), GATE_SIP_PORT) +
                 b"Via: SIP/2.0/UDP %s:%d;branch=%s\r\n" % (ip.encode(), port, branch or b"z9hG4bK%s%d" % (method, cseq)) +
                 b"Max-Forwards: 70\r\nFrom: <sip:9001@127.0.0.1>;tag=sw1\r\n" +
                 b"To: <sip:8001@%s>%s\r\n" % (BOARD_IP.encode(), to_tag) +
                 b"Call-ID: %s\r\nCSeq: %d %s\r\n" % (CALL_ID, cseq, method) +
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


if __name__ == "__main__":
    main()
