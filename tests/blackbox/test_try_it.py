"""The README's "Try it" steps, run as written: every command a step runs is quoted from the
README and run in one shell, as a person would type it in the shell inside the board's
namespaces (from the clone's top, BOARD_ROOT set), while the test reads the status lines that
scripts/status.py prints. The phone's steps skip themselves without linphone-cli. A plain UDP
phone shows the board client and the status lines without linphone. ./run.sh itself runs as
root and as a normal user: the shell command it prints works, the two radios talk there, the
four-wire board's frames reach its serial peers, and a SIGTERM or SIGINT to its own process
ends it cleanly. status.py prints what changed."""
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest
import wave

import harness
import phones
from gate import FLOW_LOG, gate_board
from harness import SOURCE_DIR, gbk, main, start_gate, start_kamailio, start_switch, wait_for
from simboard import SimBoard
from test_line_calls import KEY_AND_TIME, Board as LineBoard, loud
from webcfg import Segment

README = os.path.join(SOURCE_DIR, "README.md")
STATUS = os.path.join(SOURCE_DIR, "scripts", "status.py")
STATUS_LINE = re.compile(r"^\d\d:\d\d:\d\d line (\d) \((\S+)\) (\S+) +(\S+) +far=(\S+) +codec=(\S+) +PTT=(\S+) +"
                         r"COR=(\S+) +rtp in=(\S+) out=(\S+)(?:  DSP: (.+))?$", re.M)
STATUS_FIELDS = ("number", "registration", "call", "far", "codec", "ptt", "cor", "rtp_in", "rtp_out", "dsp")
DIAL_TONE = 9  # the IBS signal of the dial tone
DSP_CHN = {0: 1, 1: 2}
BUSY_TONE = 10  # the IBS signal of the busy tone
IBS_EVENT, IBS_DTMF = 2, 1  # a DSP event packet's opcode, and its system code for a DTMF key
DIAL_TIMEOUT = gbk("收号超时")  # the gateway's log when it gave up waiting for the first key
# Plays of the dialling steps from `*0` while the radio's number keeps coming after the gateway
# gave up waiting for it.
DIAL_PLAYS = 3


def readme_section(title):
    with open(README, encoding="utf-8") as f:
        text = f.read()
    start = text.index("## %s\n" % title)
    return text[start:text.index("\n## ", start + 1)]


def readme_try_it():
    return readme_section("Try it")


def status_lines(root):
    """One round of status lines, by line: dicts of the fields, with the whole line as "text"."""
    r = subprocess.run([sys.executable, STATUS, "--root", root, "--once"], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=30)
    out = r.stdout.decode("utf-8")
    return {int(m.group(1)): dict(zip(STATUS_FIELDS, m.groups()[1:]), text=m.group(0))
            for m in STATUS_LINE.finditer(out)}


def dtmf_heard(text, ch):
    """Whether a board record entry is a DTMF key that the DSP handed the gateway on channel ch
    (recorded while the board traces the host's packets)."""
    words = text.split()
    if words[:1] != ["dsp_out"]:
        return False
    f = dict(w.split("=", 1) for w in words[1:] if "=" in w)
    if f.get("medium") != "host" or f.get("ch") != str(ch):
        return False
    data = bytes.fromhex(f.get("data", ""))
    return len(data) >= 14 and data[5] >> 2 == IBS_EVENT and data[13] & 0x0F == IBS_DTMF


def dial_tone_phases(sim, mark, line):
    """What the board recorded since entry mark of the dial tone on line (0-based), in the
    gateway's own 10 ms steps: a dict with "tone" (the dial tone started), "released" (its PTT
    phase ended: the radio may key), then whichever came first of "key" (the radio's first key
    reached the gateway) and "timeout" (the gateway gave up waiting and plays the busy tone), and
    "late_key" (a key that reached it after the time-out)."""
    sim.outputs()
    ptt, ch = "ptt%d value=" % (line + 1), DSP_CHN[line]
    got, keyed = {}, False
    for tick, (_, text) in zip(sim.ticks[mark:], sim.seen[mark:]):
        kind = text.split(" ", 1)[0]
        if kind == "dsp_tone" and " ch=%d sig=%d " % (ch, DIAL_TONE) in text + " ":
            got.setdefault("tone", tick)
        elif text.startswith(ptt) and "released" not in got:
            # The tone's PTT is keyed just before the tone starts.
            keyed = keyed or text == ptt + "1"
            if keyed and "tone" in got and text == ptt + "0":
                got["released"] = tick
        elif "released" in got and "key" not in got and "timeout" not in got:
            if dtmf_heard(text, ch):
                got["key"] = tick
            elif kind == "dsp_tone" and " ch=%d sig=%d " % (ch, BUSY_TONE) in text + " ":
                got["timeout"] = tick
        elif "timeout" in got and dtmf_heard(text, ch):
            got.setdefault("late_key", tick)
    return got


def flow_log(root):
    """The gateway's flow log at the board root (empty before its first entry)."""
    try:
        with open(os.path.join(root, FLOW_LOG), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def dial_line_1(test, sim, key, released_shown, gateway_log, idle):
    """The README's dialling steps from line 0 to line 1: key `*0`, wait for the dial tone's PTT
    phase to end, check the status says so (released_shown()), key the number. key(command)
    runs a step in the person's shell; gateway_log() is the gateway's flow log; idle() waits
    until line 0 is idle again. A person who keys the number after the gateway stopped waiting for it
    (T_PTT_GET_DTMF) hears the busy tone and starts again; so does the test, when its own start
    of board.py on a loaded machine took that long: only when the board's record shows the
    gateway's time-out came before the first key, the gateway's log says it gave up waiting, and
    the keys did reach it afterwards. Anything else fails at once; so do DIAL_PLAYS late plays."""
    # The board records each key its DSP hands the gateway, in the gateway's own time.
    sim.ok("trace host")
    late = []
    for _ in range(DIAL_PLAYS):
        sim.outputs()
        mark = len(sim.seen)
        timeouts = gateway_log().count(DIAL_TIMEOUT)
        key("scripts/board.py keys 0 '*0'")
        test.assertTrue(wait_for(lambda: "released" in dial_tone_phases(sim, mark, 0), timeout=20),
                        (dial_tone_phases(sim, mark, 0), sim.tones()))
        released_shown()
        started = time.monotonic()
        key("scripts/board.py keys 0 8002")
        took = time.monotonic() - started
        test.assertTrue(wait_for(lambda: {"key", "timeout"} & set(dial_tone_phases(sim, mark, 0)), timeout=30),
                        dial_tone_phases(sim, mark, 0))
        got = dial_tone_phases(sim, mark, 0)
        if "key" in got:
            sim.ok("trace off")
            return
        evidence = "board.py keys took %.1f s; the board's record in 10 ms steps: %r" % (took, got)
        test.assertGreater(gateway_log().count(DIAL_TIMEOUT), timeouts, evidence)
        test.assertTrue(wait_for(lambda: "late_key" in dial_tone_phases(sim, mark, 0), timeout=30), evidence)
        late.append(evidence)
        idle()
    test.fail("the number came after the gateway's dial time-out in each of %d plays: %s" % (DIAL_PLAYS, late))


def frequency(sox_stat):
    m = re.search(rb"Rough\s+frequency:\s+(\d+)", sox_stat)
    return int(m.group(1)) if m else None


class Shell:
    """One bash, as the person's shell inside the namespaces: commands run one after another
    in it, so variables carry from one to the next. argv starts the shell (a plain bash by
    default)."""

    def __init__(self, env, prelude="", argv=("bash", "--norc", "--noprofile")):
        self.p = subprocess.Popen(list(argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, cwd=SOURCE_DIR, env=env)
        self.run("exec 2>&1\n" + prelude)

    def run(self, command, timeout=60.0):
        """What command printed, and its exit status."""
        mark = b"__done_%d__" % id(command)
        self.p.stdin.write(command.encode() + b"\necho " + mark + b" $?\n")
        self.p.stdin.flush()
        out = b""
        end = time.time() + timeout
        while mark not in out:
            left = end - time.time()
            if left <= 0 or not select.select([self.p.stdout], [], [], left)[0]:
                raise AssertionError("no end of %r: %r" % (command, out))
            chunk = os.read(self.p.stdout.fileno(), 65536)
            if not chunk:
                raise AssertionError("the shell ended in %r: %r" % (command, out))
            out += chunk
        before, _, after = out.partition(mark)
        return before, int(after.split()[0])

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)
        self.p.stdout.close()


class TryIt(unittest.TestCase):
    """The board as ./run.sh leaves it: laid out by make_board.sh, both programs running, both
    lines registered."""

    def setUp(self):
        self.text = readme_try_it()
        self.lines = {}
        self.board = gate_board()
        self.addCleanup(self.board.close)
        self.sw = start_switch(self.board)
        self.addCleanup(self.sw.stop)
        self.gate = start_gate(self.board)
        self.addCleanup(lambda: self.assertEqual(self.gate.stop()[0], 0))
        self.assertTrue(self.gate.wait_ready(), self.gate.out[-2000:])
        self.seg = Segment()
        self.addCleanup(self.seg.remove)
        self.sim = SimBoard(self.board)
        self.addCleanup(self.sim.close)
        self.assertTrue(self.sim.wait_ready())
        self.assertTrue(self.wait_status(0, registration="registered"), self.lines)
        self.assertTrue(self.wait_status(1, registration="registered"), self.lines)

    def step(self, command):
        """A command of the README's "Try it" section, as written there."""
        self.assertIn("\n    " + command + "\n", self.text, "the README no longer has this step")
        return command

    def shell(self, prelude=""):
        sh = Shell(dict(os.environ, BOARD_ROOT=self.board.root), prelude)
        self.addCleanup(sh.close)
        return sh

    def sh(self, shell, command, timeout=60.0):
        """A README step run in shell; its output (the step must succeed)."""
        out, rc = shell.run(self.step(command), timeout)
        self.assertEqual(rc, 0, (command, out))
        return out

    def status(self):
        self.gate.read(0.02)
        self.lines = status_lines(self.board.root)
        return self.lines

    def wait_status(self, line, timeout=20.0, **want):
        def seen():
            st = self.status().get(line)
            return st is not None and all(st[k] == v if isinstance(v, str) else v(st[k]) for k, v in want.items())
        return wait_for(seen, timeout=timeout, step=0.1)

    def rtp_out(self, line):
        return int(self.status()[line]["rtp_out"])

    def test_the_status_lines_show_both_lines_in_the_terminals_encoding(self):
        lines = self.status()
        self.assertEqual(sorted(lines), [0, 1], lines)
        for line, number in ((0, "8001"), (1, "8002")):
            st = lines[line]
            self.assertEqual((st["number"], st["call"], st["far"], st["ptt"], st["cor"]),
                             (number, "idle", "-", "off", "off"), st["text"])
            # The gateway's own text for "no codec" (GBK in the segment) comes out decoded.
            self.assertEqual(st["codec"], "不使用", st["text"])

    def test_a_linphone_phone_calls_line_8001(self):
        why = phones.available()
        if why:
            self.skipTest(why)
        phones.give_network()
        uid = harness.claim_uid()
        self.assertIsNotNone(uid)
        self.addCleanup(harness.release_uid, uid)
        # The phone's daemon finds its socket by its user id: this test's phone runs as a user
        # of its own, so tests running at once each reach their own phone.
        sh = self.shell('linphonecsh() { setpriv --reuid %d --regid %d --clear-groups linphonecsh "$@"; }' % (uid, uid))
        self.addCleanup(self.end_phone, sh, uid)

        self.sh(sh, "phone=$(mktemp -d) && mkdir -p $phone/.local/share/linphone && cp scripts/phone.rc $phone/rc")
        sh.run("chown -R %d:%d $phone" % (uid, uid))
        self.sh(sh, "HOME=$phone linphonecsh init -c $phone/rc")
        self.assertTrue(wait_for(lambda: sh.run(self.step("linphonecsh status register"))[0].startswith(
            b"registered, identity=sip:9001@127.0.0.1"), timeout=20, step=0.2))
        sh.run(self.step('linphonecsh generic "soundcard use files"'))
        sh.run(self.step("linphonecsh dial sip:8001@127.0.0.1"))
        self.assertIn("`talking`, `far=9001@127.0.0.1:7078`", self.text)
        self.assertTrue(self.wait_status(0, call="talking", far="9001@127.0.0.1:7078", codec="G711A"), self.lines)

        # The radio's tone reaches the phone.
        sh.run(self.step('linphonecsh generic "record $phone/heard.wav"'))
        sent = self.rtp_out(0)
        self.sh(sh, "scripts/board.py voice 0 tone")
        self.assertTrue(self.wait_status(0, rtp_out=lambda n: int(n) >= sent + 100), self.lines)
        self.sh(sh, "scripts/board.py voice 0 silence")

        # The phone's tone reaches the radio, caught in the WAV.
        self.sh(sh, "sox -n -r 8000 -c 1 -b 16 $phone/say.wav synth 10 sine 440 vol 0.5")
        heard = self.sim.chan(DSP_CHN[0])["rx"]
        sh.run(self.step('linphonecsh generic "play $phone/say.wav"'))
        self.assertTrue(wait_for(lambda: self.sim.chan(DSP_CHN[0])["peak"] > 5000 and
                                 self.sim.chan(DSP_CHN[0])["rx"] > heard + 10, timeout=20), self.sim.chan(DSP_CHN[0]))
        wav = self.sh(sh, "scripts/board.py capture 0 3 radio0.wav")
        self.assertEqual(wav.strip().decode(), self.board.path("radio0.wav"))

        sh.run(self.step("linphonecsh generic terminate"))
        self.assertTrue(self.wait_status(0, call="idle"), self.lines)
        self.assertIn("near 1000 in the first, near 440 in\nthe second", self.text)
        for command, hz in (("sox $phone/heard.wav -n stat", 1000), ("sox $BOARD_ROOT/radio0.wav -n stat", 440)):
            got = frequency(self.sh(sh, command))
            self.assertIsNotNone(got, command)
            self.assertLess(abs(got - hz), hz * 0.15, (command, got))

    def end_phone(self, sh, uid):
        try:
            sh.run(self.step("linphonecsh exit"), timeout=20)
        except AssertionError:
            pass
        # Any daemon left runs as the phone's claimed user: it is this test's.
        daemons = types.SimpleNamespace(uid=uid)
        if not wait_for(lambda: not phones.Linphone._daemons(daemons), timeout=5):
            for pid in phones.Linphone._daemons(daemons):
                os.kill(pid, 9)

    def test_the_radio_on_line_0_dials_line_1_and_talks(self):
        sh = self.shell()
        self.assertIn("off-hook key `*0` and hears the\ndial tone (status `dial-tone`", self.text)
        self.assertIn("once line 0's status shows `PTT=off` again", self.text)
        # The dial tone's phases are watched on status lines printed as they change, as
        # ./run.sh shows them: a start of status.py for each look would hold the number back
        # by seconds on a loaded machine, and the gateway waits T_PTT_GET_DTMF for it.
        printer = StatusPy(self.board.root, pump=lambda: self.gate.read(0.02))
        self.addCleanup(printer.close)
        self.assertTrue(printer.wait_status(0, call="idle", timeout=60), printer.out)
        dial_line_1(self, self.sim, lambda command: self.sh(sh, command),
                    lambda: self.assertTrue(printer.wait_status(0, call="dial-tone", ptt="off"), printer.lines),
                    lambda: flow_log(self.board.root),
                    lambda: self.assertTrue(printer.wait_status(0, call="idle", far="-"), printer.lines))
        self.assertTrue(self.wait_status(1, call="talking", far=lambda f: f.startswith("8001@")), self.lines)
        self.assertTrue(self.wait_status(0, call="talking", far=lambda f: f.startswith("8002@")), self.lines)

        self.sh(sh, "scripts/board.py cor 0 on")
        self.sh(sh, "scripts/board.py voice 0 tone")
        self.assertTrue(self.wait_status(1, ptt="on"), self.lines)
        self.assertEqual((self.lines[0]["cor"], self.lines[0]["ptt"]), ("on", "off"), self.lines[0]["text"])
        self.assertIn(b"line 1 on", self.sh(sh, "scripts/board.py ptt"))
        self.sh(sh, "scripts/board.py cor 0 off")
        self.sh(sh, "scripts/board.py voice 0 silence")
        self.assertTrue(self.wait_status(1, ptt="off"), self.lines)

        self.sh(sh, "scripts/board.py keys 0 '##'")
        self.assertTrue(self.wait_status(0, call="idle", far="-"), self.lines)
        self.assertTrue(self.wait_status(1, call="idle", far="-"), self.lines)


class BoardClient(LineBoard):
    """board.py and the status lines in a call of a plain UDP phone (no linphone needed)."""
    # The phone talks only while the radio's side is recorded: the line's silence timer must
    # not end the call while a loaded machine takes seconds to start status.py for one look.
    key_and_time = dict(KEY_AND_TIME, T_BUSY_TONE=5, T_NO_RTP=60)

    def setUp(self):
        super().setUp()
        self.env = dict(os.environ, BOARD_ROOT=self.board.root)

    def board_py(self, *args):
        r = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "board.py"), *args], env=self.env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        return r.returncode, r.stdout.decode()

    def status(self, line):
        self.gate.read(0.02)
        return status_lines(self.board.root).get(line)

    def test_cor_capture_and_status_in_a_call(self):
        # COR is one bit per line: keying one radio leaves the other as it was.
        for args, want in ((("0", "on"), ("on", "off")), (("1", "on"), ("on", "on")), (("0", "off"), ("off", "on")),
                           (("1", "off"), ("off", "off"))):
            self.assertEqual(self.board_py("cor", *args)[0], 0)
            self.assertEqual((self.status(0)["cor"], self.status(1)["cor"]), want, args)

        callid = self.talking_call(b"client")
        st = self.status(0)
        self.assertEqual((st["call"], st["far"], st["codec"]), ("talking", "9001@127.0.0.1:%d" % self.media_port, "G711A"))

        # The phone's loud A-law voice is what the radio hears: the WAV holds it decoded.
        seq = [0]

        def talk():
            seq[0] += 1
            self.media.sendto(loud(8, seq[0], seq[0] * 160), ("10.77.0.5", 20000))
        capture = subprocess.Popen([os.path.join(SOURCE_DIR, "scripts", "board.py"), "capture", "0", "2", "var/heard.wav"],
                                   env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(capture.wait)
        while capture.poll() is None:
            talk()
            self.gate.read(0.02)
        out = capture.communicate()[0].decode()
        self.assertEqual((capture.returncode, out.strip()), (0, self.board.path("var/heard.wav")), out)
        with wave.open(self.board.path("var/heard.wav"), "rb") as w:
            self.assertEqual((w.getnchannels(), w.getsampwidth(), w.getframerate()), (1, 2, 8000))
            frames = w.readframes(w.getnframes())
        samples = struct.unpack("<%dh" % (len(frames) // 2), frames)
        self.assertGreaterEqual(len(samples), 160 * 5)
        self.assertEqual(len(samples) % 160, 0)
        # 0xAA and 0x2A are A-law's loudest codes, +32256 and -32256.
        self.assertEqual(set(samples), {32256, -32256})
        self.assertFalse([n for n in os.listdir(self.board.path("var")) if n.endswith(".g711")])
        self.assertGreater(int(self.status(0)["rtp_in"]), 0)

        # The phone hangs up: the busy tone keys the radio, seen in the status lines status.py
        # prints as it runs (a start of the script for each look can take longer, on a loaded
        # machine, than the tone).
        printer = subprocess.Popen([sys.executable, STATUS, "--root", self.board.root], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        self.addCleanup(printer.wait)
        self.addCleanup(printer.terminate)
        printed = b""

        def shown(since, **want):
            """Whether a line printed for line 0 from byte since on shows want."""
            nonlocal printed
            end = time.time() + 60
            while time.time() < end:
                self.gate.read(0.01)
                if select.select([printer.stdout], [], [], 0.1)[0]:
                    printed += os.read(printer.stdout.fileno(), 65536)
                for m in STATUS_LINE.finditer(printed[since:].decode()):
                    st = dict(zip(STATUS_FIELDS, m.groups()[1:]))
                    if m.group(1) == "0" and all(st[k] == v for k, v in want.items()):
                        return True
            return False
        self.assertTrue(shown(0, call="talking"), printed)
        hung_up = len(printed)
        self.phone.send(self.phone.request(b"BYE", callid, b"8001", 2))
        self.assertTrue(shown(hung_up, ptt="on"), printed)
        self.assertTrue(shown(hung_up, call="idle"), printed)

    def test_the_client_refuses_bad_requests(self):
        for args in (("capture", "0", "1", "../out.wav"), ("voice", "0", "loud"), ("cor", "9", "on"), ("keys", "0")):
            rc, out = self.board_py(*args)
            self.assertNotEqual(rc, 0, (args, out))
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.board.root), "out.wav")))


class Printed:
    """A program that prints status lines as it runs (./run.sh, status.py), read as they come:
    out holds all it printed, lines the last status line of each radio line. pump, when set,
    is called while waiting (to read the gateway's own output)."""
    pump = None

    def read(self, timeout):
        if self.pump is not None:
            self.pump()
        if select.select([self.p.stdout], [], [], timeout)[0]:
            chunk = os.read(self.p.stdout.fileno(), 65536)
            if chunk:
                self.out += chunk
                for m in STATUS_LINE.finditer(chunk.decode("utf-8", errors="replace")):
                    self.lines[int(m.group(1))] = dict(zip(STATUS_FIELDS, m.groups()[1:]), text=m.group(0))
                return True
        return False

    def wait_out(self, pattern, timeout=60.0):
        end = time.time() + timeout
        while time.time() < end:
            m = re.search(pattern, self.out, re.M)
            if m:
                return m
            if not self.read(min(0.5, max(0.0, end - time.time()))) and self.p.poll() is not None:
                break
        return re.search(pattern, self.out, re.M)

    def wait_status(self, line, timeout=30.0, **want):
        """Waits until the last status line printed for line shows want."""
        def seen():
            st = self.lines.get(line)
            return st is not None and all(st[k] == v if isinstance(v, str) else v(st[k]) for k, v in want.items())
        end = time.time() + timeout
        while not seen() and time.time() < end:
            self.read(0.2)
        return seen()


class StatusPy(Printed):
    """scripts/status.py printing the status lines of the board at root as they change."""

    def __init__(self, root, pump=None):
        self.p = subprocess.Popen([sys.executable, STATUS, "--root", root], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
        self.out = b""
        self.lines = {}
        self.pump = pump

    def close(self):
        self.p.terminate()
        self.p.wait(timeout=30)
        self.p.stdout.close()


class RunScript(Printed):
    """./run.sh as a person starts it (as root, or as user when given, through setpriv), on a
    board root of its own, with the build's programs; its output is read as it comes."""

    def __init__(self, user=None, root=None, prepare=None):
        """root: a board root (default one of its own); prepare(root) changes the laid-out board
        before the run starts."""
        self.tmp = tempfile.mkdtemp(prefix="run-sh-")
        self.root = root or os.path.join(self.tmp, "board")
        if prepare is not None:
            subprocess.run([os.path.join(SOURCE_DIR, "scripts", "make_board.sh"), self.root], check=True,
                           stdout=subprocess.DEVNULL)
            prepare(self.root)
        self.as_user = [] if user is None else ["setpriv", "--reuid", str(user), "--regid", str(user),
                                                "--clear-groups"]
        if user is not None:
            os.chown(self.tmp, user, user)
        self.env = dict(os.environ, RUN_ROOT=self.root, RUN_BUILD=harness.BUILD_DIR, SHELL="/bin/bash")
        # A session of its own: only the signals the test sends reach it.
        self.p = subprocess.Popen(self.as_user + [os.path.join(SOURCE_DIR, "run.sh")], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, env=self.env, start_new_session=True)
        self.out = b""
        self.lines = {}

    def close(self):
        if self.p.poll() is None:
            os.killpg(self.p.pid, signal.SIGKILL)
            self.p.wait()
        self.p.stdout.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def namespace_users(ns):
    """The processes whose network namespace is ns (those this test may look at)."""
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink("/proc/%s/ns/net" % pid) == ns:
                pids.append(int(pid))
        except OSError:
            pass
    return pids


class RunSh(unittest.TestCase):
    """./run.sh and the shell command it prints, as root (here without a way into process 1's
    namespaces: the test's own namespace is not the machine's) and as a normal user."""

    def test_as_root_stopped_by_sigterm(self):
        self.try_run(None, signal.SIGTERM)

    def test_as_a_normal_user_stopped_by_sigint(self):
        uid = harness.claim_uid()
        if uid is None:
            self.skipTest("no spare user id in this namespace (the tests run as a normal user)")
        self.addCleanup(harness.release_uid, uid)
        self.try_run(uid, signal.SIGINT)

    def try_run(self, user, stop):
        text = readme_try_it()
        run = RunScript(user)
        self.addCleanup(run.close)
        printed = run.wait_out(rb"^shell inside: +(.+)$")
        self.assertIsNotNone(printed, run.out)
        self.assertIsNotNone(run.wait_out(rb"^board address: .*reached from a shell inside only"), run.out)
        command = printed.group(1).decode()
        self.assertEqual("--user" in command, user is not None, command)
        target = int(re.search(r"--target (\d+)", command).group(1))
        ns = os.readlink("/proc/%d/ns/net" % target)
        for line in (0, 1):
            self.assertTrue(run.wait_status(line, registration="registered", timeout=60), run.out[-3000:])

        sh = Shell(run.env, argv=run.as_user + ["bash", "-c", command])
        self.addCleanup(sh.close)

        def step(command):
            self.assertTrue("\n    " + command + "\n" in text, "the README no longer has %r" % command)
            out, rc = sh.run(command)
            self.assertEqual(rc, 0, (command, out))
            return out
        # The shell is on the board: its eth0, its radios.
        out, rc = sh.run("ip -brief addr show eth0")
        self.assertIn(b"10.77.0.5/24", out)

        # The two radios talk, as the README says, seen in the status lines ./run.sh prints.
        sim = SimBoard(types.SimpleNamespace(path=lambda rel: os.path.join(run.root, rel)))
        self.addCleanup(sim.close)
        os.chmod(sim.me, 0o777)   # the board's program may run as the user
        dial_line_1(self, sim, step,
                    lambda: self.assertTrue(run.wait_status(0, call="dial-tone", ptt="off"), run.lines),
                    lambda: flow_log(run.root),
                    lambda: self.assertTrue(run.wait_status(0, call="idle", far="-"), run.lines))
        self.assertTrue(run.wait_status(1, call="talking", far=lambda f: f.startswith("8001@")), run.lines)
        self.assertTrue(run.wait_status(0, call="talking", far=lambda f: f.startswith("8002@")), run.lines)
        step("scripts/board.py cor 0 on")
        step("scripts/board.py voice 0 tone")
        self.assertTrue(run.wait_status(1, ptt="on"), run.lines)
        self.assertTrue(run.wait_status(0, cor="on", ptt="off"), run.lines)
        self.assertIn(b"line 1 on", step("scripts/board.py ptt"))
        step("scripts/board.py cor 0 off")
        step("scripts/board.py voice 0 silence")
        self.assertTrue(run.wait_status(1, ptt="off"), run.lines)
        step("scripts/board.py keys 0 '##'")
        self.assertTrue(run.wait_status(0, call="idle", far="-"), run.lines)
        self.assertTrue(run.wait_status(1, call="idle", far="-"), run.lines)

        # The four-wire board's status frame reaches its serial peer.
        step("scripts/board.py line4 1 0 0 1")
        self.assertTrue(wait_for(lambda: b"68 01 01 01 95 EC 00 01 01 10  inputs 1 0 0 1" in
                                 step("scripts/board.py frames"), timeout=20, step=0.5))
        sh.close()

        with open(os.path.join(run.root, "tmp/log/radiogate.out"), "rb") as f:
            self.assertNotIn(gbk("失败!!!"), f.read())

        # A stop sent to the script's own process ends everything and leaves nothing behind.
        os.kill(run.p.pid, stop)
        self.assertEqual(run.p.wait(timeout=60), 0, run.out[-2000:])
        while run.read(0.1):
            pass
        self.assertTrue(run.out.rstrip().endswith(b"sipswitch and radiogate ended"), run.out[-2000:])
        self.assertEqual(namespace_users(ns), [])
        for tty in ("ttyS1", "ttyS2", "ttyS3"):
            self.assertFalse(os.path.lexists(os.path.join(run.root, "dev", tty)), tty)
        self.assertEqual([n for n in os.listdir(os.path.join(run.root, "var")) if n.startswith("board-py-")], [])


class RunMistakes(unittest.TestCase):
    """A user's mistakes with ./run.sh are named on its terminal, and nothing is lost: a second
    run on a board root in use, a damaged DSP firmware image, a damaged database."""

    def start(self, **kw):
        run = RunScript(**kw)
        self.addCleanup(run.close)
        return run

    def stop(self, run):
        os.kill(run.p.pid, signal.SIGTERM)
        self.assertEqual(run.p.wait(timeout=60), 0, run.out[-2000:])

    def test_a_second_run_on_a_board_root_in_use_refuses_and_the_first_goes_on(self):
        sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))
        import board
        first = self.start()
        for line in (0, 1):
            self.assertTrue(first.wait_status(line, registration="registered", timeout=60), first.out[-3000:])
        second = self.start(root=first.root)
        self.assertEqual(second.p.wait(timeout=60), 1)
        while second.read(0.5):
            pass
        self.assertIn(b"the board root %s is in use by another ./run.sh (PID %d)" % (first.root.encode(), first.p.pid),
                      second.out)
        self.assertIn(b"RUN_ROOT=", second.out)
        self.assertNotIn(b"shell inside:", second.out)
        # The first run's board still answers its own client, its serial ports are its own, and
        # its lines stay registered.
        with board.Board(first.root) as b:
            self.assertEqual(b.send("ping"), "ok")
        for tty in ("ttyS1", "ttyS2", "ttyS3"):
            self.assertTrue(os.path.islink(os.path.join(first.root, "dev", tty)), tty)
        self.assertIsNone(first.p.poll())
        first.read(1)
        self.assertEqual([first.lines[line]["registration"] for line in (0, 1)], ["registered", "registered"], first.lines)
        self.stop(first)

    def test_a_board_root_of_another_user_is_named(self):
        uid = harness.claim_uid()
        if uid is None:
            self.skipTest("no spare user id in this namespace (the tests run as a normal user)")
        self.addCleanup(harness.release_uid, uid)
        theirs = tempfile.mkdtemp(prefix="run-sh-root-")
        self.addCleanup(shutil.rmtree, theirs, True)
        os.chmod(theirs, 0o755)
        run = self.start(user=uid, root=theirs)
        self.assertEqual(run.p.wait(timeout=60), 1)
        while run.read(0.5):
            pass
        self.assertIn(b"cannot write %s/run.lock: the board root %s is not this user's" % ((theirs.encode(),) * 2), run.out)
        self.assertIn(b"RUN_ROOT=", run.out)

    def test_a_damaged_firmware_image_is_named_and_shown_on_the_status_lines(self):
        def damage(root):
            os.truncate(os.path.join(root, "root/profile/program"), 700)
        run = self.start(prepare=damage)
        told = run.wait_out(rb"^radiogate: DSP 1 did not start, calls carry no voice: Boot failed, "
                            rb"Reason\[Boot image truncated\] \(firmware .*/root/profile/program\)$", timeout=60)
        self.assertIsNotNone(told, run.out[-3000:])
        for line in (0, 1):
            self.assertTrue(run.wait_status(line, registration="registered", dsp="not running", timeout=60),
                            run.out[-3000:])
        self.stop(run)

    def test_a_damaged_database_is_named_and_kept(self):
        junk = bytes((i * 131 + 7) & 0xFF for i in range(4096))

        def damage(root):
            with open(os.path.join(root, "var/www/QVD.db"), "wb") as f:
                f.write(junk)
        run = self.start(prepare=damage)
        self.assertEqual(run.p.wait(timeout=60), 1, run.out[-3000:])
        while run.read(0.5):
            pass
        text = run.out.decode("utf-8")  # the gateway's GBK is shown decoded
        self.assertIn("radiogate: database %s/var/www/QVD.db cannot be read: file is not a database\n" % run.root, text)
        self.assertIn("radiogate: [main]<ERROR> : 系统初始化失败,系统退出......\n", text)
        self.assertNotIn("LIBSIP", text)
        with open(os.path.join(run.root, "var/www/QVD.db"), "rb") as f:
            self.assertEqual(f.read(), junk)


class OwnServerAndPhone(unittest.TestCase):
    """The README's section on a user's own SIP server and phone, its commands run as written:
    the lines register with a Kamailio at the address this machine has on rgate0 (here an
    address of the test's own namespace), and a phone registers with the board's switch."""

    def test_the_lines_register_with_kamailio_and_a_phone_with_the_switch(self):
        for tool in ("kamailio", "sipsak", "sqlite3"):
            if shutil.which(tool) is None:
                self.skipTest("no %s" % tool)
        from test_line_proxy import kamailio_config
        text = readme_section("Your own SIP server and phone")
        commands = [line[4:] for line in text.splitlines() if line.startswith("    ")]
        self.assertEqual(commands[0], "db=board/var/www/QVD.db")
        board = gate_board()
        self.addCleanup(board.close)
        subprocess.run(["ip", "addr", "add", "10.77.0.1/32", "dev", "lo"], check=True)
        self.addCleanup(subprocess.run, ["ip", "addr", "del", "10.77.0.1/32", "dev", "lo"])
        sh = Shell(dict(os.environ, BOARD_ROOT=board.root), "db=%s" % board.path("var/www/QVD.db"))
        self.addCleanup(sh.close)
        outs = {}
        for command in commands[1:]:
            if command.startswith("sqlite3 "):
                out, rc = sh.run(command)
                self.assertEqual(rc, 0, (command, out))
                outs[command] = out
        self.assertEqual(sorted(outs[commands[-2]].split()), [b"IP_SWITCH_0|10.77.0.1", b"PORT_SWITCH_0|5070"])

        kam = start_kamailio(kamailio_config(False).replace("#!KAMAILIO\n", "#!KAMAILIO\nlisten=udp:10.77.0.1:5070\n"))
        self.addCleanup(kam.close)
        sw = start_switch(board)
        self.addCleanup(sw.stop)
        gate = start_gate(board)
        self.addCleanup(gate.stop)
        self.assertTrue(gate.wait_ready(), gate.out[-2000:])
        lines = {}

        def registered():
            gate.read(0.02)
            lines.update(status_lines(board.root))
            return [lines.get(n, {}).get("registration") for n in (0, 1)] == ["registered", "registered"]
        self.assertTrue(wait_for(registered, timeout=30, step=0.2), lines)
        self.assertRegex(kam.log(), rb"got REGISTER from 10\.77\.0\.5:5062 .*sip:10\.77\.0\.1:5070")

        phone = commands[-1]
        self.assertTrue(phone.startswith("sipsak "), phone)
        out, rc = sh.run(phone)
        self.assertEqual(rc, 0, out)
        # The switch took the phone's binding, without a challenge. Its log is written out at
        # the end of the loop's pass, which may come after the phone has its 200.
        def switch_log():
            try:
                with open(board.path("tmp/log/softswitch.log"), "rb") as f:
                    return f.read()
            except FileNotFoundError:
                return b""
        self.assertTrue(wait_for(lambda: b"Contact: sip:9002@10.77.0.1:5072\r\n" in switch_log(), timeout=30),
                        switch_log()[-2000:])
        log = switch_log()
        self.assertRegex(log, rb"send data = \nSIP/2\.0 200 [^\n]*\n(?:[^\n]+\n)*?Call-ID: \d+@127\.0\.0\.1")
        self.assertNotIn(b"SIP/2.0 401", log)


class StatusPrinter(unittest.TestCase):
    """What status.py prints from rounds of line states: changes, the RTP counters of a call at
    most every few seconds, a heartbeat a minute."""

    def test_rounds(self):
        sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))
        import status
        idle = ("registered", "idle", "-", "-", "off", "off")
        talking = ("registered", "talking", "9001@127.0.0.1:7078", "G711A", "off", "off")
        keyed = talking[:4] + ("on", "off")
        # (seconds since the start, line 0's state, its RTP counters, printed lines that name line 0)
        rounds = [
            (0, idle, (0, 0), 1),             # the first round shows every line
            (0.25, idle, (0, 0), 0),
            (30, idle, (0, 0), 0),
            (59.9, idle, (0, 0), 0),
            (60, idle, (0, 0), 0),            # the heartbeat, not a line
            (61, talking, (0, 1), 1),         # a change is printed at once
            (62, talking, (10, 50), 0),       # counters only: not yet
            (65.9, talking, (190, 245), 0),
            (66, talking, (200, 250), 1),     # five seconds on
            (66.25, keyed, (212, 250), 1),    # PTT keyed: at once
            (80, keyed, (212, 250), 0),       # nothing moved
            (81, idle, (212, 250), 1),
            (90, idle, (300, 300), 0),        # an idle line's counters are not printed
        ]
        now = [0.0]
        printed = []
        printer = status.Printer(out=printed.append, clock=lambda: now[0])
        for at, state, rtp, lines in rounds:
            with self.subTest(at=at):
                now[0] = at
                before = len(printed)
                printer.round([(0, "8001", state, rtp), (1, "8002", idle, (0, 0))])
                new = printed[before:]
                self.assertEqual(sum(" line 0 " in t for t in new), lines, new)
                if at > 0:
                    self.assertFalse([t for t in new if " line 1 " in t], new)
                self.assertEqual(sum("no change" in t for t in new), 1 if at == 60 else 0, new)
        self.assertIn("rtp in=200 out=250", printed[-3])


class FakeBoard:
    """A control socket at a scratch board root that answers as a loaded or muddled board may:
    each answer comes delay seconds late and, with stale, behind the replies of the request
    before it (a late reply to a request its client gave up on, and one without a request id);
    answers says what each command gets."""

    def __init__(self, answers, delay=0.0, stale=True):
        self.root = tempfile.mkdtemp(prefix="fake-board-")
        os.makedirs(os.path.join(self.root, "dev"))
        os.makedirs(os.path.join(self.root, "var"))
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(os.path.join(self.root, "dev/AG0.ctl"))
        self.answers, self.delay, self.stale = answers, delay, stale
        self.commands = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def answer(self, command):
        for start, reply in self.answers:
            if command.startswith(start):
                return reply
        return "error: unknown command"

    def serve(self):
        before = ("", "ok")   # the request id and reply of the request before
        while True:
            try:
                data, client = self.sock.recvfrom(65536)
            except OSError:
                return
            words = data.decode().split(" ", 1)
            tag, command = (words[0] + " ", words[1]) if words[0].startswith("@") else ("", data.decode())
            self.commands.append(command)
            time.sleep(self.delay)
            reply = self.answer(command)
            try:
                for sent in ((before[0] + before[1], before[1]) if self.stale else ()) + (tag + reply,):
                    self.sock.sendto(sent.encode(), client)
            except OSError:
                pass
            before = (tag, reply)

    def close(self):
        self.sock.close()
        shutil.rmtree(self.root, ignore_errors=True)


class BoardReplies(unittest.TestCase):
    """The board's clients take each reply for the request it answers: a late reply or one
    without the request's id is dropped, a board slow to answer is waited for, and a reply the
    status lines cannot read shows "?" there instead of ending the printer."""
    BOARD_PY = os.path.join(SOURCE_DIR, "scripts", "board.py")
    ANSWERS = [("ptt", "word=2"), ("cor", "word=1"), ("chan 1", "open=1 rx=7 tx=9 decoder=3"),
               ("chan 2", "open=1 rx=11 tx=13 decoder=3"), ("running", "yes"), ("set ", "ok")]

    def fake(self, answers, delay=0.0, stale=True):
        board = FakeBoard(answers, delay, stale)
        self.addCleanup(board.close)
        return board

    def status_once(self, board):
        """status.py's one round on the fake board (the line records from a scratch segment)."""
        seg = Segment(create=True)
        self.addCleanup(seg.remove)
        r = subprocess.run([sys.executable, STATUS, "--root", board.root, "--once"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=120)
        out = r.stdout.decode("utf-8", errors="replace")
        self.assertNotIn("Traceback", out)
        self.assertEqual(r.returncode, 0, out)
        lines = {int(m.group(1)): dict(zip(STATUS_FIELDS, m.groups()[1:])) for m in STATUS_LINE.finditer(out)}
        self.assertEqual(sorted(lines), [0, 1], out)
        return lines

    def test_the_status_lines_take_each_reply_for_its_own_request(self):
        lines = self.status_once(self.fake(self.ANSWERS))
        self.assertEqual([(st["ptt"], st["cor"], st["rtp_in"], st["rtp_out"]) for st in (lines[0], lines[1])],
                         [("off", "on", "7", "9"), ("on", "off", "11", "13")])

    def test_replies_the_status_lines_cannot_read_show_a_question_mark(self):
        # A PTT reply that is an error, a COR word that is no number, a channel without its
        # counters and an empty reply about the DSP, each with its request's id.
        board = self.fake([("ptt", "error: busy"), ("cor", "word=x"), ("chan 1", "open=1"), ("chan 2", ""),
                           ("running", "")], stale=False)
        for st in self.status_once(board).values():
            self.assertEqual((st["ptt"], st["cor"], st["rtp_in"], st["rtp_out"]), ("?", "?", "?", "?"))

    def test_a_board_slow_to_answer_is_waited_for(self):
        # Four seconds a reply, and each behind the late replies of the requests before it.
        board = self.fake([("cor", "word=3"), ("set ", "ok")], delay=4.0)
        r = subprocess.run([self.BOARD_PY, "cor", "0", "off"], env=dict(os.environ, BOARD_ROOT=board.root),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        self.assertEqual((r.returncode, r.stdout), (0, b""))
        self.assertEqual(board.commands, ["cor", "set cor 2"])
        self.assertEqual([n for n in os.listdir(os.path.join(board.root, "var")) if n.startswith("board-py-")], [])

    def test_a_board_that_is_gone_is_told_at_once(self):
        # The socket file stays, nobody reads it: radiogate ended uncleanly.
        root = tempfile.mkdtemp(prefix="gone-board-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        os.makedirs(os.path.join(root, "dev"))
        os.makedirs(os.path.join(root, "var"))
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as gone:
            gone.bind(os.path.join(root, "dev/AG0.ctl"))
        r = subprocess.run([self.BOARD_PY, "ptt"], env=dict(os.environ, BOARD_ROOT=root),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"radiogate is not running", r.stdout)




class SerialFrames(unittest.TestCase):
    """board.py frames: status frames found in what the serial peers noted, whole or split over
    reads, among register frames; a frame whose checksum does not hold is shown as such."""

    def test_frames_from_the_serial_log(self):
        sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))
        import board
        root = tempfile.mkdtemp(prefix="frames-")
        self.addCleanup(shutil.rmtree, root)
        os.mkdir(os.path.join(root, "var"))
        with open(os.path.join(root, board.SERIAL_LOG), "w") as f:
            f.write("10:00:01.000 ttyS2 68 01 01 01 8B EC 00 01 0B 10\n"
                    "10:00:02.000 ttyS3 FC F3 3B 1E 0F 5A 00 68 01 01\n"   # a register frame, then a split one
                    "10:00:02.500 ttyS2 68 01 01 01 95\n"
                    "10:00:02.600 ttyS3 01 8B EC 00 01 0B 10\n"
                    "10:00:03.000 ttyS2 EC 00 01 01 10 68 01 01 01 00 00 00 01 01 10\n")
        got = [(when, port, frame.hex(" ").upper(), inputs) for when, port, frame, inputs in board.status_frames(root)]
        self.assertEqual(got, [
            ("10:00:01.000", "ttyS2", "68 01 01 01 8B EC 00 01 0B 10", "0 0 0 0"),
            ("10:00:02.600", "ttyS3", "68 01 01 01 8B EC 00 01 0B 10", "0 0 0 0"),
            ("10:00:03.000", "ttyS2", "68 01 01 01 95 EC 00 01 01 10", "1 0 0 1"),
            ("10:00:03.000", "ttyS2", "68 01 01 01 00 00 00 01 01 10", None),
        ])


if __name__ == "__main__":
    main()
