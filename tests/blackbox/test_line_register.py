"""The gateway's lines register with their softswitch: with a SIPp registrar that challenges
them and grants a shorter lifetime, with one that refuses or ignores them in every way a
registrar can, and with this project's own sipswitch on the same board. The web program is
played by webcfg.py; the registration results are read where that program reads them."""
import hashlib
import math
import os
import random
import re
import signal
import socket
import sys
import time
import unittest

from gate import DB, FLOW_LOG, gate_board, log, make_qvd_db, switch_asks_line_passwords, wait_log
from harness import add_host, gbk, main, recv_stamped, stamp_arrivals, start_gate, start_switch, wait_for
from name_server import NameServer
from test_line_calls import BOARD_IP, GATE_SIP_PORT
from simboard import SimBoard
from sipp_server import SippServer
from webcfg import ConfigDb, Segment

UNREGISTERED, REGISTERED, FAILED, TIMED_OUT = 0, 1, 2, 3
RESULT_TEXT = {UNREGISTERED: "注销成功", REGISTERED: "注册成功", FAILED: "注册失败", TIMED_OUT: "注册超时"}
ENTRY_TIME = re.compile(rb"<(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)><[a-z_]+\.cpp:\d+>\r\n\n")


def line_row(line, **values):
    row = make_qvd_db.user_row(line)
    row.update(values)
    return row


def result_entry(tel, port, expires, result):
    """The FLOW log text of a line's registration result."""
    return (b"[RegSetUserRegResult]-- pUser[%s], RegSwitch[127.0.0.1:%d], Expires[%d],  RegResult[ " %
            (tel.encode(), port, expires) + gbk(RESULT_TEXT[result]) + b" ]")


def sent_entry(tel, expires):
    """The start of the FLOW log text of a REGISTER going out (the counter value before it)."""
    return b", Expire[%d], RegTel[%s]" % (expires, tel.encode())


def entry_times(data, needle):
    """The time stamps (seconds) of the log entries that contain needle, in order."""
    out = []
    for entry in data.split(b"\r\n\n"):
        if needle in entry:
            m = ENTRY_TIME.search(entry + b"\r\n\n")
            if m:
                out.append(time.mktime(time.strptime(m.group(1).decode(), "%Y-%m-%d %H:%M:%S")))
    return out


def loop_slack(sim, start, end):
    """How far the gateway's one-second steps (each writes line 0's status LED) strayed from the
    wall clock between the wall times start and end: the seconds its loop caught up at once after
    a stall, and the longest it ran late."""
    sim.outputs()
    to_wall = time.time() - time.monotonic()
    steps = [(ms / 1000.0 + to_wall, tick) for tick, (ms, text) in zip(sim.ticks, sim.seen)
             if text.startswith("led index=1 ") and tick >= 0]
    # How far each step lagged behind the first one's pace: a stall raises it, a catch-up lowers it.
    lags = [(t - steps[0][0]) - (k - steps[0][1]) / 100.0 for t, k in steps if start <= t <= end] if steps else []
    early = max((a - b for i, a in enumerate(lags) for b in lags[i + 1:]), default=0.0)
    late = max((b - a for i, a in enumerate(lags) for b in lags[i + 1:]), default=0.0)
    # The loop's own 10 ms of play stays below what a whole-second stamp can show.
    return max(0.0, early - 0.05), max(0.0, late - 0.05)


class LineRegistration(unittest.TestCase):
    scenario = None
    keys = ()
    lines = ()
    ini = {}

    def setUp(self):
        self.board = gate_board(with_db=True)
        self.registrar = SippServer(self.board, self.scenario, keys=self.keys)
        ini = {"IP_SWITCH_0": "127.0.0.1", "PORT_SWITCH_0": self.registrar.port}
        ini.update(self.ini)
        make_qvd_db.make_db(self.board.path(DB), ini=ini, users=list(self.lines),
                            user_cors=[make_qvd_db.user_cor_row(r["USER_CHN"]) for r in self.lines])
        self.gate = start_gate(self.board)
        self.assertTrue(self.gate.wait_ready(), self.gate.out[-2000:])
        self.seg = Segment()
        self.db = ConfigDb(self.board.path(DB))

    def tearDown(self):
        if self.gate.poll() is None:
            self.assertEqual(self.gate.stop()[0], 0)
        self.registrar.stop()
        self.seg.remove()
        self.board.close()

    def result(self, line):
        return self.seg.line_status(line)["register_result"]

    def wait_result(self, line, want, timeout=10.0):
        def seen():
            self.gate.read(0.05)
            return self.result(line) == want
        return wait_for(seen, timeout=timeout)

    def registers_from(self, tel):
        return [m for kind, m in self.registrar.messages()
                if kind == b"received" and m.startswith(b"REGISTER ") and b"sip:%s@" % tel.encode() in m]


class ChallengingRegistrar(LineRegistration):
    scenario = "registrar_auth.xml"
    keys = (("password", "secret"), ("granted", 5))
    lines = (line_row(0, REG_PWD="secret", REG_EXPIRES=10), line_row(1, REG_PWD="secret", REG_EXPIRES=10))

    def test_both_lines_are_challenged_registered_and_refreshed_at_the_granted_lifetime(self):
        for line, tel in ((0, "8001"), (1, "8002")):
            self.assertTrue(self.wait_result(line, REGISTERED), self.gate.out[-3000:])
            self.assertTrue(wait_log(self.gate, result_entry(tel, self.registrar.port, 10, REGISTERED)))
            self.assertEqual(self.seg.line_status(line)["chn_register"] >= 0, True)
        # Asked 10 s, granted 5: too short a lifetime to refresh 8 s ahead, so each refresh
        # leaves at half of it, 2 s after the one before.
        self.assertTrue(wait_log(self.gate, b"CntExpire[2]" + sent_entry("8001", 10), timeout=8))
        self.assertTrue(wait_log(self.gate, b"CntExpire[2]" + sent_entry("8002", 10), timeout=8))
        for tel in ("8001", "8002"):
            regs = self.registers_from(tel)
            # The first of each registration carries no credentials; the challenged one does,
            # and the registrar checked its response against the password.
            self.assertNotIn(b"Authorization:", regs[0])
            self.assertTrue(any(b'username="%s"' % tel.encode() in m for m in regs))
            self.assertIn(b"User-Agent: QVD_R1.0.4\r\n", regs[0])
            self.assertEqual(len({re.search(rb"Call-ID: *(\S+)", m).group(1) for m in regs}), 1)
        self.assertNotIn(b"secret", log(self.board) + self.gate.out)
        self.assertEqual(self.result(0), REGISTERED)

    def test_a_new_password_removes_the_line_and_registers_it_again(self):
        # Both lines registered first: the other line is then seen to keep its registration,
        # where a loaded machine could leave it still on its way when the test looked.
        for line in (0, 1):
            self.assertTrue(self.wait_result(line, REGISTERED, timeout=30), self.gate.out[-3000:])
        with self.seg.locked():
            self.db.set_user(0, REG_PWD="wrong")
            self.seg.raise_flag("User", 0)
        # The line is idle: removed at once (Expires 0), then registered with the new values,
        # which this registrar does not take.
        self.assertTrue(wait_log(self.gate, b"[SendUnRegister]iRegChn[", timeout=5))
        self.assertTrue(wait_for(lambda: any(b"Expires: 0\r\n" in m for m in self.registers_from("8001")), timeout=5))
        self.assertTrue(self.wait_result(0, FAILED, timeout=10), self.gate.out[-3000:])
        self.assertEqual(self.result(1), REGISTERED)
        self.assertNotIn(b"wrong", log(self.board) + self.gate.out)


class TimeFromTheRegistrar(LineRegistration):
    """Time sync from SIP messages: the Date of the answer that grants a registration sets
    the board's clock, once."""
    scenario = "registrar_auth.xml"
    keys = (("password", "secret"), ("granted", 60))
    lines = (line_row(0, REG_PWD="secret", REG_EXPIRES=60),)
    ini = {"MODE_TIME_SYNC": 0}

    def test_the_date_of_the_granting_answer_sets_the_clock(self):
        self.assertTrue(self.wait_result(0, REGISTERED), self.gate.out[-3000:])
        # The registrar's 200 carries "Date: Thu, 10 Dec 2026 12:00:00 GMT" (its 401 none).
        cmd = "date -u 121012002026.00"
        self.assertTrue(wait_for(lambda: self.gate.read(0.05) or cmd in self.board.read("var/shell.log").decode()))
        self.assertTrue(wait_log(self.gate, gbk("[SystemTimeSync]-- Sip消息时间同步 !!!!SynTime     From[Thu, 10 Dec 2026 "
                                                "12:00:00 GMT] Dst[2026/12/10 12:00:00],cmd[%s]" % cmd)))
        self.assertEqual(self.board.read("var/shell.log").decode().count("date -u "), 1)


class AnsweringRegistrar(LineRegistration):
    """One line per kind of answer, on a board of nine lines."""
    scenario = "registrar_answers.xml"
    ini = {"SYS_COMP_MODE": 2}
    lines = tuple(line_row(i, REG_EXPIRES=10) for i in range(5))

    def test_each_answer_gives_its_result_and_retry(self):
        # (line, number, result, entry's Expires, seconds from the result to the next REGISTER
        # or None for no further REGISTER within the test)
        cases = [
            (0, "8001", FAILED, 10, 30),       # 403
            (1, "8002", FAILED, 10, 30),       # 488
            (2, "8003", REGISTERED, 20, None),  # 423 Min-Expires 20, asked again with it at once
            # No answer: new REGISTERs while the binding the first asked for may hold (10 s),
            # and a time-out 10 s after the last.
            (3, "8004", TIMED_OUT, 10, 30),
            (4, "8005", UNREGISTERED, 10, None),  # granted Expires 0
        ]
        port = self.registrar.port
        for line, tel, result, expires, _ in cases:
            with self.subTest(number=tel):
                self.assertTrue(wait_log(self.gate, result_entry(tel, port, expires, result), timeout=25),
                                log(self.board)[-3000:])
                self.assertEqual(self.result(line), result)
        # Every retry waits 30 s; the stamps count whole seconds of the board's clock. The
        # gateway's loop counts them: held up by a loaded machine, it reads the answers that
        # came meanwhile first and then catches up the steps it missed, which also count time
        # that passed before it read them. The result's stamp is then late, by no more than the
        # steps the loop caught up, and a late step stamps a retry late by no more than it lagged.
        sim = SimBoard(self.board)
        self.addCleanup(sim.close)
        def retried():
            self.gate.read(0.05)
            sim.outputs()
            data = log(self.board)
            return all(any(t > entry_times(data, result_entry(tel, port, expires, result))[0]
                           for t in entry_times(data, sent_entry(tel, expires)))
                       for _, tel, result, expires, retry in cases if retry is not None)
        self.assertTrue(wait_for(retried, timeout=60))
        # Granted 20 s after its 423, the third line refreshes 8 s before that runs out, at 12 s.
        self.assertTrue(wait_log(self.gate, b"CntExpire[12]" + sent_entry("8003", 20), timeout=20))
        data = log(self.board)
        for line, tel, result, expires, retry in cases:
            if tel == "8003":
                continue
            with self.subTest(number=tel):
                done = entry_times(data, result_entry(tel, port, expires, result))
                sent = entry_times(data, sent_entry(tel, expires))
                if retry is None:
                    self.assertEqual([t for t in sent if t > done[0]], [])
                    continue
                later = [t for t in sent if t > done[0]]
                self.assertTrue(later, tel)
                early, late = loop_slack(sim, done[0] - 2, later[0] + 2)
                self.assertGreaterEqual(later[0] - done[0], retry - math.ceil(early), (tel, early))
                self.assertLessEqual(later[0] - done[0], retry + 1 + math.ceil(late), (tel, late))
        self.assertEqual(self.result(2), REGISTERED)
        regs = self.registers_from("8003")
        self.assertIn(b"Expires: 10\r\n", regs[0])
        self.assertIn(b"Expires: 20\r\n", regs[-1])
        # The silent registrar's line retries on the same registration (Call-ID).
        ids = {re.search(rb"Call-ID: *(\S+)", m).group(1) for m in self.registers_from("8004")}
        self.assertEqual(len(ids), 1)


class OwnRegistrar(unittest.TestCase):
    """The lines (LIFETIME asked) register with a registrar the case plays on its socket."""
    LIFETIME = 10
    LINES = 2

    def setUp(self):
        self.board = gate_board(with_db=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        stamp_arrivals(self.sock)
        ini = {"IP_SWITCH_0": "127.0.0.1", "PORT_SWITCH_0": self.sock.getsockname()[1]}
        lines = [line_row(i, REG_EXPIRES=self.LIFETIME) for i in range(self.LINES)]
        make_qvd_db.make_db(self.board.path(DB), ini=ini, users=lines,
                            user_cors=[make_qvd_db.user_cor_row(r["USER_CHN"]) for r in lines])
        self.gate = start_gate(self.board)
        self.assertTrue(self.gate.wait_ready(), self.gate.out[-2000:])
        self.seg = Segment()

    def tearDown(self):
        self.assertEqual(self.gate.stop()[0], 0)
        self.sock.close()
        self.seg.remove()
        self.board.close()

    @staticmethod
    def answer(req, status=b"200 OK", extra=b""):
        """An answer to a REGISTER (200 OK: granting the lifetime it asked for), with the header
        lines extra."""
        head = req.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
        keep = [h for h in head[1:] if h.split(b":", 1)[0].strip().lower() in
                (b"via", b"from", b"call-id", b"cseq", b"contact", b"expires")]
        to = [h for h in head[1:] if h.lower().startswith(b"to:")][0]
        return (b"SIP/2.0 " + status + b"\r\n" + b"\r\n".join(keep) + b"\r\n" + to + b";tag=reg\r\n" + extra +
                b"Content-Length: 0\r\n\r\n")

    def send_answer(self, req, status=b"200 OK", extra=b""):
        ip, port = re.search(rb"Via: SIP/2.0/UDP ([\d.]+):(\d+)", req).groups()
        self.sock.sendto(self.answer(req, status, extra), (ip.decode(), int(port)))

    @staticmethod
    def with_credentials(req, tel):
        """Whether REGISTER req of number tel answers a challenge."""
        return b'\r\nAuthorization: Digest username="%s"' % tel in req

    def send_challenge(self, req):
        self.send_answer(req, b"401 Unauthorized", b'WWW-Authenticate: Digest realm="lossy", nonce="n0"\r\n')


class RegistrarByName(OwnRegistrar):
    """Softswitch 0 is given by a host name (HOST), as a site's configuration names its PBX: the
    board's resolver finds it (the hosts file, then the test's name server, which knows only
    the names in DNS). The case plays softswitch 0, or 1 when 0's name does not resolve."""
    LINES = 1
    HOST = "registrar.example.test"   # in the hosts file
    DNS = {}
    HELD = None                       # a name whose answer the name server holds at first
    ini = {}

    def setUp(self):
        self.names = NameServer(self.DNS)   # "no such name" for every other name
        self.addCleanup(self.names.close)
        if self.HELD:
            self.names.hold(self.HELD)
        add_host(RegistrarByName.HOST, "127.0.0.1")
        self.board = gate_board(with_db=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        stamp_arrivals(self.sock)
        port = self.sock.getsockname()[1]
        ini = dict({"IP_SWITCH_0": self.HOST, "PORT_SWITCH_0": port}, **self.ini)
        if "IP_SWITCH_1" in ini:
            ini["PORT_SWITCH_1"] = port
        lines = [line_row(0, REG_EXPIRES=self.LIFETIME)]
        make_qvd_db.make_db(self.board.path(DB), ini=ini, users=lines,
                            user_cors=[make_qvd_db.user_cor_row(r["USER_CHN"]) for r in lines])
        self.gate = start_gate(self.board)
        self.assertTrue(self.gate.wait_ready(), self.gate.out[-2000:])
        self.seg = Segment()

    def next_register(self, timeout):
        end = time.time() + timeout
        while time.time() < end:
            self.gate.read(0.01)
            m, _ = recv_stamped(self.sock, 0.1)
            if m is not None and m.startswith(b"REGISTER "):
                return m
        return None

    def registered(self, timeout=5.0):
        def done():
            self.gate.read(0.05)
            return self.seg.line_status(0)["register_result"] == REGISTERED
        return wait_for(done, timeout=timeout)

    def register_answered(self, timeout=10):
        req = self.next_register(timeout)
        self.assertIsNotNone(req, log(self.board)[-3000:])
        self.send_answer(req)
        self.assertTrue(self.registered(), log(self.board)[-3000:])
        return req

    def test_a_registrar_named_by_a_host_name_registers_the_line_and_calls_it(self):
        self.register_answered()
        self.assertIn(b"IP_SWITCH_0 %s is 127.0.0.1" % self.HOST.encode(), log(self.board))
        # Calls are taken from the softswitch the line registers with: its name's address.
        me = b"127.0.0.1:%d" % self.sock.getsockname()[1]
        board = (BOARD_IP.encode(), GATE_SIP_PORT)
        sdp = b"v=0\r\no=pbx 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 8\r\n"

        def request(method, cseq, to, body=b""):
            return (b"%s sip:8001@%s:%d SIP/2.0\r\nVia: SIP/2.0/UDP %s;branch=z9hG4bK%s\r\n"
                    b"From: <sip:9001@127.0.0.1>;tag=p\r\n%s\r\nCall-ID: byname\r\nCSeq: %d %s\r\n"
                    b"Contact: <sip:9001@%s>\r\nMax-Forwards: 70\r\n" % (method, *board, me, method, to, cseq, method, me) +
                    (b"Content-Type: application/sdp\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body) if body
                     else b"Content-Length: 0\r\n\r\n"))
        self.sock.sendto(request(b"INVITE", 1, b"To: <sip:8001@%s>" % board[0], sdp), (BOARD_IP, GATE_SIP_PORT))
        final = None
        end = time.time() + 10
        while final is None and time.time() < end:
            self.gate.read(0.01)
            m, _ = recv_stamped(self.sock, 0.1)
            if m is not None and m.startswith(b"SIP/2.0 ") and b"Call-ID: byname" in m and not m.startswith(b"SIP/2.0 1"):
                final = m
        self.assertIsNotNone(final, log(self.board)[-3000:])
        self.assertTrue(final.startswith(b"SIP/2.0 200 OK"), final)
        to = [h for h in final.split(b"\r\n") if h.startswith(b"To:")][0]
        self.sock.sendto(request(b"ACK", 1, to), (BOARD_IP, GATE_SIP_PORT))
        self.sock.sendto(request(b"BYE", 2, to), (BOARD_IP, GATE_SIP_PORT))
        end = time.time() + 10
        ok = None
        while ok is None and time.time() < end:
            self.gate.read(0.01)
            m, _ = recv_stamped(self.sock, 0.1)
            if m is not None and m.startswith(b"SIP/2.0 200") and b"CSeq: 2 BYE" in m:
                ok = m
        self.assertIsNotNone(ok, log(self.board)[-3000:])


class RegistrarBySlowName(RegistrarByName):
    """Softswitch 0 is named in DNS only, and the name server holds its answer at first."""
    HOST = HELD = "slow-registrar.example.test"
    DNS = {HOST: "127.0.0.1"}
    test_a_registrar_named_by_a_host_name_registers_the_line_and_calls_it = None

    def test_the_loop_goes_on_while_the_name_server_holds_the_answer(self):
        self.assertTrue(self.names.wait_asked(self.HOST), self.names.asked)
        # The name's answer held: the gateway answers a stranger's OPTIONS at once, and sends
        # no REGISTER anywhere.
        stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(stranger.close)
        stranger.bind(("127.0.0.2", 0))
        stranger.settimeout(2)
        ip, port = stranger.getsockname()
        for n in range(3):
            stranger.sendto(b"OPTIONS sip:8001@%s:%d SIP/2.0\r\nVia: SIP/2.0/UDP %s:%d;branch=z9hG4bKheld%d\r\n"
                            b"From: <sip:x@%s>;tag=s\r\nTo: <sip:8001@%s>\r\nCall-ID: held%d\r\nCSeq: 1 OPTIONS\r\n"
                            b"Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n"
                            % (BOARD_IP.encode(), GATE_SIP_PORT, ip.encode(), port, n, ip.encode(), BOARD_IP.encode(), n),
                            (BOARD_IP, GATE_SIP_PORT))
            self.assertTrue(stranger.recv(65535).startswith(b"SIP/2.0 200 OK"))
            self.assertIsNone(self.next_register(1))
        self.names.release(self.HOST)
        self.register_answered()


class RegistrarByMissingName(RegistrarByName):
    """Softswitch 0's name is known nowhere; softswitch 1, the case's, is given by address."""
    HOST = "nowhere.example.test"
    ini = {"MASTER_SLAVE_MODE": 2, "IP_SWITCH_1": "127.0.0.1"}
    test_a_registrar_named_by_a_host_name_registers_the_line_and_calls_it = None

    def test_a_name_that_does_not_resolve_is_logged_with_its_cause_and_the_next_softswitch_takes_the_line(self):
        name = self.HOST.encode()
        said = b"IP_SWITCH_0 %s does not resolve: " % name
        self.assertTrue(wait_log(self.gate, said, timeout=10), log(self.board)[-3000:])
        entry = log(self.board)
        at = entry.index(said) + len(said)
        cause = entry[at:entry.index(b";", at)]
        self.assertIn(cause, (b"Name or service not known", b"No address associated with hostname"), entry[at - 200:at + 200])
        self.assertTrue(wait_log(self.gate, b"%s does not resolve: %s; RegTel[8001] not sent" % (name, cause), timeout=10),
                        log(self.board)[-3000:])
        self.assertIn(self.HOST, self.names.asked)
        # Counted as unanswered, the name moves the line on to softswitch 1.
        self.register_answered(timeout=45)


class LostRun(OwnRegistrar):
    """The registrar grants every REGISTER it takes (a challenged line's once it comes with
    credentials, after a 401), while each line loses a run of its REGISTERs in a row (copies and
    new ones, with credentials or without) right after the BEFORE-th one granted, as a congested
    link loses them. Each run outlasts the copies the stack sends of one REGISTER before the
    binding runs out, 4 s apart at the end: the line still gets a REGISTER with its credentials
    to the registrar within the lifetime and LAPSE s of the last it took, and ends registered."""
    LOST = {b"8001": 5, b"8002": 7}   # REGISTERs lost in a row
    CHALLENGED = ()
    BEFORE = 2
    LAPSE = 2
    AFTER = 3                          # REGISTERs granted after the run that end the test

    def assert_no_lapse(self, answer_before):
        """answer_before False: the answer to the REGISTER before the run is lost as well, and
        no line is reported registered before an answer says so."""
        lines = {make_qvd_db.user_row(i)["USER_TEL"].encode(): i for i in range(self.LINES)}
        taken = {tel: [] for tel in self.LOST}   # when each REGISTER the registrar granted arrived
        lost = dict.fromkeys(self.LOST, 0)
        answered = set()                          # lines that had a 200 from the registrar
        end = time.time() + 90
        while any(lost[tel] < n or len(taken[tel]) < self.BEFORE + self.AFTER for tel, n in self.LOST.items()):
            now = time.time()
            for tel, line in lines.items():
                if tel not in answered:
                    self.assertNotEqual(self.seg.line_status(line)["register_result"], REGISTERED, tel)
            m, at = recv_stamped(self.sock, 0.1)
            if m is None:
                # Nothing waited in the socket at now: a line silent since its last REGISTER
                # granted for longer than the bound has let its binding lapse.
                for tel, times in taken.items():
                    if times:
                        self.assertLess(now - times[-1], self.LIFETIME + self.LAPSE,
                                        (tel, lost[tel], self.gate.out[-4000:]))
                self.assertLess(now, end, (taken, lost))
                continue
            if not m.startswith(b"REGISTER "):
                continue
            tel = re.search(rb"\r\nFrom:[^\r]*?sip:(\d+)@", m).group(1)
            if len(taken[tel]) >= self.BEFORE and lost[tel] < self.LOST[tel]:
                lost[tel] += 1
                continue
            if tel in self.CHALLENGED and not self.with_credentials(m, tel):
                self.send_challenge(m)
                continue
            if taken[tel]:
                self.assertLess(at - taken[tel][-1], self.LIFETIME + self.LAPSE, (tel, lost[tel], self.gate.out[-4000:]))
            taken[tel].append(at)
            if answer_before or len(taken[tel]) != self.BEFORE:
                answered.add(tel)
                self.send_answer(m)
        for line in lines.values():
            self.assertTrue(wait_for(lambda: self.seg.line_status(line)["register_result"] == REGISTERED,
                                     timeout=2 * self.LIFETIME), line)


class LostRefreshes(LostRun):
    """The run begins right after the line's first refresh, which the registrar took and
    answered."""

    def test_a_run_of_lost_refreshes_does_not_let_the_binding_lapse(self):
        self.assert_no_lapse(answer_before=True)


class LostFirstAnswer(LostRun):
    """The registrar grants each line's first REGISTER (8002's once it comes with credentials
    after a challenge), but its answer is lost, and so is the run after it: the line, which has
    had no answer yet, keeps the binding it may have from lapsing all the same."""
    CHALLENGED = (b"8002",)
    BEFORE = 1

    def test_a_lost_first_answer_does_not_let_the_binding_lapse(self):
        self.assert_no_lapse(answer_before=False)


class LossyRegistrarCase(OwnRegistrar):
    """Two lines with a 10 s lifetime register for a minute through a link that loses 30 % of
    the datagrams each way: the registrar drops them, in a random pattern of each line and way.
    A registrar that challenges answers a REGISTER without credentials 401, and only one with
    them renews the binding."""
    RUN_S = 60
    LOSS = 0.3
    CHALLENGED = ()

    def lossy_arrivals(self, seed, burst):
        """RUN_S seconds of the lossy registrar, whose pattern of each line and way is seeded with
        seed (with burst, every answer to line 0 is lost for a while after its 20th second): when
        each line's REGISTERs that renew its binding (not dropped, with credentials when
        challenged) arrived, the run's start and its end."""
        drop = {}   # (number, way): the line's own random pattern for that way
        arrivals = {b"8001": [], b"8002": []}
        burst_end = None if burst else 0   # line 0's answers are all lost until then
        start = time.time()
        while time.time() - start < self.RUN_S:
            m, at = recv_stamped(self.sock, 0.1)
            if m is None or not m.startswith(b"REGISTER "):
                continue
            tel = re.search(rb"\r\nFrom:[^\r]*?sip:(\d+)@", m).group(1)
            way_in = drop.setdefault((tel, "in"), random.Random(seed + b"%s in" % tel))
            way_out = drop.setdefault((tel, "out"), random.Random(seed + b"%s out" % tel))
            if way_in.random() < self.LOSS:
                continue
            challenge = tel in self.CHALLENGED and not self.with_credentials(m, tel)
            if not challenge:
                arrivals[tel].append(at)
            if tel == b"8001" and burst_end is None and at - start > 20:
                burst_end = at + self.LIFETIME + 1   # longer than the line waits for an answer
            lost = way_out.random() < self.LOSS or (tel == b"8001" and burst_end is not None and at < burst_end)
            if lost:
                continue
            if challenge:
                self.send_challenge(m)
            else:
                self.send_answer(m)
        if burst:
            self.assertIsNotNone(burst_end, "line 0 sent nothing after 20 s")
        return arrivals, start, time.time()

    def assert_no_lapse(self, seed, burst, lapse):
        """Every REGISTER that arrives renews the binding for the lifetime it asks: the next one
        of the line comes within that lifetime and lapse seconds."""
        arrivals, start, end = self.lossy_arrivals(seed, burst)
        for tel, times in arrivals.items():
            with self.subTest(number=tel):
                self.assertTrue(times, tel)
                gaps = [b - a for a, b in zip(times, times[1:])] + [end - times[-1]]
                # For the stress script's summary.
                sys.stderr.write("largest gap of %s: %.1f s\n" % (tel.decode(), max(gaps)))
                self.assertLess(max(gaps), self.LIFETIME + lapse,
                                (seed, tel, ["%.1f" % (t - start) for t in times], self.gate.out[-4000:]))


class LossyLink(LossyRegistrarCase):
    """A fixed pattern of loss, and once every answer to one of line 0's refreshes lost, as a
    congested link does: the registrar's binding of each line never runs out, and both lines
    end registered."""

    def test_a_lossy_link_leaves_the_lines_registered(self):
        self.assert_no_lapse(b"", burst=True, lapse=0)
        for line in (0, 1):
            self.assertTrue(wait_for(lambda: self.seg.line_status(line)["register_result"] == REGISTERED,
                                     timeout=2 * self.LIFETIME), line)


class LossyRegistrar(LossyRegistrarCase):
    """A pattern seeded with REG_LOSS_SEED (scripts/stress_register.sh runs it many times with
    seeds of their own on loaded cores), through a registrar that challenges both lines when
    REG_LOSS_CHALLENGE is set: no binding runs out for more than 2 s. A REGISTER the link
    swallows, or whose answer it swallows, goes again while the binding may hold, a refresh's
    (LostRefreshes) as a first one's (LostFirstAnswer, seed 4 for 8002): the stack's copies of
    one REGISTER come 4 s apart, and three of those lost in a row left the registrar's binding
    without a REGISTER for longer."""

    def setUp(self):
        if os.environ.get("REG_LOSS_CHALLENGE"):
            self.CHALLENGED = (b"8001", b"8002")
        super().setUp()

    def test_no_binding_lapses_through_random_loss(self):
        seed = os.environ.get("REG_LOSS_SEED", "1").encode()
        self.assert_no_lapse(seed + b" ", burst=False, lapse=2)


class HeldUpGateway(OwnRegistrar):
    """A gateway held off the processor (a loaded board, a flood on its SIP port) past the time
    its line's refresh was due: it refreshes once it runs again, while the registrar's binding
    still holds, as the lifetime runs on the registrar's clock whatever the gateway did."""
    LIFETIME = 20     # refreshed 12 s after the answer (8 s ahead of the end)
    LINES = 1
    HELD_UNTIL = 14   # seconds after the answer: the refresh fell due while it was held

    def next_register(self, timeout):
        """The next REGISTER to the registrar and when it arrived; (None, None) when none came."""
        end = time.time() + timeout
        while time.time() < end:
            self.gate.read(0.001)
            m, at = recv_stamped(self.sock, 0.1)
            if m is not None and m.startswith(b"REGISTER "):
                return m, at
        return None, None

    def test_a_refresh_that_fell_due_while_held_up_leaves_at_once(self):
        req, _ = self.next_register(10)
        self.assertIsNotNone(req, self.gate.out[-3000:])
        self.send_answer(req)
        granted = time.time()
        self.assertTrue(wait_for(lambda: self.gate.read(0.01) or self.seg.line_status(0)["register_result"] == REGISTERED),
                        self.gate.out[-3000:])
        self.gate.p.send_signal(signal.SIGSTOP)
        try:
            time.sleep(max(0.0, granted + self.HELD_UNTIL - time.time()))
        finally:
            self.gate.p.send_signal(signal.SIGCONT)
        # A copy of the first REGISTER the gateway sent before it took the answer is no refresh.
        cseq = re.search(rb"\r\nCSeq: *(\d+)", req).group(1)
        refresh, at = self.next_register(2 * self.LIFETIME)
        while refresh is not None and re.search(rb"\r\nCSeq: *(\d+)", refresh).group(1) == cseq:
            refresh, at = self.next_register(2 * self.LIFETIME)
        self.assertIsNotNone(refresh, self.gate.out[-3000:])
        self.assertLess(at - granted, self.LIFETIME, "the binding ran out before the refresh came")


class ChallengeForms(OwnRegistrar):
    """One line registers with a registrar the case plays, which challenges each REGISTER that
    comes without credentials (the first, then every refresh, 2 s after each 10 s granted) in a
    form of its own."""
    LINES = 1

    def setUp(self):
        super().setUp()
        self.last_cseq = 0

    def next_register(self, credentials, timeout=10.0):
        """The next new REGISTER (the stack's copies of one already seen are passed over) and
        whether it carries credentials, which must be as asked; None when none comes."""
        end = time.time() + timeout
        while time.time() < end:
            self.gate.read(0.001)
            m, _ = recv_stamped(self.sock, 0.1)
            if m is None or not m.startswith(b"REGISTER "):
                continue
            cseq = int(re.search(rb"\r\nCSeq: *(\d+)", m).group(1))
            if cseq <= self.last_cseq:
                continue
            self.last_cseq = cseq
            self.assertEqual(bool(re.search(rb"\r\n(Proxy-)?Authorization:", m)), credentials, m)
            return m
        return None

    def check_digest(self, req, header, realm, nonce, nc=None):
        """req answers the challenge (realm, nonce) in header with the line's own credentials;
        with nc, as a challenge offering qop "auth" is answered: qop=auth, that nonce count and
        a cnonce of its own, all in the response."""
        row = make_qvd_db.user_row(0)
        lines = re.findall(rb"\r\n(Authorization|Proxy-Authorization): *([^\r]*)", req)
        self.assertEqual([name for name, _ in lines], [header], req)
        value = b" " + lines[0][1]
        uri = digest_field(value, "uri")
        ha1 = md5_hex("%s:%s:%s" % (row["REG_NAME"], realm, row["REG_PWD"]))
        self.assertEqual((digest_field(value, "username"), digest_field(value, "realm"), digest_field(value, "nonce")),
                         (row["REG_NAME"], realm, nonce), value)
        middle = nonce
        if nc is not None:
            # qop and nc are tokens, cnonce a quoted string (RFC 2617 3.2.2)
            self.assertRegex(value, rb", qop=auth(,|$)")
            self.assertRegex(value, rb", nc=%s(,|$)" % nc.encode())
            cnonce = digest_field(value, "cnonce")
            self.assertTrue(cnonce, value)
            middle = "%s:%s:%s:auth" % (nonce, nc, cnonce)
        else:
            self.assertNotRegex(value, rb"[ ,](qop|nc|cnonce)=")
        self.assertEqual(digest_field(value, "response"), md5_hex("%s:%s:%s" % (ha1, middle, md5_hex("REGISTER:" + uri))),
                         value)

    def granted(self, req):
        self.send_answer(req)
        self.assertTrue(wait_for(lambda: self.gate.read(0.02) or self.seg.line_status(0)["register_result"] == REGISTERED,
                                 timeout=5), self.gate.out[-3000:])

    def test_the_first_challenge_the_line_can_answer_is_answered(self):
        # (the challenge lines of a 401 or 407, the realm and nonce of the one to be answered, the
        # header of the answer): RFC 8760 2.4 and RFC 3261 22.4, the topmost challenge of a scheme
        # and algorithm the client supports is answered, the others passed over.
        rows = [
            (b"401 Unauthorized", b'WWW-Authenticate: Digest realm="r7", nonce="s7", algorithm=SHA-256\r\n'
             b'WWW-Authenticate: Digest realm="r7", nonce="n7", algorithm=MD5\r\n', "r7", "n7", b"Authorization"),
            (b"401 Unauthorized", b'WWW-Authenticate: Newauth realm="r8", token="t"\r\n'
             b'WWW-Authenticate: Digest realm="r8", nonce="n8"\r\n', "r8", "n8", b"Authorization"),
            (b"407 Proxy Authentication Required",
             b'Proxy-Authenticate: Digest realm="p9", nonce="s9", algorithm=SHA-512-256\r\n'
             b'Proxy-Authenticate: Digest realm="p9", nonce="n9", algorithm=MD5\r\n', "p9", "n9", b"Proxy-Authorization"),
        ]
        for status, challenges, realm, nonce, header in rows:
            with self.subTest(challenges=challenges):
                first = self.next_register(credentials=False)
                self.assertIsNotNone(first, self.gate.out[-3000:])
                self.send_answer(first, status, challenges)
                answered = self.next_register(credentials=True, timeout=5)
                self.assertIsNotNone(answered, "the challenge was not answered: %s" % self.gate.out[-3000:])
                self.check_digest(answered, header, realm, nonce)
                self.granted(answered)

    def test_qop_auth_is_answered_in_every_form_registrars_write_it(self):
        # The quoted list of RFC 2617, and the bare token some registrars and proxies send; blanks
        # around the separators. A qop that offers only auth-int is answered without qop.
        rows = [
            (b'WWW-Authenticate: Digest realm="q1", nonce="n1", qop=auth, algorithm=MD5\r\n', "q1", "n1", "00000001"),
            (b'WWW-Authenticate: Digest realm="q2", nonce="n2", qop=auth\r\n', "q2", "n2", "00000001"),
            (b'WWW-Authenticate: Digest qop=auth,realm="q3",nonce="n3"\r\n', "q3", "n3", "00000001"),
            (b'WWW-Authenticate: Digest realm="q4", nonce="n4", qop="auth"\r\n', "q4", "n4", "00000001"),
            (b'WWW-Authenticate: Digest realm="q5", nonce="n5", qop="auth,auth-int"\r\n', "q5", "n5", "00000001"),
            (b'WWW-Authenticate: Digest realm="q6", nonce="n6", qop = " auth-int , auth "\r\n', "q6", "n6", "00000001"),
            (b'WWW-Authenticate: Digest realm="q7", qop = auth , nonce="n7"\r\n', "q7", "n7", "00000001"),
            (b'WWW-Authenticate: Digest realm="q8", nonce="n8", qop="auth-int"\r\n', "q8", "n8", None),
        ]
        for challenge, realm, nonce, nc in rows:
            with self.subTest(challenge=challenge):
                first = self.next_register(credentials=False)
                self.assertIsNotNone(first, self.gate.out[-3000:])
                self.send_answer(first, b"401 Unauthorized", challenge)
                answered = self.next_register(credentials=True, timeout=5)
                self.assertIsNotNone(answered, "the challenge was not answered: %s" % self.gate.out[-3000:])
                self.check_digest(answered, b"Authorization", realm, nonce, nc)
                self.granted(answered)

    def test_a_stale_nonce_is_answered_again_at_once_with_the_new_one_but_only_once(self):
        # RFC 2617 3.2.1: stale=true (in any case) says that only the nonce was too old: the
        # request goes again at once with the new nonce and the same credentials.
        for n, stale in enumerate((b"stale=TRUE", b'stale="true"', b"stale=True")):
            with self.subTest(stale=stale):
                first = self.next_register(credentials=False)
                self.assertIsNotNone(first, self.gate.out[-3000:])
                self.send_answer(first, b"401 Unauthorized", b'WWW-Authenticate: Digest realm="r", nonce="old%d"\r\n' % n)
                answered = self.next_register(credentials=True, timeout=5)
                self.assertIsNotNone(answered, self.gate.out[-3000:])
                self.check_digest(answered, b"Authorization", "r", "old%d" % n)
                self.send_answer(answered, b"401 Unauthorized",
                                 b'WWW-Authenticate: Digest realm="r", nonce="new%d", %s\r\n' % (n, stale))
                again = self.next_register(credentials=True, timeout=2)
                self.assertIsNotNone(again, "a stale nonce ended the registration: %s" % self.gate.out[-3000:])
                self.check_digest(again, b"Authorization", "r", "new%d" % n)
                self.granted(again)
        # A second stale nonce in a row for the same REGISTER is a refusal, not a loop.
        first = self.next_register(credentials=False)
        self.assertIsNotNone(first, self.gate.out[-3000:])
        self.send_answer(first, b"401 Unauthorized", b'WWW-Authenticate: Digest realm="r", nonce="a"\r\n')
        answered = self.next_register(credentials=True, timeout=5)
        self.assertIsNotNone(answered, self.gate.out[-3000:])
        self.send_answer(answered, b"401 Unauthorized", b'WWW-Authenticate: Digest realm="r", nonce="b", stale=true\r\n')
        again = self.next_register(credentials=True, timeout=5)
        self.assertIsNotNone(again, self.gate.out[-3000:])
        self.check_digest(again, b"Authorization", "r", "b")
        self.send_answer(again, b"401 Unauthorized", b'WWW-Authenticate: Digest realm="r", nonce="c", stale=true\r\n')
        self.assertTrue(wait_for(lambda: self.gate.read(0.02) or self.seg.line_status(0)["register_result"] == FAILED,
                                 timeout=5), self.gate.out[-3000:])
        # the line waits its 30 s before it registers anew
        self.assertIsNone(self.next_register(credentials=False, timeout=3))


def md5_hex(text):
    return hashlib.md5(text.encode()).hexdigest()


def sip_messages(switch_log):
    """The SIP messages the switch's log shows it took in or sent, in order."""
    return re.findall(rb"(?:recv|send) data = \n(.*?\r\n\r\n)", switch_log, re.S)


def digest_field(line, name):
    m = re.search(rb'[ ,]%s="([^"]*)"' % name.encode(), line)
    return m.group(1).decode() if m else None


class OwnSwitch(unittest.TestCase):
    """Both lines register with sipswitch on the same board, laid out as ./run.sh lays it out."""

    def test_each_way_the_switch_takes_the_lines(self):
        # (what the switch's database holds: None, authentication off; else the passwords held
        # instead of a line's own; the result of each line)
        cases = [
            (None, (REGISTERED, REGISTERED)),
            ({}, (REGISTERED, REGISTERED)),
            ({0: "not" + make_qvd_db.user_row(0)["REG_PWD"]}, (FAILED, REGISTERED)),
        ]
        for passwords, results in cases:
            with self.subTest(passwords=passwords):
                self.run_board(passwords, results)

    def run_board(self, passwords, results):
        board = gate_board()
        try:
            if passwords is not None:
                switch_asks_line_passwords(board, passwords)
            sw = start_switch(board)
            gate = start_gate(board)
            self.assertTrue(gate.wait_ready(), gate.out[-2000:])
            seg = Segment()
            try:
                for line, result in enumerate(results):
                    tel = make_qvd_db.user_row(line)["USER_TEL"]
                    self.assertTrue(wait_for(lambda: gate.read(0.05) or seg.line_status(line)["register_result"] == result,
                                             timeout=10), gate.out[-3000:] + sw.out[-3000:])
                    self.assertTrue(gate.wait_out(result_entry(tel, 5060, 60, result)), gate.out[-3000:])
            finally:
                seg.remove()
                self.assertEqual(gate.stop()[0], 0)
                sw.stop()
            switch_log = board.read("tmp/log/softswitch.log")
            for line, result in enumerate(results):
                with self.subTest(line=line):
                    self.check_exchange(switch_log, line, passwords, result)
        finally:
            board.close()

    def check_exchange(self, switch_log, line, passwords, result):
        """The line's REGISTER and the switch's answer; with authentication on, the challenge
        (401) between them, answered with a digest of the line's own password."""
        row = make_qvd_db.user_row(line)
        tel = row["USER_TEL"].encode()
        own = [m for m in sip_messages(switch_log) if b"From: <sip:%s@" % tel in m and b" REGISTER\r\n" in m]
        self.assertGreaterEqual(len(own), 2, switch_log[-3000:])
        first = own[0]
        self.assertTrue(first.startswith(b"REGISTER sip:127.0.0.1 SIP/2.0\r\n"), first)
        self.assertNotIn(b"Authorization:", first)
        if passwords is None:
            self.assertTrue(own[1].startswith(b"SIP/2.0 200 OK\r\n"), own[1])
            self.assertNotIn(b"SIP/2.0 401", switch_log)
            return
        challenge, answered, verdict = own[1:4]
        self.assertTrue(challenge.startswith(b"SIP/2.0 401 Unauthorized\r\n"), challenge)
        www = re.search(rb"WWW-Authenticate: Digest (.*)\r\n", challenge).group(1)
        realm, nonce = digest_field(b" " + www, "realm"), digest_field(b" " + www, "nonce")
        auth = re.search(rb"Authorization: Digest (.*)\r\n", answered)
        self.assertTrue(answered.startswith(b"REGISTER ") and auth, answered)
        auth = b" " + auth.group(1)
        self.assertEqual((digest_field(auth, "username"), digest_field(auth, "realm"), digest_field(auth, "nonce")),
                         (row["REG_NAME"], realm, nonce))
        uri = digest_field(auth, "uri")
        ha1 = md5_hex("%s:%s:%s" % (row["REG_NAME"], realm, row["REG_PWD"]))
        self.assertEqual(digest_field(auth, "response"), md5_hex("%s:%s:%s" % (ha1, nonce, md5_hex("REGISTER:" + uri))))
        if result == REGISTERED:
            self.assertTrue(verdict.startswith(b"SIP/2.0 200 OK\r\n"), verdict)
        else:
            # The switch refuses the digest and says why; the line is not registered.
            self.assertTrue(verdict.startswith(b"SIP/2.0 488 "), verdict)
            self.assertIn(b"error:[%s]" % tel + gbk("www密码错误"), switch_log)


if __name__ == "__main__":
    main()
