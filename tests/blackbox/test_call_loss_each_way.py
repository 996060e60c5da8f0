"""Calls between SIPp phones while a relay in front of each phone loses one datagram in ten each
way (seeded, so a run loses the same share). The phones resend as RFC 3261 peers over UDP do and
wait no longer than 64 x T1 for a final answer, an ACK or a BYE: twenty calls are set up and
ended, and twenty are refused with 486, calls running side by side."""
import os
import random
import socket
import subprocess
import threading
import unittest

from call_parties import SIPP_DIR, Switch, first_line, register
from harness import SIPP_BIND_FAILED, free_port, main, wait_bound

CALLS = 20
LOSS = 0.1
AT_ONCE = 5   # calls of each caller running side by side


class LossyRelay:
    """A UDP relay on 127.0.0.1 that stands for phones toward the switch: the switch knows them at
    the relay's address (they register from it), and the relay passes what each side sends to the
    other, losing each datagram it receives with probability loss (a seeded random choice per
    direction)."""

    def __init__(self, sw, numbers, seed, loss=LOSS):
        self.switch = ("127.0.0.1", sw.port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        for number in numbers:
            assert first_line(register(sw, number, self.port, self.sock)) == b"SIP/2.0 200 OK"
        self.phone = None   # the phones' own address, once known
        self.loss = loss
        self.toward = {"switch": random.Random(seed), "phone": random.Random(seed + 1)}
        self.lost = {"switch": 0, "phone": 0}
        self.passed = {"switch": 0, "phone": 0}
        self.sock.settimeout(0.1)
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def reach_phone_at(self, port):
        self.phone = ("127.0.0.1", port)

    def _run(self):
        while self.running:
            try:
                data, src = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            way = "phone" if src == self.switch else "switch"
            to = self.switch if way == "switch" else self.phone
            if to is None:
                continue
            if self.toward[way].random() < self.loss:
                self.lost[way] += 1
                continue
            self.passed[way] += 1
            self.sock.sendto(data, to)

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


class SippParty:
    """A SIPp phone (or several numbers at one phone) behind its own relay, running scenario for
    CALLS calls; a caller calls the numbers of the injection file's lines in turn."""

    def __init__(self, case, scenario, numbers, seed, calling=None, called=()):
        self.relay = LossyRelay(case.sw, numbers, seed)
        case.addCleanup(self.relay.close)
        var = case.sw.board.path("var")
        self.errors = os.path.join(var, "%s_%d_errors.log" % (os.path.splitext(scenario)[0], seed))
        args = ["-sf", os.path.join(SIPP_DIR, scenario), "-m", str(CALLS), "-key", "relay_port", str(self.relay.port),
                "-trace_err", "-error_file", self.errors, "-nostdin", "-timeout", "120s", "-timeout_error"]
        if calling is not None:
            inf = os.path.join(var, "called_%d.csv" % seed)
            with open(inf, "w") as f:
                f.write("SEQUENTIAL\n" + "".join("%s;\n" % n.decode() for n in called))
            args += ["127.0.0.1:%d" % self.relay.port, "-key", "calling", calling.decode(), "-inf", inf,
                     "-l", str(AT_ONCE), "-r", str(AT_ONCE)]
        for _ in range(5):
            self.port = free_port()
            self.relay.reach_phone_at(self.port)
            self.proc = subprocess.Popen(["sipp", "-i", "127.0.0.1", "-p", str(self.port)] + args,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=var)
            if wait_bound(self.proc, self.port) or self.proc.wait() != SIPP_BIND_FAILED:
                break
        case.addCleanup(self.stop)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def result(self, timeout=180):
        """SIPp's exit code (0: every call ran through its scenario in time) and its error log."""
        rc = self.proc.wait(timeout=timeout)
        log = ""
        if os.path.exists(self.errors):
            with open(self.errors, errors="replace") as f:
                log = f.read()[-3000:]
        return rc, log


class OneInTenEachWay(unittest.TestCase):
    def setUp(self):
        self.sw = Switch()
        self.addCleanup(lambda: self.assertEqual(self.sw.close(), 0))

    def test_calls_are_set_up_refused_and_ended_in_time(self):
        answering = [b"%d" % n for n in range(8500, 8500 + CALLS)]
        busy = [b"%d" % n for n in range(8600, 8600 + CALLS)]
        # Each called number has a call of its own, so none is busy with an earlier one; the
        # called phones start first, to be there for the first INVITE.
        parties = [SippParty(self, "loss_uas_answer.xml", answering, 11),
                   SippParty(self, "loss_uas_busy.xml", busy, 12),
                   SippParty(self, "loss_uac.xml", [b"8401"], 13, b"8401", answering),
                   SippParty(self, "loss_uac.xml", [b"8402"], 14, b"8402", busy)]
        names = ["answering phone", "busy phone", "caller that talks", "caller that is refused"]
        failed = []
        for name, party in zip(names, parties):
            rc, log = party.result()
            if rc != 0:
                failed.append("%s (SIPp %d):\n%s" % (name, rc, log))
        self.assertEqual(failed, [], "every call of each phone through its scenario in time")
        for name, party in zip(names, parties):
            for way in ("switch", "phone"):
                self.assertGreater(party.relay.lost[way], 0, "%s: datagrams toward the %s were lost" % (name, way))


if __name__ == "__main__":
    main()
