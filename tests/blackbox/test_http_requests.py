"""The HTTP broadcast server's replies to raw-socket and curl requests, byte for byte: every
kind, an unknown path, cut, slow and over-long headers, an upload above the limit, a client that
resets, the radio channel written to the database, the stop of a server on descriptor 0, and
refusals that read the request's body before they close, so no client is reset."""
import os
import re
import socket
import sqlite3
import struct
import subprocess
import threading
import time
import unittest

from gate import DB, FLOW_LOG, gate_board
from harness import HTTP_PORT, main, start_http, wait_for

# Header bound 1.5 s, body bound 5 s, uploads up to 100000 bytes.
LIMITS = (1500, 5000, 100000)


def reply_re(body):
    return re.compile(rb"HTTP/1\.1 200 OK\r\nDate: [A-Z][a-z]{2} [ \d]\d \d{4}\r\nServer: Cassini/3\.5\.0\.0\r\n"
                      rb"Content-Type: application/x-json;charset=UTF-8\r\nContent-Length: %d\r\n"
                      rb"Connection:keep-alive\r\n\r\n" % len(body) + re.escape(body) + rb"\r\n")


OGG_PART = b'--zz\r\nContent-Disposition: form-data; name="f"; filename="a.ogg"\r\n\r\nOggS\r\n--zz--\r\n'
TRUE = reply_re(b'{"success":true}')
FALSE = reply_re(b'{"success":false}')


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=15)
    return s


def read_all(s):
    got = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        got += chunk
    return got


def ask(port, data, shut=False):
    """Sends data on a new connection (then half-closes it when shut) and returns the reply."""
    with connect(port) as s:
        s.sendall(data)
        if shut:
            s.shutdown(socket.SHUT_WR)
        return read_all(s)


def exchange(port, segments, gap=0.3):
    """Sends the segments on one connection gap seconds apart (so the server sees each on its
    own, and may reply before the next) and reads until the end; the reply, and whether the
    connection was reset."""
    got = b""
    with connect(port) as s:
        try:
            for i, segment in enumerate(segments):
                if i:
                    time.sleep(gap)
                s.sendall(segment)
            time.sleep(gap)   # a client busy elsewhere reads its reply late
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return got, False
                got += chunk
        except (ConnectionResetError, BrokenPipeError):
            return got, True


class ServerTest(unittest.TestCase):
    with_db = True
    close_stdin = False
    limits = LIMITS

    def setUp(self):
        self.board = gate_board(with_db=self.with_db)
        self.port = HTTP_PORT
        self.http = start_http(self.board, self.port, self.limits, stdin_closed=self.close_stdin)

    def tearDown(self):
        self.board.close()

    def log(self):
        return self.board.read(FLOW_LOG)

    def assert_reply(self, pattern, got, what=""):
        self.assertRegex(got, pattern, what)
        self.assertEqual(len(pattern.fullmatch(got).group(0)), len(got), what)


class Requests(ServerTest):
    def test_each_kind_and_each_refusal(self):
        cases = [
            (b"GET /broadcast/StopBroadcast HTTP/1.1\r\nHost: x\r\n\r\n", TRUE, b"broad has stopped......"),
            (b"GET /broadcast/StopBroadcast HTTP/1.1\n\n\n\n", TRUE, b"broad has stopped......"),
            (b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", FALSE, None),
            (b"GET /broadcast/StopBroadcast HTTP/1.1\r\nX: " + b"a" * 9000 + b"\r\n\r\n", FALSE, None),
            (b"POST /upload/upload HTTP/1.1\r\nContent-Length: 200000\r\n\r\n", FALSE,
             b"broad upload too large:200000, limit:100000......"),
            # A file of another kind is not stored, and the client hears so.
            (b"POST /upload/upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=zz\r\n"
             b"Content-Length: %d\r\n\r\n%s" % (len(OGG_PART), OGG_PART), FALSE, None),
        ]
        for request, reply, logged in cases:
            with self.subTest(request[:40]):
                before = len(self.log())
                self.assert_reply(reply, ask(self.port, request))
                if logged:
                    self.assertIn(logged, self.log()[before:])
        for name in ("tmp.wav", "tmp.mp3", "1.wav"):
            self.assertFalse(self.board.exists(name), name)
        # Nothing is being converted: the next request is served.
        self.assert_reply(TRUE, ask(self.port, b"GET /broadcast/StopBroadcast HTTP/1.1\r\n\r\n"))

    def test_update_channel_writes_the_database(self):
        def stored():
            with sqlite3.connect(self.board.path(DB)) as db:
                return int(db.execute("SELECT M_VALUE FROM TB_INI WHERE M_NAME='CHANNEL_SWITCH'").fetchone()[0])
        cases = [
            (b"GET /broadcast/updateChannel?channel=5 HTTP/1.1\r\n\r\n", 4),
            (b"GET /broadcast/updateChannel HTTP/1.1\r\n\r\n", -1),  # no "channel=": channel 0
            (b"GET /broadcast/updateChannel?channel=16 HTTP/1.1\r\n\r\n", -1),
            (b"GET /broadcast/updateChannel?channel=15 HTTP/1.1\r\n\r\n", 14),
        ]
        for request, value in cases:
            with self.subTest(request):
                self.assert_reply(TRUE, ask(self.port, request))
                self.assertEqual(stored(), value)
        out = subprocess.run(["curl", "-s", "-i", "http://127.0.0.1:%d/broadcast/updateChannel?channel=3" % self.port],
                             stdout=subprocess.PIPE, check=True).stdout
        self.assert_reply(TRUE, out + b"\r\n")  # curl stops at Content-Length
        self.assertEqual(stored(), 2)

    def test_curl_requests(self):
        for path, pattern in (("broadcast/StopBroadcast", TRUE), ("nothing/here", FALSE)):
            with self.subTest(path):
                out = subprocess.run(["curl", "-s", "-i", "http://127.0.0.1:%d/%s" % (self.port, path)],
                                     stdout=subprocess.PIPE, check=True).stdout
                self.assert_reply(pattern, out + b"\r\n")

    def test_cut_silent_and_slow_clients_get_the_false_reply(self):
        # The peer half-closes before the header is complete.
        self.assert_reply(FALSE, ask(self.port, b"GET /broadcast/StopBroadcast HTTP/1.1\r\n", shut=True))
        # Nothing at all comes within 2 seconds.
        self.assert_reply(FALSE, ask(self.port, b""))
        # A byte every 0.1 s never waits 2 s for one byte, but the whole header takes longer than
        # the header bound: without it this client would hold the server for as long as it liked.
        with connect(self.port) as s:
            got = b""
            for ch in b"GET /broadcast/StopBroadcast HTTP/1.1\r\nHost: slow\r\n\r\n":
                try:
                    s.sendall(bytes([ch]))
                except OSError:
                    break
                time.sleep(0.1)
            got = read_all(s)
        self.assert_reply(FALSE, got)
        self.assert_reply(TRUE, ask(self.port, b"GET /broadcast/StopBroadcast HTTP/1.1\r\n\r\n"))

    def test_a_client_that_resets_does_not_end_the_server(self):
        # The false reply goes to a connection the peer has reset: a send must not raise SIGPIPE.
        for _ in range(3):
            s = connect(self.port)
            s.sendall(b"GET /broadcast/Stop")
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
            time.sleep(0.1)
        self.assert_reply(TRUE, ask(self.port, b"GET /broadcast/StopBroadcast HTTP/1.1\r\n\r\n"))
        self.assertIsNone(self.http.poll())


class Broadcast(ServerTest):
    def test_start_refusals_and_stop(self):
        steps = [
            (b"POST /broadcast/InstantBroadcast HTTP/1.1\r\n\r\ntimes=2", TRUE, None),
            (b"POST /broadcast/InstantBroadcast HTTP/1.1\r\n\r\n", TRUE, b"broad started, please stop......"),
            (b"POST /upload/upload HTTP/1.1\r\nContent-Length: 10\r\n\r\n", FALSE,
             b"broad cannot upload while playing......"),
            (b"GET /broadcast/StopBroadcast HTTP/1.1\r\n\r\n", TRUE, None),
        ]
        for request, reply, logged in steps:
            with self.subTest(request[:40]):
                before = len(self.log())
                self.assert_reply(reply, ask(self.port, request))
                added = self.log()[before:]
                if logged:
                    self.assertIn(logged, added)
                else:
                    self.assertNotIn(b"ERROR", added)


def upload_request(name, data):
    part = (b'--zz\r\nContent-Disposition: form-data; name="f"; filename="%s"\r\n\r\n' % name + data +
            b"\r\n--zz--\r\n")
    return (b"POST /upload/upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=zz\r\n"
            b"Content-Length: %d\r\n\r\n" % len(part) + part)


class Refusals(ServerTest):
    """A refused request's body is read before the connection closes: a socket closed with bytes
    unread is reset, and the client then loses the reply it has not read yet."""
    limits = (1500, 60000, 100000)

    def hold_upload(self):
        """An upload whose file keeps coming a byte at a time: while it does, every request is
        refused. Ends (the rest sent) at the test's end."""
        whole = upload_request(b"held.wav", b"\0" * 4000)
        start = whole.index(b"\r\n\r\n", whole.index(b"filename=")) + 4
        s = connect(self.port)
        s.sendall(whole[:start])
        stop = threading.Event()

        def trickle():
            at = start
            while not stop.wait(0.3) and at < len(whole) - 1:
                s.sendall(whole[at:at + 1])
                at += 1
            s.sendall(whole[at:])
            read_all(s)
            s.close()
        t = threading.Thread(target=trickle)
        t.start()
        self.addCleanup(t.join)
        self.addCleanup(stop.set)
        stop_request = b"GET /broadcast/StopBroadcast HTTP/1.1\r\n\r\n"
        self.assertTrue(wait_for(lambda: FALSE.fullmatch(ask(self.port, stop_request)), timeout=20, step=0.05))

    def test_refusals_during_an_upload_read_the_whole_request(self):
        self.hold_upload()
        play = b"POST /broadcast/InstantBroadcast HTTP/1.1\r\nContent-Length: 7\r\n\r\n"
        big = upload_request(b"second.wav", b"\x55" * 60000)
        head = big.index(b"\r\n\r\n") + 4
        # A body that comes after the reply, in two pieces: a connection closed after the header
        # resets the first piece, and the second cannot be sent.
        cases = [
            ("broadcast in one segment", [play + b"times=2"]),
            ("broadcast body after the header", [play, b"tim", b"es=2"]),
            ("upload in one write", [big]),
            ("upload body after the header", [big[:head], big[head:head + 30000], big[head + 30000:]]),
        ]
        for what, segments in cases:
            with self.subTest(what):
                for _ in range(5):
                    got, reset = exchange(self.port, segments)
                    self.assert_reply(FALSE, got, what)
                    self.assertFalse(reset, what)

    def test_an_upload_of_another_kind_is_read_whole(self):
        # The file is not stored, but all of it is read before the false reply and the close.
        got, reset = exchange(self.port, [upload_request(b"a.ogg", b"OggS" * 20000)])
        self.assert_reply(FALSE, got)
        self.assertFalse(reset)
        self.assertFalse(self.board.exists("tmp.wav"))


class NoDatabase(ServerTest):
    with_db = False

    def test_a_channel_that_cannot_be_stored_gets_the_false_reply(self):
        self.assert_reply(FALSE, ask(self.port, b"GET /broadcast/updateChannel?channel=2 HTTP/1.1\r\n\r\n"))
        self.assertFalse(self.board.exists(DB))


class DescriptorZero(ServerTest):
    close_stdin = True

    def test_a_listener_on_descriptor_0_serves_and_stops(self):
        self.assertTrue(os.readlink("/proc/%d/fd/0" % self.http.p.pid).startswith("socket:"))
        self.assert_reply(TRUE, ask(self.port, b"GET /broadcast/StopBroadcast HTTP/1.1\r\n\r\n"))
        self.assertEqual(self.http.stop()[0], 0)
        self.assertIn(b"http harness stopped", self.http.out)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.port), timeout=5).close()


if __name__ == "__main__":
    main()
