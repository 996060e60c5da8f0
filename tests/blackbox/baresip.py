"""baresip, a small SIP phone of its own stack, as a party of black-box tests: one phone per
baresip, its configuration in a scratch folder of its own, registered with a switch at the
board's address and driven through its TCP control socket (ctrl_tcp: netstring JSON commands,
and the phone's events back on the same connection), each step waited for by the event baresip
reports for it.

baresip has no sound card here: its microphone is the ausine module's tone, which also paces the
sending of its RTP and of its telephone events in it, and it plays what it hears nowhere."""
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import harness
from harness import ETH0_ADDR, Console, free_port

MODULES = "/usr/lib/baresip/modules"
# What baresip prints once its modules, the control socket among them, are loaded.
READY = re.compile(rb"^baresip is ready\.$", re.M)
# A SIP message in baresip's trace (-s): whence it came, where it went, and its text.
TRACED = re.compile(rb"\x1b\[36;1m#\r?\nUDP (\S+) -> (\S+)\r?\n(.*?)\x1b\[;m", re.S)


def available():
    """Why baresip cannot run here, or None."""
    if shutil.which("baresip") is None:
        return "baresip is not installed (the baresip-core package)"
    for module in ("ctrl_tcp", "ausine", "g711", "account", "menu"):
        if not os.path.exists(os.path.join(MODULES, module + ".so")):
            return "baresip's module %s is not installed" % module
    return None


def netstring(data):
    return b"%d:%s," % (len(data), data)


class Baresip(Console):
    """baresip as number, registering with the switch at host:port (the board's address by
    default: a phone outside the board reaches the switch only there). Its SIP and RTP sockets
    sit at that same address, on ports of their own; its answer mode is manual."""

    def __init__(self, number, port=5060, host=ETH0_ADDR):
        harness._check_launched()
        self.number = number
        self.host = host
        self.home = tempfile.mkdtemp(prefix="baresip-%s-" % number)
        self.sip_port = free_port()
        # A range of two, an even port and its odd neighbour free: baresip's RTP and RTCP take
        # exactly these, and never a port of the ones the lines take for their media.
        self.rtp_port = free_port(pair=True)
        self.ctrl_port = free_port(socket.SOCK_STREAM)
        with open(os.path.join(self.home, "config"), "w") as f:
            # The namespace has no default route: eth0 names the address baresip puts in its
            # descriptions. ausine makes only 48 kHz stereo, which baresip resamples for G.711.
            # The commands the control socket takes (dial, accept, sndcode, hangup) are menu's.
            f.write("sip_listen %s:%d\nsip_transports udp\nnet_interface eth0\n"
                    "audio_source ausine,440\nausrc_srate 48000\nausrc_channels 2\n"
                    "audio_player none,none\naudio_alert none,none\n"
                    "rtp_ports %d-%d\n"
                    "module_path %s\nmodule g711.so\nmodule ausine.so\n"
                    "module_app account.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n"
                    "ctrl_tcp_listen 127.0.0.1:%d\n"
                    % (host, self.sip_port, self.rtp_port, self.rtp_port + 1, MODULES, self.ctrl_port))
        with open(os.path.join(self.home, "accounts"), "w") as f:
            f.write("<sip:%s@%s:%d;transport=udp>;regint=3600;audio_codecs=PCMA,PCMU;answermode=manual\n"
                    % (number, host, port))
        open(os.path.join(self.home, "contacts"), "w").close()
        self.events = []
        self.responses = {}
        self._token = 0
        self._ctrl = None
        # -s: every SIP message baresip sends or receives is printed, for messages().
        super().__init__(subprocess.Popen(["baresip", "-s", "-f", self.home], cwd=self.home,
                                          env=dict(os.environ, HOME=self.home), stdin=subprocess.DEVNULL,
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT))
        try:
            if not self.wait_out(READY, timeout=20):
                raise RuntimeError("baresip did not start: %r" % self.out[-2000:])
            self._ctrl = socket.create_connection(("127.0.0.1", self.ctrl_port), timeout=10)
        except BaseException:
            self.close()
            raise
        self._ctrl.settimeout(None)
        self._reader = threading.Thread(target=self._read_ctrl, daemon=True)
        self._reader.start()

    def _read_ctrl(self):
        """Netstrings from the control socket as they come: events in order, responses by token."""
        buf = b""
        while True:
            try:
                chunk = self._ctrl.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                with self._cond:
                    self._cond.notify_all()
                return
            buf += chunk
            while True:
                head, colon, rest = buf.partition(b":")
                if not colon or not head.isdigit() or len(rest) < int(head) + 1:
                    break
                size = int(head)
                message = json.loads(rest[:size])
                buf = rest[size + 1:]
                with self._cond:
                    if message.get("event"):
                        self.events.append(message)
                    elif message.get("response"):
                        self.responses[message.get("token")] = message
                    self._cond.notify_all()

    def command(self, name, params="", wait=True):
        """Runs one command; its response (a dict whose "ok" says whether baresip did it)."""
        self._token += 1
        token = str(self._token)
        self._ctrl.sendall(netstring(json.dumps({"command": name, "params": params, "token": token}).encode()))
        if not wait:
            return None
        end = time.time() + 10
        with self._cond:
            while token not in self.responses and time.time() < end:
                self._cond.wait(end - time.time())
            return self.responses.pop(token, None)

    def step(self, name, params=""):
        """A command that starts something the phone reports by events: the event position
        before it. A command baresip refuses fails the test here, with baresip's word for it."""
        since = self.event_mark()
        response = self.command(name, params)
        if response is None or not response.get("ok"):
            raise AssertionError("baresip did not %s %s: %r" % (name, params, response))
        return since

    def event_mark(self):
        with self._cond:
            return len(self.events)

    def wait_event(self, kind, since=0, timeout=10.0):
        """The first event of type kind (e.g. "CALL_ESTABLISHED") after the first since, or None."""
        end = time.time() + timeout
        with self._cond:
            while True:
                for e in self.events[since:]:
                    if e.get("type") == kind:
                        return e
                left = end - time.time()
                if left <= 0 or self.p.poll() is not None:
                    return None
                self._cond.wait(min(left, 0.2))

    def event_types(self, since=0):
        with self._cond:
            return [e.get("type") for e in self.events[since:]]

    def wait_registered(self, timeout=20.0):
        """True once baresip printed the switch's 200 to its REGISTER (which may come before the
        control connection, and so before any event it reports)."""
        ok = re.compile(rb"^%s@%s: \{\d+/UDP/v4\} 200 OK" % (re.escape(self.number.encode()), re.escape(self.host.encode())),
                        re.M)
        return self.wait_out(ok, timeout=timeout)

    def call(self, number):
        """Calls number at the switch; the event position before the call."""
        return self.step("dial", "sip:%s@%s" % (number, self.host))

    def answer(self):
        return self.step("accept")

    def dtmf(self, keys):
        """Presses and releases keys, sent as RFC 2833 telephone events in the call's RTP."""
        return self.step("sndcode", keys)

    def hang_up(self):
        return self.step("hangup")

    def messages(self, sent):
        """The SIP messages baresip has sent (sent true) or received so far, in order: (the far
        address, as "HOST:PORT", and the text)."""
        own = "%s:%d" % (self.host, self.sip_port)
        self.read(0.01)
        return [(dst if sent else src, text) for src, dst, text in
                ((m.group(1).decode(), m.group(2).decode(), m.group(3)) for m in TRACED.finditer(self.out))
                if (src == own) == sent]

    def answers(self, method):
        """The status lines of the answers baresip received to its requests of method, in order."""
        return harness.sip_answers([text for _, text in self.messages(False)], method)

    def close(self):
        """quit (baresip deregisters and ends), kill when it does not; then the folder goes."""
        if self.home is None:
            return
        def quit():
            try:
                self.command("quit", wait=False)
            except (OSError, AttributeError):
                # No control connection: baresip's first SIGTERM quits as "quit" does.
                self.p.terminate()
        self.end(quit)
        if self._ctrl is not None:
            self._ctrl.close()
        self.p.stdout.close()
        harness.drop_scratch(self.home, "baresip %s" % self.number)
        self.home = None
