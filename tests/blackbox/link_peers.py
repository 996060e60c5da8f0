"""Peers of the switch's service links: TCP clients (dispatch console, billing server, packet
forwarder, query client) and UDP peers (record server, monitors), each reading exactly what the
switch sends."""
import socket
import struct
import time

from harness import arrival_time, recv_stamped, stamp_arrivals



def tcp_connect(port, timeout=5.0):
    """A TCP connection to the switch's port on 127.0.0.1, retried while the listener comes up."""
    end = time.time() + timeout
    while True:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.connect(("127.0.0.1", port))
            return s
        except OSError:
            s.close()
            if time.time() > end:
                raise
            time.sleep(0.05)


class TcpPeer:
    """One TCP connection whose incoming bytes are read as exact records."""

    def __init__(self, port):
        self.sock = tcp_connect(port)
        stamp_arrivals(self.sock)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def read(self, size, timeout=5.0):
        """Exactly size bytes, or what came before the timeout or the close."""
        end = time.time() + timeout
        while len(self.buf) < size:
            left = end - time.time()
            if left <= 0:
                break
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            self.buf += chunk
        out, self.buf = self.buf[:size], self.buf[size:]
        return out

    def read_stamped(self, size, timeout=5.0):
        """The next size bytes, sent as one segment, with when the kernel took them in
        (seconds, time.time's clock) or None when that time is not theirs: the kernel joins
        segments that wait unread into one, under the last one's time, so only bytes that are
        the last of what waited keep their own. (b"", None) when nothing comes within timeout."""
        assert not self.buf, "bytes read before are still unread"
        self.sock.settimeout(timeout)
        try:
            data, ancillary, _, _ = self.sock.recvmsg(size, socket.CMSG_SPACE(16))
        except socket.timeout:
            return b"", None
        stamp = arrival_time(ancillary)
        if len(data) < size:
            return data + self.read(size - len(data), timeout), None
        self.sock.settimeout(0.0)   # a look at what waits, without waiting
        try:
            if self.sock.recv(1, socket.MSG_PEEK):
                stamp = None
        except BlockingIOError:
            pass
        return data, stamp

    def silent(self, seconds=1.0):
        """True when nothing arrives for that long (a close counts as something)."""
        if self.buf:
            return False
        self.sock.settimeout(seconds)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            return True
        self.buf += chunk
        return False

    def closed_by_switch(self, timeout=5.0):
        """True once the switch has closed the connection (unread bytes are dropped)."""
        end = time.time() + timeout
        while time.time() < end:
            self.sock.settimeout(max(0.01, end - time.time()))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return False
            except ConnectionResetError:
                return True
            if not chunk:
                return True
        return False

    def close(self):
        self.sock.close()


# Dispatch console frames.
def console_frame(kind, seq=1, body=b"", origin=1):
    return struct.pack(">BBBBH", 0xF5, seq, origin, kind, len(body)) + body


def number_field(number, width=25):
    return number.ljust(width, b"\0")[:width]


def console_status(number, status):
    """The 42-byte status frame of the switch for number."""
    return struct.pack(">BBBBH", 0xF5, 0, 2, 5, 36) + bytes([status]) + number_field(number) + b"\0" * 10


class UdpPeer:
    """A UDP socket on 127.0.0.1 (a given port or a free one)."""

    def __init__(self, port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))
        stamp_arrivals(self.sock)
        self.port = self.sock.getsockname()[1]

    def send(self, data, port):
        self.sock.sendto(data, ("127.0.0.1", port))

    def recv(self, timeout=5.0):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(65535)
        except socket.timeout:
            return None

    def recv_stamped(self, timeout=5.0):
        """The next datagram and when the kernel took it in (harness.recv_stamped)."""
        return recv_stamped(self.sock, timeout)

    def recv_all(self, timeout=1.0):
        """Every datagram until none comes for timeout seconds."""
        out = []
        while True:
            d = self.recv(timeout)
            if d is None:
                return out
            out.append(d)

    def close(self):
        self.sock.close()
