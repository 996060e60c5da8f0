#!/usr/bin/env python3
"""The simulated board's radios, worked by hand from a shell: key COR on a line, give the radio
a voice (the test tone or silence), press DTMF keys on it, read the PTT outputs, and record what
a line's radio hears into a WAV file under the board root.

    board.py cor LINE on|off          the radio's COR (carrier) input
    board.py voice LINE tone|silence  what the radio says into the line: a 1 kHz tone or nothing
    board.py keys LINE DIGITS [GAP]   DTMF keys (0-9 * # A-D) as the radio sends them, GAP ms apart
    board.py ptt                      the PTT outputs: which radios the gateway keys now
    board.py capture LINE SECONDS FILE
                                      records for SECONDS what the line plays to its radio, into
                                      FILE (a path under the board root) as a 16-bit WAV
    board.py line4 A B C D            the four-wire board's four line status inputs (0 or 1)
    board.py frames                   the four-wire status frames the gateway sent on its serial
                                      ports, with the inputs each reports
    board.py serial-peers             holds pseudo-terminals at the board root's dev/ttyS1 to
                                      dev/ttyS3 (the serial ports the gateway opens) and notes
                                      what arrives in var/serial.log, until stopped (./run.sh
                                      starts it)

LINE is the radio line, 0 first. The board root is $BOARD_ROOT, else ./board beside this
script's directory (where ./run.sh lays it out). The control socket answers only while radiogate
runs; it is a file, so any shell on this machine can use it (the board's network and shared
memory need a shell inside the namespaces). Standard library only; status.py imports it.
"""
import os
import select
import signal
import socket
import struct
import sys
import time
import tty
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
CTL = "dev/AG0.ctl"
DEVICE = "dev/AG0"
MU_LAW, A_LAW = 2, 3  # the DSP channel's decoder, as "chan CH" reports it
SERIAL_PORTS = ("ttyS1", "ttyS2", "ttyS3")
SERIAL_LOG = "var/serial.log"
# The four-wire status frame: 68 01 01 01 csH csL 00 01 NN 10, NN naming the four inputs.
FRAME_LEN = 10
FRAME_INPUTS = {
    0x01: "1 0 0 1", 0x02: "0 0 0 1", 0x03: "0 1 1 0", 0x04: "1 1 0 0", 0x05: "1 0 1 0", 0x06: "0 0 1 0",
    0x07: "0 1 0 1", 0x08: "1 1 0 1", 0x09: "1 1 1 1", 0x0A: "1 0 1 1", 0x0B: "0 0 0 0", 0x0C: "0 1 0 0",
    0x0D: "1 1 1 0", 0x0E: "1 0 0 0", 0x0F: "0 0 1 1", 0x10: "0 1 1 1",
}


# How long a client waits for the board's reply. The board answers between its own requests to
# the device: a sanitized gateway on a loaded machine may take seconds to come round, and a
# board that is gone refuses at once (nobody is bound to the socket).
WAIT_S = 20.0


def board_root():
    return os.environ.get("BOARD_ROOT") or os.path.join(os.path.dirname(HERE), "board")


def fields(text):
    """The key=value words of a reply as a dict (numbers as int)."""
    out = {}
    for word in text.split():
        key, eq, value = word.partition("=")
        if eq:
            try:
                out[key] = int(value, 0)
            except ValueError:
                out[key] = value
    return out


def request(sock, ctl, command, ident, timeout):
    """The reply to command, sent with the request id ident on sock; the replies to earlier
    requests (late ones, which their client gave up waiting for) are dropped. Raises
    TimeoutError when none comes within timeout seconds."""
    tag = "@%s " % ident
    sock.sendto((tag + command).encode(), ctl)
    end = time.monotonic() + timeout
    while True:
        left = end - time.monotonic()
        if left <= 0:
            raise TimeoutError("no reply to %r" % command)
        sock.settimeout(left)
        reply = sock.recv(65536).decode(errors="replace")
        if reply.startswith(tag):
            return reply[len(tag):]


def ulaw_sample(code):
    code = ~code & 0xFF
    magnitude = (((code & 0x0F) << 3) + 0x84) << ((code & 0x70) >> 4)
    return 0x84 - magnitude if code & 0x80 else magnitude - 0x84


def alaw_sample(code):
    code ^= 0x55
    exponent = (code & 0x70) >> 4
    magnitude = (code & 0x0F) << 4
    magnitude = magnitude + 8 if exponent == 0 else (magnitude + 0x108) << (exponent - 1)
    return magnitude if code & 0x80 else -magnitude


ULAW = [ulaw_sample(c) for c in range(256)]
ALAW = [alaw_sample(c) for c in range(256)]


def pcm(payload, decoder):
    """G.711 payload bytes as little-endian 16-bit samples."""
    table = ULAW if decoder == MU_LAW else ALAW
    return struct.pack("<%dh" % len(payload), *(table[b] for b in payload))


class Board:
    """A client of the control socket of the board at root."""

    def __init__(self, root=None, timeout=WAIT_S):
        self.root = os.path.abspath(root or board_root())
        self.ctl = os.path.join(self.root, CTL)
        if not os.path.exists(self.ctl):
            raise OSError("no control socket at %s: is radiogate running on this board root?" % self.ctl)
        # A socket of our own for the replies, unique to this client; request ids start at
        # random, so even a reply to a client that had the same path before is not taken.
        token = os.urandom(4).hex()
        self.me = os.path.join(self.root, "var", "board-py-%d-%s.sock" % (os.getpid(), token))
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.me)
        self.timeout = timeout
        self.asked = int(token, 16)
        self.offset = self.channel_offset()

    def close(self):
        self.sock.close()
        if os.path.exists(self.me):
            os.unlink(self.me)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def channel_offset(self):
        """Boards from CPLD 6 on give line N the DSP channel N + 1; the CPLD is 12 unless the
        device file's start-up inputs say otherwise."""
        cpld = 12
        try:
            with open(os.path.join(self.root, DEVICE)) as f:
                for line in f:
                    words = line.split("#", 1)[0].split()
                    if words[:2] == ["set", "cpld"] and len(words) == 3:
                        cpld = int(words[2], 0)
        except (OSError, ValueError):
            pass
        return 1 if cpld >= 6 else 0

    def send(self, command):
        """The reply to one command; raises OSError when the board does not answer."""
        self.asked += 1
        try:
            return request(self.sock, self.ctl, command, self.asked, self.timeout)
        except TimeoutError:
            raise OSError("the board did not answer %r within %d s (radiogate stopped?)" % (command, self.timeout))
        except (ConnectionRefusedError, FileNotFoundError):
            raise OSError("the board does not answer %r: radiogate is not running" % command)

    def ok(self, command):
        reply = self.send(command)
        if reply != "ok":
            raise ValueError("%s: %s" % (command, reply))

    def dsp(self, line):
        return line + self.offset

    def cor_word(self):
        return fields(self.send("cor"))["word"]

    def ptt_word(self):
        return fields(self.send("ptt"))["word"]

    def chan(self, line):
        reply = self.send("chan %d" % self.dsp(line))
        if reply.startswith("error"):
            raise ValueError("chan %d: %s" % (self.dsp(line), reply))
        return fields(reply)

    def set_cor(self, line, on):
        # The COR word is the board's, one bit per line: the other lines keep theirs.
        word = self.cor_word()
        word = word | 1 << line if on else word & ~(1 << line)
        self.ok("set cor %d" % word)

    def voice(self, line, source):
        self.ok("chan %d source %s" % (self.dsp(line), source))

    def keys(self, line, digits, gap_ms=None):
        self.ok("event %d digits %s%s" % (self.dsp(line), digits, "" if gap_ms is None else " %d" % gap_ms))

    def capture(self, line, seconds, rel):
        """Records what the line plays to its radio for seconds into rel (under the board root)
        as a WAV file; its absolute path."""
        rel = rel.lstrip("/")
        if os.path.isabs(rel) or ".." in rel.split("/"):
            raise ValueError("the WAV file must be a path under the board root")
        raw_rel = "var/capture-%d-%d.g711" % (line, os.getpid())
        raw = os.path.join(self.root, raw_rel)
        if os.path.exists(raw):
            os.unlink(raw)
        self.ok("chan %d capture %s" % (self.dsp(line), raw_rel))
        try:
            time.sleep(seconds)
        finally:
            self.ok("chan %d capture off" % self.dsp(line))
        decoder = self.chan(line).get("decoder")
        try:
            with open(raw, "rb") as f:
                payload = f.read()
        except FileNotFoundError:
            payload = b""
        finally:
            if os.path.exists(raw):
                os.unlink(raw)
        out = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(out), exist_ok=True)
        with wave.open(out, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(8000)
            w.writeframes(pcm(payload, decoder))
        return out


def checksum(data):
    """RFC 1071's checksum of data taken as big-endian 16-bit words."""
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(">%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def serial_peers(root):
    """Holds a pseudo-terminal at each serial port of the board root and appends what the
    gateway writes to the serial log (one line per read: time, port, bytes in hex) until
    SIGTERM or SIGINT; the links are removed at the end, so none is left pointing at a terminal
    that may later be another program's."""
    stop = []
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.append(1))
    peers = {}
    try:
        for name in SERIAL_PORTS:
            master, slave = os.openpty()
            tty.setraw(slave)
            os.set_blocking(master, False)
            link = os.path.join(root, "dev", name)
            if os.path.islink(link):
                os.unlink(link)
            os.symlink(os.ttyname(slave), link)
            peers[master] = (name, slave, link)
        with open(os.path.join(root, SERIAL_LOG), "a") as log:
            while not stop:
                try:
                    ready = select.select(list(peers), [], [], 1.0)[0]
                except InterruptedError:
                    continue
                for fd in ready:
                    try:
                        data = os.read(fd, 4096)
                    except (BlockingIOError, InterruptedError):
                        continue
                    now = time.time()
                    log.write("%s.%03d %s %s\n" % (time.strftime("%H:%M:%S", time.localtime(now)), now % 1 * 1000,
                                                   peers[fd][0], data.hex(" ").upper()))
                    log.flush()
    finally:
        for master, (name, slave, link) in peers.items():
            try:
                if os.readlink(link) == os.ttyname(slave):
                    os.unlink(link)
            except OSError:
                pass
            os.close(master)
            os.close(slave)
    return 0


def status_frames(root):
    """The status frames in the serial log, as (time, port, frame bytes, inputs or None)."""
    pending = {}
    frames = []
    try:
        with open(os.path.join(root, SERIAL_LOG)) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        lines = []
    for line in lines:
        words = line.split()
        if len(words) < 3:
            continue
        when, port = words[0], words[1]
        got = pending.get(port, b"") + bytes.fromhex("".join(words[2:]))
        while True:
            at = got.find(b"\x68\x01\x01\x01")
            if at < 0:
                got = got[-3:]
                break
            frame = got[at:at + FRAME_LEN]
            if len(frame) < FRAME_LEN:
                got = got[at:]
                break
            if frame[6:8] == b"\x00\x01" and frame[9] == 0x10:
                sound = checksum(frame[:4] + frame[6:]) == frame[4] << 8 | frame[5]
                frames.append((when, port, frame, FRAME_INPUTS.get(frame[8]) if sound else None))
                got = got[at + FRAME_LEN:]
            else:
                got = got[at + 1:]
        pending[port] = got
    return frames


def line_arg(text):
    line = int(text)
    if not 0 <= line < 9:
        raise ValueError("a line is 0 to 8")
    return line


def main(argv):
    if not argv or argv[0] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if argv else 2
    verb, args = argv[0], argv[1:]
    if verb == "serial-peers" and not args:
        return serial_peers(board_root())
    if verb == "frames" and not args:
        for when, port, frame, inputs in status_frames(board_root()):
            print("%s %s %s  %s" % (when, port, frame.hex(" ").upper(),
                                    "inputs %s" % inputs if inputs else "not a sound frame"))
        return 0
    try:
        with Board() as b:
            if verb == "cor" and len(args) == 2 and args[1] in ("on", "off"):
                b.set_cor(line_arg(args[0]), args[1] == "on")
            elif verb == "voice" and len(args) == 2 and args[1] in ("tone", "silence"):
                b.voice(line_arg(args[0]), args[1])
            elif verb == "keys" and len(args) in (2, 3):
                b.keys(line_arg(args[0]), args[1], int(args[2]) if len(args) == 3 else None)
            elif verb == "ptt" and not args:
                word = b.ptt_word()
                print("PTT word %d:" % word, " ".join("line %d %s" % (n, "on" if word >> n & 1 else "off")
                                                       for n in range(9) if word >> n & 1) or "none keyed")
            elif verb == "line4" and len(args) == 4 and all(a in ("0", "1") for a in args):
                b.ok("set line4 %s" % " ".join(args))
            elif verb == "capture" and len(args) == 3:
                print(b.capture(line_arg(args[0]), float(args[1]), args[2]))
            else:
                print(__doc__.strip(), file=sys.stderr)
                return 2
    except (OSError, ValueError) as e:
        print("board.py: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
