"""A name server on the script's loopback, port 53, where the launcher's resolv.conf sends every
program's questions: it answers the A records a test gives it, "no such name" for any other
name, and holds the answer for a name until the test lets it go. It keeps every question asked."""
import socket
import struct
import threading

NO_SUCH_NAME = 3
TYPE_A = 1


def _question(query):
    """The name (lower case, without the final dot), type and end of the first question."""
    labels, at = [], 12
    while query[at] != 0:
        n = query[at]
        labels.append(query[at + 1:at + 1 + n].decode("ascii", "replace").lower())
        at += 1 + n
    qtype = struct.unpack("!H", query[at + 1:at + 3])[0]
    return ".".join(labels), qtype, at + 5


class NameServer:
    def __init__(self, names):
        """names: name -> dotted IPv4 address."""
        self.names = {k.lower(): v for k, v in names.items()}
        self.cond = threading.Condition()
        self.asked = []          # names, in the order asked
        self.held = set()        # names whose answers wait for release()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        self.sock.settimeout(0.1)   # so close() ends the reading thread
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def hold(self, name):
        with self.cond:
            self.held.add(name.lower())

    def release(self, name):
        with self.cond:
            self.held.discard(name.lower())
            self.cond.notify_all()

    def wait_asked(self, name, timeout=10.0):
        """True once name has been asked for."""
        with self.cond:
            return self.cond.wait_for(lambda: name.lower() in self.asked, timeout)

    def _answer(self, query, peer):
        name, qtype, end = _question(query)
        with self.cond:
            self.asked.append(name)
            self.cond.notify_all()
            self.cond.wait_for(lambda: name not in self.held or not self.running)
        addr = self.names.get(name)
        flags = 0x8180 if addr is not None else 0x8180 | NO_SUCH_NAME
        records = b""
        if addr is not None and qtype == TYPE_A:
            records = b"\xc0\x0c" + struct.pack("!HHIH", TYPE_A, 1, 60, 4) + socket.inet_aton(addr)
        header = query[:2] + struct.pack("!HHHHH", flags, 1, 1 if records else 0, 0, 0)
        try:
            self.sock.sendto(header + query[12:end] + records, peer)
        except OSError:
            pass

    def _run(self):
        while self.running:
            try:
                query, peer = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(query) > 12:
                threading.Thread(target=self._answer, args=(query, peer), daemon=True).start()

    def close(self):
        with self.cond:
            self.running = False
            self.cond.notify_all()
        self.thread.join()
        self.sock.close()
