"""The parties of calls through a running sipswitch: the switch under a scratch board root,
plain UDP phones that say exactly what a test wants, phones that also resend as RFC 3261 peers
do, and SIPp phones, each registered first."""
import itertools
import os
import re
import socket
import subprocess
import threading
import time
import unittest

import harness
from harness import SIPP_BIND_FAILED, SOURCE_DIR, free_port, sipp_messages, wait_bound

SIPP_DIR = os.path.join(SOURCE_DIR, "tests", "sipp")
TAIL = b"Content-Length: 0\r\n\r\n"


class Switch(harness.Switch):
    """The switch the calls go through, not logging unless told; counts its SIPp runs."""

    def __init__(self, settings="", debug=0, prepare=None):
        super().__init__(settings, debug, prepare)
        self.runs = 0


# A phone's REGISTERs share its Call-ID and rise in CSeq: the registrar refuses one of the
# binding's Call-ID that is numbered no higher than the one that set it.
REGISTER_CSEQ = itertools.count(1)


def register(sw, number, port, sock=None, extra=b"", expires=3600):
    """REGISTER number from 127.0.0.1:port for expires seconds, for a phone that listens there;
    returns the answer. extra: further header lines, each ending in CRLF."""
    own = sock is None
    if own:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", port))
    at = b"127.0.0.1:%d" % port
    sock.sendto(b"REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + at + b";branch=z9hG4bKreg\r\n"
                b"From: <sip:" + number + b"@127.0.0.1>;tag=r\r\nTo: <sip:" + number + b"@127.0.0.1>\r\n"
                b"Call-ID: reg" + number + b"@" + at + b"\r\nCSeq: %d REGISTER\r\n" % next(REGISTER_CSEQ) + extra +
                b"Contact: <sip:" + number + b"@" + at + b">\r\nExpires: %d\r\n" % expires + TAIL, ("127.0.0.1", sw.port))
    sock.settimeout(5)
    answer = sock.recv(65535)
    if own:
        sock.close()
    return answer


def header(message, name):
    """The whole line of a header (b"" when the message has none)."""
    for line in message.split(b"\r\n"):
        if line.startswith(name + b":"):
            return line
    return b""


def first_line(message):
    return message.split(b"\r\n", 1)[0] if message else None


def pattern(text):
    """The expected text as a pattern: literal, with regular expressions only inside {{ }}."""
    out = b""
    for i, part in enumerate(re.split(rb"\{\{(.*?)\}\}", text)):
        out += part if i % 2 else re.escape(part)
    return re.compile(out, re.S)


def ack_of(invite, failure):
    """The ACK of a failure to an INVITE: in the INVITE's transaction (its Via), with the
    failure's To."""
    number = header(invite, b"CSeq")[5:].split()[0]
    return (b"ACK " + first_line(invite).split(b" ")[1] + b" SIP/2.0\r\n" + header(invite, b"Via") + b"\r\n" +
            header(invite, b"From") + b"\r\n" + header(failure, b"To") + b"\r\n" + header(invite, b"Call-ID") +
            b"\r\nCSeq: " + number + b" ACK\r\n" + TAIL)


def sdp_of(body):
    return b"Content-Type: application/sdp\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)


class Phone:
    """A plain UDP phone on 127.0.0.1: its Via names it, so the switch answers here."""

    def __init__(self, sw, number, extra=b""):
        self.bind(sw, number)
        assert first_line(register(sw, number, self.port, self.sock, extra)) == b"SIP/2.0 200 OK"

    def bind(self, sw, number, host="127.0.0.1"):
        """The phone's socket on host, on a port of its own; nothing registered yet."""
        self.sw = sw
        self.number = number
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind((host, 0))
        self.port = self.sock.getsockname()[1]

    def send(self, data):
        self.sock.sendto(data, ("127.0.0.1", self.sw.port))

    def recv(self, timeout=5.0):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(65535)
        except socket.timeout:
            return None

    def silent(self, seconds=1.0):
        """True when nothing arrives for that long."""
        return self.recv(timeout=seconds) is None

    def silent_but(self, seconds, *copies):
        """True when nothing but copies of the messages given arrives for that long: the switch
        sends its 200 again until the ACK lands, which on a loaded machine may be after a copy."""
        end = time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0:
            got = self.recv(timeout=left)
            if got is None:
                return True
            if got not in copies:
                return False
        return True

    def via(self, branch=b"z9hG4bKp"):
        return b"Via: SIP/2.0/UDP 127.0.0.1:%d;branch=%s" % (self.port, branch)

    def request(self, method, callid, to, cseq, body=b"", extra=b"", content_type=b"application/sdp"):
        """A request of this phone in its own dialog (From is this phone, with tag p). A CANCEL
        has the branch of the INVITE of its CSeq number, which it names so."""
        named = b"INVITE" if method == b"CANCEL" else method
        lines = (b"%s sip:%s@127.0.0.1 SIP/2.0\r\n" % (method, to) + self.via(b"z9hG4bK" + named + b"%d" % cseq) +
                 b"\r\nFrom: <sip:%s@127.0.0.1>;tag=p\r\nTo: <sip:%s@127.0.0.1>\r\nCall-ID: %s\r\n"
                 b"CSeq: %d %s\r\n" % (self.number, to, callid, cseq, method) + extra)
        if not body:
            return lines + TAIL
        return lines + b"Content-Type: " + content_type + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body

    def answer(self, request, status, body=b"", tag=b";tag=q"):
        """A response to a request the switch sent, with this phone's tag on the To line."""
        to = header(request, b"To")
        lines = (b"SIP/2.0 " + status + b"\r\n" + header(request, b"Via") + b"\r\n" + header(request, b"From") +
                 b"\r\n" + to + (b"" if b"tag=" in to else tag) + b"\r\n" + header(request, b"Call-ID") + b"\r\n" +
                 header(request, b"CSeq") + b"\r\n")
        return lines + (sdp_of(body) if body else TAIL)

    def reply(self, request, status, body=b""):
        self.send(self.answer(request, status, body))

    def close(self):
        self.sock.close()


def port_taken(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("127.0.0.1", port))
            return False
        except OSError:
            return True


class Sipp:
    """One SIPp phone, registered from its own port before it starts."""

    def __init__(self, sw, scenario, number, keys=(), code=None):
        sw.runs += 1
        self.sw = sw
        self.trace = sw.board.path("var/sipp%d.log" % sw.runs)
        path = os.path.join(SIPP_DIR, scenario)
        if code is not None:   # a scenario whose status the test writes in
            with open(path) as f:
                text = f.read().replace("CODE", code)
            path = sw.board.path("var/scenario%d.xml" % sw.runs)
            with open(path, "w") as f:
                f.write(text)
        # The port is free when asked for, but anything may take it before SIPp binds it: then
        # the phone registers again from another one.
        for _ in range(5):
            self.port = free_port()
            assert first_line(register(sw, number.encode(), self.port)) == b"SIP/2.0 200 OK"
            args = ["sipp", "127.0.0.1:%d" % sw.port, "-sf", path, "-m", "1", "-i", "127.0.0.1", "-p", str(self.port),
                    "-nr", "-nostdin", "-trace_msg", "-message_file", self.trace, "-timeout", "30s", "-timeout_error"]
            for k, v in keys:
                args += ["-key", k, v]
            self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         cwd=sw.board.path("var"))
            if wait_bound(self.proc, self.port) or self.proc.wait() != SIPP_BIND_FAILED:
                break

    def result(self, timeout=40):
        """SIPp's exit code (0: the scenario ran through) and the messages it sent and received."""
        rc = self.proc.wait(timeout=timeout)
        return rc, sipp_messages(self.trace)


def received(messages):
    return [m for kind, m in messages if kind == b"received"]


T1, T2, TIMER_B = 0.5, 4.0, 32.0   # RFC 3261's timers, as phones run them


def branch_of(message):
    m = re.search(rb"branch=([^;\r\n]+)", header(message, b"Via"))
    return m.group(1) if m else b""


def cseq_of(message):
    """Number and method of a message's CSeq; (0, b"") for a datagram without a readable one."""
    words = header(message, b"CSeq")[5:].split()
    return (int(words[0]), words[1]) if len(words) == 2 and words[0].isdigit() else (0, b"")


def request_key(m):
    """What a request and its copies share: start line, Via and CSeq; None for an answer."""
    if first_line(m).startswith(b"SIP/2.0 "):
        return None
    return first_line(m), header(m, b"Via"), header(m, b"CSeq")


def tag_of(line):
    m = re.search(rb";tag=([^;\r\n]+)", line)
    return m.group(1) if m else None


class ResendingPhone(Phone):
    """A UDP phone that keeps its transactions as RFC 3261 peers over UDP do, in a thread of its
    own: a request it sends is sent again from T1 on, doubling (a non-INVITE up to T2), until it
    is answered (an INVITE until its first response), for 32 s at most; it acknowledges every
    final answer to its INVITE (a 2xx with a new branch, each copy again); a final answer it
    gives an INVITE is sent again until acknowledged; a request the switch repeats gets the same
    answer again. Everything the switch sends is kept, in order, for the test to take."""

    def __init__(self, sw, number):
        super().__init__(sw, number)
        self.keep()

    def keep(self):
        """Starts the thread that keeps the phone's transactions and what the switch sends."""
        self.cond = threading.Condition()
        self.inbox = []       # every datagram from the switch, oldest first
        self.client = {}      # (branch, method) -> [request, next send, interval, give up]
        self.answered = {}    # (branch, method) -> the answer the phone gave
        self.unacked = {}     # (Call-ID line, CSeq number) -> [answer, next send, interval, give up]
        self.ack_bodies = {}  # branch of an INVITE -> the body of the ACK of its 2xx
        # What the tests took or forgot: a copy of an old request or a late message of an old
        # call may come in after, and must not be taken for a new one.
        self.old_calls = set()      # Call-ID lines
        self.old_requests = set()   # (first line, Via, CSeq) of requests
        self.held = False
        self.heeded = False   # what the thread last saw of held
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def request(self, method, callid, to, cseq, body=b"", extra=b"", content_type=b"application/sdp", to_tag=None,
                branch=None):
        """A request in this phone's dialog; to_tag, when given, is the far end's tag. A CANCEL
        has, unless told otherwise, the branch of the INVITE of its CSeq number."""
        data = super().request(method, callid, to, cseq, body, extra, content_type)
        named = b"INVITE" if method == b"CANCEL" else method
        data = data.replace(self.via(b"z9hG4bK" + named + b"%d" % cseq),
                            self.via(branch or b"z9hG4bK-%s-%s-%d" % (callid, named, cseq)), 1)
        if to_tag is not None:
            to_line = b"To: <sip:%s@127.0.0.1>" % to
            data = data.replace(to_line + b"\r\n", to_line + b";tag=" + to_tag + b"\r\n", 1)
        return data

    def start(self, data, ack_body=None):
        """Sends a request as a new client transaction (an ACK is sent once). ack_body: the
        description the ACK of a 2xx to this INVITE carries (the answer to an offer in the 2xx)."""
        _, method = cseq_of(data)
        if method != b"ACK":
            with self.cond:
                self.client[(branch_of(data), method)] = [data, time.time() + T1, T1, time.time() + TIMER_B]
                if ack_body is not None:
                    self.ack_bodies[branch_of(data)] = ack_body
        self.send(data)

    def respond(self, request, status, body=b"", tag=b";tag=q", data=None):
        """Answers a request of the switch; a final answer to an INVITE is sent until its ACK.
        data, when given, is the whole answer as the test wrote it."""
        data = data or self.answer(request, status, body, tag)
        number, method = cseq_of(request)
        with self.cond:
            self.answered[(branch_of(request), method)] = data
            if method == b"INVITE" and not status.startswith(b"1"):
                self.unacked[(header(request, b"Call-ID"), number)] = [data, time.time() + T1, T1,
                                                                        time.time() + TIMER_B]
        self.send(data)

    def take(self, start, callid=None, cseq_method=None, timeout=3.0, cseq_number=None, new_call=False, fresh=False):
        """The first datagram kept whose first line begins with start (and whose Call-ID, CSeq
        method and CSeq number are those given), taken out of the inbox; None when none comes in
        time. new_call: only one of a call whose Call-ID nothing taken or forgotten before had
        (the INVITE of a call the switch places now, not a late copy of the last one's). fresh:
        no copy of a request taken or forgotten before (copies stay in the inbox)."""
        def match(m):
            return (first_line(m).startswith(start) and (callid is None or header(m, b"Call-ID") == b"Call-ID: " + callid)
                    and (cseq_method is None or cseq_of(m)[1] == cseq_method)
                    and (cseq_number is None or cseq_of(m)[0] == cseq_number)
                    and not (new_call and header(m, b"Call-ID") in self.old_calls)
                    and not (fresh and request_key(m) in self.old_requests))
        end = time.time() + timeout
        with self.cond:
            while True:
                for i, m in enumerate(self.inbox):
                    if match(m):
                        self._taken(m)
                        return self.inbox.pop(i)
                if time.time() >= end:
                    return None
                self.cond.wait(end - time.time())

    def forget(self):
        """Drops what was kept: a new exchange starts. What comes later of the calls and the
        requests dropped is old to new_call and fresh."""
        with self.cond:
            for m in self.inbox:
                self._taken(m)
            self.inbox.clear()

    def none(self, start, callid=None, seconds=1.0, **match):
        """True when nothing of that kind (take's filters) comes within seconds."""
        return self.take(start, callid, timeout=seconds, **match) is None

    def final(self, callid, cseq_method=b"INVITE", timeout=10.0):
        """The next final answer kept in the call to a request of that method, its provisional
        answers dropped; None when none comes in time."""
        while True:
            m = self.take(b"SIP/2.0 ", callid, cseq_method=cseq_method, timeout=timeout)
            if m is None or not first_line(m).startswith(b"SIP/2.0 1"):
                return m

    def hold(self, held):
        """While held, the phone reads nothing: what the switch sends waits in its socket. Returns
        once the phone's thread heeds it (a read under way has ended)."""
        with self.cond:
            self.held = held
            self.heeded = None
            self.cond.wait_for(lambda: self.heeded == held, timeout=5.0)

    def close(self):
        self.running = False
        self.thread.join()
        super().close()

    def _taken(self, m):
        self.old_calls.add(header(m, b"Call-ID"))
        if request_key(m) is not None:
            self.old_requests.add(request_key(m))

    def _ack(self, invite, response):
        """The ACK of a final answer to the phone's INVITE: in its transaction for a failure, a
        request of its own (a new branch) for a 2xx."""
        number, _ = cseq_of(invite)
        success = first_line(response).startswith(b"SIP/2.0 2")
        branch = branch_of(invite) + (b"a" if success else b"")
        body = self.ack_bodies.get(branch_of(invite)) if success else None
        self.send(b"ACK " + first_line(invite).split(b" ")[1] + b" SIP/2.0\r\n" + self.via(branch) + b"\r\n" +
                  header(invite, b"From") + b"\r\n" + header(response, b"To") + b"\r\n" +
                  header(invite, b"Call-ID") + b"\r\nCSeq: %d ACK\r\n" % number + (sdp_of(body) if body else TAIL))

    def _received(self, m):
        line = first_line(m)
        number, method = cseq_of(m)
        key = (branch_of(m), method)
        if line.startswith(b"SIP/2.0 "):
            entry = self.client.get(key)
            final = not line.startswith(b"SIP/2.0 1")
            if entry is not None and method == b"INVITE":
                entry[1] = float("inf")   # any answer ends an INVITE's resending
                if final:
                    self._ack(entry[0], m)
            elif entry is not None and final:
                del self.client[key]
        elif method == b"ACK":
            self.unacked.pop((header(m, b"Call-ID"), number), None)
        elif key in self.answered:
            self.send(self.answered[key])   # the switch repeated a request already answered
        self.inbox.append(m)

    def _resend(self, now):
        for table in (self.client, self.unacked):
            for key, entry in list(table.items()):
                data, due, interval, give_up = entry
                if now >= give_up:
                    del table[key]
                elif now >= due:
                    self.send(data)
                    # An INVITE's interval keeps doubling; every other one stops at T2.
                    interval = interval * 2 if table is self.client and key[1] == b"INVITE" else min(interval * 2, T2)
                    entry[1], entry[2] = now + interval, interval

    def _run(self):
        self.sock.settimeout(0.02)
        while self.running:
            with self.cond:
                held = self.held
                self.heeded = held
                self.cond.notify_all()
            m = None
            if not held:
                try:
                    m = self.sock.recv(65535)
                except socket.timeout:
                    pass
                except OSError:
                    return
            else:
                time.sleep(0.02)
            with self.cond:
                if m:
                    self._received(m)
                self._resend(time.time())
                self.cond.notify_all()


class SharedParties(unittest.TestCase):
    """The tests of a class share one switch (settings, debug, prepare) and phones registered
    with it that resend as RFC 3261 phones do, each an attribute: parties names them, their
    numbers and, where not ResendingPhone, their kind. Each test starts with their inboxes
    empty; a late datagram of the last test may still come, so a test takes what it waits for
    by its own call (take's filters)."""
    settings = ""
    debug = 0
    prepare = None
    parties = (("a", b"801"), ("b", b"802"))

    @classmethod
    def setUpClass(cls):
        cls.sw = Switch(cls.settings, debug=cls.debug, prepare=cls.prepare)
        for name, number, *kind in cls.parties:
            setattr(cls, name, (kind or [ResendingPhone])[0](cls.sw, number))

    @classmethod
    def tearDownClass(cls):
        for name, *_ in cls.parties:
            getattr(cls, name).close()
        rc = cls.sw.close()
        assert rc == 0, rc

    def setUp(self):
        for name, *_ in self.parties:
            getattr(self, name).forget()

    def hang_up(self, caller, callee, callid, leg, ok):
        """caller ends its answered call (ok, the 200 it got; leg, the callee's Call-ID): callee
        gets the BYE on its leg and answers it, and caller gets that 200."""
        caller.start(caller.request(b"BYE", callid, callee.number, 2, to_tag=tag_of(header(ok, b"To"))))
        bye = callee.take(b"BYE ", leg, timeout=10)
        self.assertIsNotNone(bye, callee.inbox)
        callee.respond(bye, b"200 OK")
        done = caller.final(callid, cseq_method=b"BYE")
        self.assertIsNotNone(done, caller.inbox)
        self.assertEqual(first_line(done), b"SIP/2.0 200 OK", done)
