"""Scratch board roots, the starters of the programs and the one launcher every black-box
script runs through (standard library only).

A script ends with `harness.main()`: it re-runs itself inside private user, network, IPC and
mount namespaces that hold an "eth0" and a hosts file and a name server address of the script's
own (add_host), then runs its tests. Programs start only through
`start_switch`, `start_gate`, `start_gate_broadcast`, `start_http` and `start_kamailio` (a stock
SIP proxy as a peer), which refuse to run outside those namespaces."""
import atexit
import fcntl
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
import unittest

# Absolute: programs run with the board root as their working directory.
BUILD_DIR = os.path.abspath(os.environ.get("BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build")))
SOURCE_DIR = os.path.abspath(os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")))
MAKE_BOARD = os.path.join(SOURCE_DIR, "scripts", "make_board.sh")

SETTINGS = "root/switch/sip_server.ini"
# What each program prints once it is up: the last line of sipswitch's banner, and the end of
# the last table box radiogate prints at start-up (the serial settings). radiogate binds its SIP
# socket only after that box, so its readiness waits for the socket too (Gate.wait_ready).
SWITCH_READY = re.compile(re.escape(b"*" * 65 + b"\n\n"))
GATE_READY = re.compile(rb"\| COM2_DATA_CONTROL .*?\n\n", re.S)
GATE_DB = "var/www/QVD.db"
# The HTTP broadcast server's own port, and its harness's line once it listens.
HTTP_PORT = 8081
HTTP_READY = b"http harness ready\n"
# How long a program may take to start before a test gives up on it. The waits end as soon as the
# program is ready or has exited: this bound only decides when a start that hangs fails, and a
# sanitized build starting beside fifteen other tests on two cores has taken over 10 s.
READY_S = 60.0
# How long a program may take to end once asked to or once it has quit. The waits end at its
# exit: this bound only decides when an end that hangs fails. A sanitized program's own exit
# work (the leak check) on two loaded cores has taken 8 s after its last line.
END_S = 60.0

# The address of the namespace's eth0.
ETH0_ADDR = "10.77.0.5"
ETH0_PREFIX = 24
_LAUNCHED = "BLACKBOX_NAMESPACES"


def gbk(text):
    return text.encode("gbk")


def _netns():
    return os.readlink("/proc/self/ns/net")


def _make_eth0():
    """One end of a veth pair named eth0, up with its address, and the loopback up."""
    for c in (["ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth0peer"],
              ["ip", "addr", "add", "%s/%d" % (ETH0_ADDR, ETH0_PREFIX), "dev", "eth0"],
              ["ip", "link", "set", "eth0", "up"],
              ["ip", "link", "set", "eth0peer", "up"],
              ["ip", "link", "set", "lo", "up"]):
        subprocess.run(c, check=True)


def _bind_file(source, target):
    """Mounts the file source over target, in this mount namespace only."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.mount(source.encode(), target.encode(), None, _MS_BIND, None) != 0:
        raise OSError(ctypes.get_errno(), "cannot bind %s over %s" % (source, target))


_MS_BIND, _MS_REC, _MS_PRIVATE = 0x1000, 0x4000, 0x40000


def _private_names():
    """The script's own /etc/hosts (a copy of the machine's, which add_host extends) and its own
    /etc/resolv.conf, which asks names of the script's loopback, where nothing answers unless a
    test runs a name server there (name_server.py): what a program resolves is what the test
    says, never what the machine's network holds. A name server that holds its answer is waited
    for as long as a test holds it, up to 30 s."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    # Nothing bound here may reach the machine's own mount namespace.
    if libc.mount(b"none", b"/", None, _MS_REC | _MS_PRIVATE, None) != 0:
        raise OSError(ctypes.get_errno(), "cannot make the mounts private")
    with tempfile.TemporaryDirectory(prefix="blackbox-names-") as d:
        hosts, resolv = os.path.join(d, "hosts"), os.path.join(d, "resolv.conf")
        with open("/etc/hosts") as machine, open(hosts, "w") as f:
            f.write(machine.read())
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n")
        for path in (hosts, resolv):
            os.chmod(path, 0o644)   # programs run as other users read them too
        # The mounts keep the files once their directory is gone.
        _bind_file(hosts, "/etc/hosts")
        _bind_file(resolv, "/etc/resolv.conf")


def add_host(name, addr):
    """From now on name resolves to addr through the script's hosts file."""
    _check_launched()
    with open("/etc/hosts", "a") as f:
        f.write("%s %s\n" % (addr, name))


# Run as root, the launcher's namespace keeps user and group ids 0..65535 as themselves, so a
# test can run programs as other users (claim_uid).
_MAPPED_IDS = 65536
_SPARE_UIDS = range(20000, 30000)


def _unshare_mapped(argv, env):
    """As root: unshare user, network, IPC and mount namespaces in a child whose user and group ids
    0..65535 stay themselves (only the parent namespace's root may write such a map), then run
    argv there; exits with the child's status."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newuser, clone_newnet, clone_newipc, clone_newns = 0x10000000, 0x40000000, 0x08000000, 0x00020000
    unshared_r, unshared_w = os.pipe()
    mapped_r, mapped_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(unshared_r)
        os.close(mapped_w)
        if libc.unshare(clone_newuser | clone_newnet | clone_newipc | clone_newns) != 0:
            os._exit(125)
        os.write(unshared_w, b"u")
        if os.read(mapped_r, 1) != b"m":
            os._exit(125)
        os.execvpe(sys.executable, [sys.executable, *argv], env)
    os.close(unshared_w)
    os.close(mapped_r)
    if os.read(unshared_r, 1) == b"u":
        for kind in ("uid_map", "gid_map"):
            with open("/proc/%d/%s" % (pid, kind), "w") as f:
                f.write("0 0 %d\n" % _MAPPED_IDS)
        os.write(mapped_w, b"m")
    os.close(mapped_w)
    _, status = os.waitpid(pid, 0)
    sys.exit(os.waitstatus_to_exitcode(status))


def launch(argv):
    """Re-runs the script (argv) inside private user, network, IPC and mount namespaces, unless
    it already runs inside them; there it lays out eth0, the hosts file and the name server
    address once. Ports, the loopback and System V
    segments (radiogate's key 5063) are then the script's own, so scripts run in parallel.
    Run as root, the namespace maps the ids 0..65535; otherwise only root (the caller)."""
    state = os.environ.get(_LAUNCHED)
    if state == _netns():
        return
    if state == "entering":
        _make_eth0()
        _private_names()
        os.environ[_LAUNCHED] = _netns()
        return
    env = dict(os.environ, **{_LAUNCHED: "entering"})
    if os.geteuid() == 0:
        _unshare_mapped(argv, env)
    os.execvpe("unshare", ["unshare", "--user", "--map-root-user", "--net", "--ipc", "--mount",
                           sys.executable, *argv], env)


def uid_mapped(uid):
    """True when uid is a user of the launcher's namespace."""
    with open("/proc/self/uid_map") as f:
        for line in f:
            inner, _, count = (int(x) for x in line.split())
            if inner <= uid < inner + count:
                return True
    return False


def _uid_lock(uid):
    return "/tmp/blackbox-uid-%d" % uid


# The lock of each id this process holds, open: the kernel lets go of it when the process ends,
# however it ends, so an id is never held by a test that is gone, and two scripts (of one run or
# of two runs side by side) can never both take the one free id.
_held_uids = {}


def claim_uid():
    """A user id of the launcher's namespace that no other running test holds, for a program
    that names shared files after its user (linphonec's socket in /tmp); None when the
    namespace maps no spare id. Give it back with release_uid."""
    for uid in _SPARE_UIDS:
        if not uid_mapped(uid):
            return None
        if uid in _held_uids:
            continue
        fd = os.open(_uid_lock(uid), os.O_CREAT | os.O_RDWR | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        # A daemon can outlive the script that claimed its id (linphonec detaches), and then
        # still answers at the id's socket: an id any process runs as is not free.
        if uid_pids(uid):
            os.close(fd)
            continue
        _held_uids[uid] = fd
        return uid
    return None


def uid_pids(uid, name=None):
    """The processes of the machine that run as uid (every launcher maps ids to themselves),
    only those of the program name when given."""
    pids = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/status" % pid) as f:
                status = f.read()
        except OSError:
            continue
        found = re.search(r"^Uid:\s+(\d+)", status, re.M)
        if found and int(found.group(1)) == uid and (name is None or re.search(r"^Name:\s+%s$" % re.escape(name), status, re.M)):
            pids.append(int(pid))
    return pids


def drop_scratch(path, what):
    """Removes a party's scratch folder; with KEEP_BOARD=1 keeps it, and says where."""
    if os.environ.get("KEEP_BOARD") == "1":
        print("%s kept at %s" % (what, path), file=sys.stderr)
    else:
        shutil.rmtree(path, ignore_errors=True)


def sip_answers(received, method):
    """The status lines of the answers among received (SIP texts, in order) to requests of
    method (bytes), in order."""
    cseq = re.compile(rb"^CSeq: *\d+ " + re.escape(method) + rb"\s*$", re.M)
    return [text.splitlines()[0] for text in received if text.startswith(b"SIP/2.0 ") and cseq.search(text)]


def release_uid(uid):
    fd = _held_uids.pop(uid, None)
    if fd is not None:
        os.close(fd)


# The exit status of a script none of whose cases ran, every one skipped: CTest shows such a
# script as skipped (blackbox_test's SKIP_RETURN_CODE), not as passed.
ALL_SKIPPED = 77


def _skipped_cases(result):
    """What the run skipped, one "name: reason" each: a case, or a whole class whose set-up
    skipped it."""
    out = []
    for test, reason in result.skipped:
        name = test.id() if isinstance(test, unittest.TestCase) else str(test)
        out.append("%s: %s" % (name.replace("__main__.", ""), reason))
    return out


def _ran_nothing(result):
    """True when every case the run looked at was skipped: a case counts as run unless it was
    skipped whole (a skipped sub-test leaves the rest of its case run)."""
    whole = sum(1 for test, _ in result.skipped
                if isinstance(test, unittest.TestCase) and not isinstance(test, unittest.case._SubTest))
    return result.testsRun - whole <= 0


class _LoaderWithout(unittest.TestLoader):
    """Loads every case but those of the named classes, which another CTest test of the same
    script runs: a long script is run as parts side by side, and a class added to it later
    still runs in the part that names none."""

    def __init__(self, without):
        super().__init__()
        self.without = without

    def getTestCaseNames(self, testCaseClass):
        if testCaseClass.__name__ in self.without:
            return []
        return super().getTestCaseNames(testCaseClass)


def _split_without(argv):
    """argv without its "--without A,B" (case classes left to another part), and those names;
    a name that is no case class of the script is a mistake, not a class to skip."""
    if "--without" not in argv:
        return argv, set()
    at = argv.index("--without")
    if at + 1 >= len(argv):
        sys.exit("--without needs the names of the case classes another part runs")
    names = set(n for n in argv[at + 1].split(",") if n)
    script = sys.modules["__main__"]
    unknown = sorted(n for n in names
                     if not (isinstance(getattr(script, n, None), type)
                             and issubclass(getattr(script, n), unittest.TestCase)))
    if unknown:
        sys.exit("--without names no case class of this script: %s" % ", ".join(unknown))
    return argv[:at] + argv[at + 2:], names


def main():
    """The entry of every black-box script: runs its cases (those of the case classes named
    after the script, or all but those named after --without), names those it skipped, and
    exits with ALL_SKIPPED when it ran none of them."""
    launch(sys.argv)
    argv, without = _split_without(sys.argv)
    program = unittest.main(module="__main__", argv=argv, testLoader=_LoaderWithout(without), exit=False)
    result = program.result
    skipped = _skipped_cases(result)
    if skipped:
        sys.stderr.write("skipped:\n" + "".join("  %s\n" % s for s in skipped))
    if not result.wasSuccessful():
        sys.exit(1)
    if skipped and _ran_nothing(result):
        sys.exit(ALL_SKIPPED)
    # As unittest itself: a run that found no case at all is no pass.
    sys.exit(5 if result.testsRun == 0 else 0)


def _check_launched():
    if os.environ.get(_LAUNCHED) != _netns():
        raise RuntimeError("programs run only inside the launcher's namespaces: end the script with harness.main()")


# Ports this script was given: the kernel may hand the same free port to two askings in a row
# (a switch's SIP and MGCP ports were once the same), so none is given twice.
_given_ports = set()


def _bindable(port, kinds):
    for kind in kinds:
        try:
            with socket.socket(socket.AF_INET, kind) as s:
                s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def free_port(kind=socket.SOCK_DGRAM, pair=False):
    """A port that is free for both UDP and TCP at the moment of asking, and not given before.
    With pair, an even port whose odd neighbour is free and not given either, and given with it:
    an RTP port whose RTCP port is the one above."""
    for _ in range(200):
        with socket.socket(socket.AF_INET, kind) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        ports = (port, port + 1) if pair else (port,)
        if (pair and port % 2) or any(p in _given_ports for p in ports):
            continue
        other = socket.SOCK_STREAM if kind == socket.SOCK_DGRAM else socket.SOCK_DGRAM
        if _bindable(port, (other,)) and all(_bindable(p, (kind, other)) for p in ports[1:]):
            _given_ports.update(ports)
            return port
    raise RuntimeError("no free port")


_board_template = None


def _laid_out_board():
    """A board root make_board.sh laid out in this process, the pattern every new board copies.
    The layout starts some thirty processes (two of them python3), and a process start costs tens
    of milliseconds on a small machine: laid out for every board, it was a fifth of what the
    black-box suite kept two cores busy with."""
    global _board_template
    if _board_template is None or not os.path.isdir(_board_template):
        _board_template = tempfile.mkdtemp(prefix="board-layout-")
        atexit.register(shutil.rmtree, _board_template, True)
        subprocess.run([MAKE_BOARD, _board_template], check=True, stdout=subprocess.DEVNULL)
    return _board_template


class Board:
    """A scratch board root laid out by scripts/make_board.sh, as ./run.sh lays out its own."""

    def __init__(self, keep=False):
        self.root = tempfile.mkdtemp(prefix="board-")
        self.keep = keep or os.environ.get("KEEP_BOARD") == "1"
        self.procs = []
        # Copied with fresh times, as a layout made now would have them.
        shutil.copytree(_laid_out_board(), self.root, symlinks=True, dirs_exist_ok=True,
                        copy_function=shutil.copy)

    def path(self, *parts):
        return os.path.join(self.root, *[p.lstrip("/") for p in parts])

    def write(self, rel, data, mode="w"):
        with open(self.path(rel), mode) as f:
            f.write(data)

    def read(self, rel, mode="rb"):
        with open(self.path(rel), mode) as f:
            return f.read()

    def exists(self, rel):
        return os.path.exists(self.path(rel))

    def write_settings(self, text):
        self.write(SETTINGS, text)

    def env(self):
        e = dict(os.environ)
        e["BOARD_ROOT"] = self.root
        return e

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
            for s in (p.stdin, p.stdout, p.stderr):
                if s:
                    s.close()
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)
        else:
            print("board kept at", self.root, file=sys.stderr)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _popen(board, exe, args, **kw):
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    p = subprocess.Popen([os.path.join(BUILD_DIR, exe), *args], cwd=board.root, env=board.env(), **kw)
    board.procs.append(p)
    return p


class Console:
    """A started process (a Popen) and everything it has printed on its console so far. Its
    standard output and error (when a pipe of its own) are read as they come, whatever the test
    is doing: a test that waits on a socket must never leave a full pipe that stops the program
    in a console write."""

    def __init__(self, p):
        self.p = p
        self.out = b""
        self.err = b""
        self._cond = threading.Condition()
        self._out_ended = False
        self._readers = [threading.Thread(target=self._drain, args=(pipe, name), daemon=True)
                         for pipe, name in ((p.stdout, "out"), (p.stderr, "err")) if pipe]
        for t in self._readers:
            t.start()

    def _drain(self, pipe, name):
        # A descriptor of the reader's own: the board may close the pipe's file while a read waits.
        fd = os.dup(pipe.fileno())
        try:
            while True:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:
                    chunk = b""
                with self._cond:
                    if chunk:
                        setattr(self, name, getattr(self, name) + chunk)
                    elif name == "out":
                        self._out_ended = True
                    self._cond.notify_all()
                if not chunk:
                    return
        finally:
            os.close(fd)

    def read(self, timeout):
        """Waits timeout seconds (less once the console has ended) while the console is read."""
        end = time.time() + timeout
        with self._cond:
            while not self._out_ended:
                left = end - time.time()
                if left <= 0:
                    return
                self._cond.wait(left)

    def _seen(self, marker, since):
        tail = self.out[since:]
        return marker.search(tail) is not None if isinstance(marker, re.Pattern) else marker in tail

    def wait_out(self, marker, since=0, timeout=10.0):
        """True once marker (bytes or a pattern) appears in the console output after byte since."""
        end = time.time() + timeout
        while not self._seen(marker, since):
            if time.time() >= end or self.p.poll() is not None:
                self.read(0.05)
                return self._seen(marker, since)
            self.read(0.05)
        return True

    def mark(self):
        """A position in the output; later waits look only at what comes after it."""
        self.read(0.01)
        return len(self.out)

    def poll(self):
        return self.p.poll()

    def send_signal(self, sig):
        self.p.send_signal(sig)

    def finish(self, timeout=END_S):
        """Waits for the end; the program itself then reads as a finished run."""
        self.p.wait(timeout=timeout)
        end = time.time() + timeout
        for t in self._readers:   # a child the program left may hold its console open
            t.join(max(0.0, end - time.time()))
        return self

    def end(self, ask, timeout=20):
        """Ends a program that quits on request: ask() while it runs, killed when it has not ended
        within timeout; then its console is read to the end."""
        if self.p.poll() is None:
            ask()
            try:
                self.p.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        return self.finish()

    def stop(self, sig=signal.SIGTERM, timeout=END_S):
        """Ends the program with sig; its exit status and what it printed on standard error."""
        self.p.send_signal(sig)
        self.finish(timeout)
        return self.p.returncode, self.err

    @property
    def returncode(self):
        return self.p.returncode

    @property
    def stdout(self):
        return self.out

    @property
    def stderr(self):
        return self.err


class Program(Console):
    """One program running on a board, ready once its console shows the marker ready."""

    def __init__(self, board, exe, ready, args=()):
        _check_launched()
        self.board = board
        self.ready = ready
        super().__init__(_popen(board, exe, args))

    def wait_ready(self, timeout=READY_S):
        return self.wait_out(self.ready, timeout=timeout)


def _socket_inodes(pid):
    """The inodes of the sockets process pid holds open."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fd_dir)
    except OSError:
        return inodes
    for name in names:
        try:
            link = os.readlink(os.path.join(fd_dir, name))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(int(link[8:-1]))
    return inodes


def _holds(pid, tables, port, state=None):
    """True when process pid holds a socket of the /proc/net tables on local port (in state,
    the tables' hexadecimal state, when given)."""
    held = _socket_inodes(pid)
    for table in tables:
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if (int(fields[1].rsplit(":", 1)[1], 16) == port and state in (None, fields[3])
                    and int(fields[9]) in held):
                return True
    return False


def udp_bound(pid, port):
    """True when process pid holds a UDP socket bound to port (any address, IPv4 or IPv6)."""
    return _holds(pid, ("/proc/net/udp", "/proc/net/udp6"), port)


# SIPp's exit status when it could not bind its socket (the port it was given was taken between
# free_port and its start): the start is worth another try on another port.
SIPP_BIND_FAILED = 254


def wait_bound(proc, port, timeout=10.0):
    """True once the started peer proc (a Popen) holds a UDP socket on port; False when it ends
    first or the time runs out."""
    end = time.time() + timeout
    while not udp_bound(proc.pid, port):
        if proc.poll() is not None or time.time() >= end:
            return proc.poll() is None and udp_bound(proc.pid, port)
        time.sleep(0.01)
    return True


def run_sipp(args, port=None, attempts=5, **kw):
    """subprocess.run of a SIPp that binds "-p" port: a free one when port is None, and then a new
    one whenever SIPp could not bind it. args hold "-p" with a placeholder; the completed run."""
    for _ in range(attempts):
        p = port or free_port()
        r = subprocess.run([str(p) if a is PORT_ARG else a for a in args], **kw)
        if r.returncode != SIPP_BIND_FAILED or port is not None:
            return r
    return r


class _PortArg:
    def __repr__(self):
        return "PORT_ARG"


# The place of the peer's own port in run_sipp's args.
PORT_ARG = _PortArg()


def tcp_accepted(pid, port):
    """True when process pid holds an established TCP connection on its local port (one its
    listener on port has accepted)."""
    return _holds(pid, ("/proc/net/tcp", "/proc/net/tcp6"), port, "01")


class Gate(Program):
    """radiogate: ready once its start-up tables are printed and its SIP socket is bound."""

    def __init__(self, board, args=()):
        super().__init__(board, "radiogate", GATE_READY, args)

    def sip_port(self):
        """LOCAL_SIP_PORT of the board's database; None when it has none."""
        import sqlite3
        path = self.board.path(GATE_DB)
        if not os.path.exists(path):
            return None
        try:
            con = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
            try:
                row = con.execute("SELECT M_VALUE FROM TB_INI WHERE M_NAME='LOCAL_SIP_PORT'").fetchone()
            finally:
                con.close()
            return int(row[0]) if row and int(row[0]) > 0 else None
        except (sqlite3.Error, ValueError):
            return None

    def wait_ready(self, timeout=READY_S):
        end = time.time() + timeout
        if not self.wait_out(self.ready, timeout=timeout):
            return False
        port = self.sip_port()
        if port is None:
            return True
        while not udp_bound(self.p.pid, port):
            if time.time() >= end or self.p.poll() is not None:
                return udp_bound(self.p.pid, port)
            self.read(0.02)
        return True


def start_switch(board, wait=True, timeout=READY_S):
    """sipswitch on board, by default waited for until its banner is out."""
    prog = Program(board, "sipswitch", SWITCH_READY)
    if wait:
        prog.wait_ready(timeout)
    return prog


def start_gate(board, args=()):
    """radiogate on board; wait_ready() waits for the end of its start-up, its SIP socket bound."""
    return Gate(board, args)


class GateBroadcast(Gate):
    """gate_broadcast: radiogate with its HTTP broadcast server (on HTTP_PORT) and its broadcast
    player started; ready once radiogate is and the server listens."""

    def __init__(self, board, args=()):
        Program.__init__(self, board, "gate_broadcast", GATE_READY, args)

    def wait_ready(self, timeout=READY_S):
        end = time.time() + timeout
        if not super().wait_ready(timeout):
            return False
        while not _holds(self.p.pid, ("/proc/net/tcp", "/proc/net/tcp6"), HTTP_PORT, "0A"):
            if time.time() >= end or self.p.poll() is not None:
                return False
            self.read(0.02)
        return True


def start_gate_broadcast(board, args=()):
    """radiogate with the HTTP broadcast server and the player started (radiogate itself starts
    neither); wait_ready() as start_gate's, and the server listening."""
    return GateBroadcast(board, args)


def start_http(board, port=HTTP_PORT, limits=(), stdin_closed=False):
    """radiogate's HTTP broadcast server alone (http_harness: radiogate itself never starts it)
    on port, in the board root, waited for until it listens. limits are (header ms, body ms,
    upload bytes); stdin_closed gives the listener descriptor 0."""
    args = (["--stdin-closed"] if stdin_closed else []) + [str(port), *[str(x) for x in limits]]
    prog = Program(board, "http_harness", HTTP_READY, args)
    if not prog.wait_ready():
        raise RuntimeError("http_harness did not start: %r" % prog.out)
    return prog


class Switch:
    """sipswitch on its own scratch board and SIP and MGCP ports on 127.0.0.1; debug, when given,
    is its sip_debug setting. prepare(board), when given, lays out files before the start."""

    def __init__(self, settings="", debug=None, prepare=None):
        self.board = Board()
        self.port = free_port()
        self.mgcp_port = free_port()
        if prepare:
            prepare(self.board)
        # The first value of a key counts: the test's own settings come before the free MGCP port.
        self.board.write_settings("sip_server_local_host=127.0.0.1\nsip_server_local_port=%d\n%s%smgcp_localport=%d\n"
                                  % (self.port, "" if debug is None else "sip_debug=%d\n" % debug, settings,
                                     self.mgcp_port))
        self.prog = start_switch(self.board)
        self.banner = self.prog.out

    def close(self):
        """Ends the switch (SIGTERM) and removes its board; its exit status."""
        rc = None
        if self.prog.poll() is None:
            rc, _ = self.prog.stop()
        self.board.close()
        return rc


class Kamailio:
    """The distribution's Kamailio SIP proxy in the foreground, on 127.0.0.1:port with the
    configuration text config (its "listen" line written here), its working and runtime files
    in a scratch folder; ready once its socket is bound. log() is what it printed."""

    def __init__(self, config, port=None):
        _check_launched()
        self.port = port or free_port()
        self.dir = tempfile.mkdtemp(prefix="kamailio-")
        self.cfg = os.path.join(self.dir, "kamailio.cfg")
        with open(self.cfg, "w") as f:
            f.write(config.replace("#!KAMAILIO\n", "#!KAMAILIO\nlisten=udp:127.0.0.1:%d\n" % self.port, 1))
        self.err = open(os.path.join(self.dir, "log"), "wb")
        self.p = subprocess.Popen(["kamailio", "-DD", "-E", "-f", self.cfg, "-w", self.dir, "-Y", self.dir,
                                   "-m", "32", "-M", "4"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                  stdout=self.err, stderr=subprocess.STDOUT)
        if not wait_bound(self.p, self.port):
            why = self.log()[-3000:].decode(errors="replace")
            self.close()
            raise RuntimeError("kamailio did not start: %s" % why)

    def log(self):
        with open(os.path.join(self.dir, "log"), "rb") as f:
            return f.read()

    def close(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.err.close()
        drop_scratch(self.dir, "kamailio")


def start_kamailio(config, port=None):
    """Kamailio with the configuration text config on 127.0.0.1 (port, or a free one)."""
    return Kamailio(config, port)


def run_tool(name, board=None, timeout=60, **kw):
    """A test tool of the build run to its end (on board, when given)."""
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    cwd, env = (board.root, board.env()) if board else (None, None)
    return subprocess.run([os.path.join(BUILD_DIR, name)], cwd=cwd, env=env, timeout=timeout, **kw)


def start_tool(name, board, **kw):
    """A test tool of the build started on board; the board ends it when it closes."""
    return _popen(board, name, (), **kw)


# Linux's option for the arrival time of what a socket reads (struct timespec); Python names it not.
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


def arrival_time(ancillary):
    """The arrival time (seconds, time.time's clock) among the ancillary data of a recvmsg on a
    socket with SO_TIMESTAMPNS on; None when there is none."""
    for level, kind, value in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            sec, nsec = struct.unpack("qq", value[:16])
            return sec + nsec / 1e9
    return None


def stamp_arrivals(sock):
    """From now on the kernel notes when what sock reads arrived. What arrives unstamped gets
    the time it is read instead, so this returns once the kernel stamps arrivals: it turns the
    stamping on for the whole machine a little after the first socket asks, and keeps it on
    while sock does."""
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        probe.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        end = time.time() + 10
        while time.time() < end:
            probe.sendto(b"x", probe.getsockname())
            time.sleep(0.02)
            _, at = recv_stamped(probe, 1.0)
            if at is not None and time.time() - at >= 0.015:
                return
    raise RuntimeError("the kernel does not stamp arrivals")


def recv_stamped(sock, timeout=5.0):
    """The next datagram of UDP socket sock (which stamps its arrivals) and when the kernel
    took it in, so that a slow reader does not shift the intervals it measures; (None, None)
    when none comes within timeout (0: only one that already waits)."""
    sock.settimeout(timeout)
    try:
        data, ancillary, _, _ = sock.recvmsg(65535, socket.CMSG_SPACE(16))
    except (socket.timeout, BlockingIOError):
        return None, None
    at = arrival_time(ancillary)
    return data, time.time() if at is None else at


def wait_for(pred, timeout=10.0, step=0.02):
    end = time.time() + timeout
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


def sipp_messages(path):
    """The messages of a SIPp trace as (b"sent" or b"received", exact bytes), in order."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        data = f.read()
    out = []
    for m in re.finditer(rb"UDP message (sent) \((\d+) bytes\):\n\n|UDP message (received) \[(\d+)\] bytes :\n\n", data):
        kind = m.group(1) or m.group(3)
        size = int(m.group(2) or m.group(4))
        out.append((kind, data[m.end():m.end() + size]))
    return out

