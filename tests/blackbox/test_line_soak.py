"""Hundreds of calls to and from the gateway's lines through the board's own sipswitch, ending
every way a call ends: the phone's BYE, the line's BYE (its radio keys the hang-up key, or the
phone falls silent for T_NO_RTP), the phone's CANCEL sent right behind its INVITE, the busy line
(486), a second call within the line's one-second guard and an unknown number (480, the latter
straight from a softswitch address of the configuration), the hang-up key pressed while the
line's 200 waits for the phone's ACK, the hang-up key pressed while the line's own call to the
phone plays the phone's early media (the line's CANCEL), and the line's own re-call that no one
answers (the line's CANCEL after T_NO_ANSWER) or that finds the phone busy. After every call
the line comes back to idle holding no stack channel; afterwards every line is idle with its
stack channel, RTP port and DSP channel free, and the gateway's resident memory has grown since
a warm-up batch by less than a leak of some kilobytes a call would add: a leak check, not a
speed check.

Each of nine lines has its own plain phone and runs its calls as a generator that gives way
whenever it waits on the gateway (the busy tone, the guard, a timer), so the lines' calls
overlap and the run takes minutes, not the sum of every call's timers."""
import collections
import os
import socket
import struct
import time

from call_parties import Phone, first_line, header
from gate import FLOW_LOG, line_rtp_port, log, make_qvd_db
from harness import BUILD_DIR, ETH0_ADDR, free_port, gbk, main
from test_line_calls import Board

CALLS = 400
# Calls before the first memory reading: the stack takes a new channel for each call in turn,
# so its fixed tables are paged in over the first calls; a leak grows on after that.
WARM_UP = 160
# The resident size rises on after the warm-up too, to new highs of the messages alive at once
# on a loaded machine, so its bound is loose: over the 240 calls after the warm-up it fails a
# leak of about 9 KB a call, not smaller ones. Lost allocations of any size are LeakSanitizer's
# to report in the sanitized run, whose gateway must still exit 0.
RSS_GROWTH_KB = 2048
LINES = 9             # a nine-line board: the more lines, the more calls overlap
RECALLER = 8          # the line that calls its caller back after the caller's BYE
REDIAL_INTERVAL = 1   # seconds from the end of its busy tone to its re-call
GATE_SIP_PORT = 5062
# T_NO_ANSWER leaves the hang-up key time to land while the line's own call rings.
# T_NO_RTP leaves a loaded machine time to see the line talking before the silence ends it.
KEY_AND_TIME = {"T_BUSY_TONE": 1, "T_NO_RTP": 4, "T_NO_ANSWER": 3, "T_RING_BACK_VALU": 1,
                "T_RING_BACK_INVALU": 1}
# The ways a call of the other lines ends, taken in turn; the re-calling line's calls end
# through its re-call.
WAYS = ["phone_bye", "hang_up_key", "cancel", "busy", "keys_answering", "phone_bye", "guard", "unknown",
        "silent", "keys_ringing"]
RECALL_WAYS = ["unanswered", "busy_far_end"]
UNANSWERED_S = 5      # the line gives up a call of its own that had no answer at all after this


def sdp(port):
    return (b"v=0\r\no=phone 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            b"m=audio %d RTP/AVP 8\r\n" % port)


def rtp(seq):
    return struct.pack("!BBHII", 0x80, 8, seq & 0xFFFF, seq * 160, 0x1234) + b"\xaa\x2a" * 80


def sanitized():
    """Whether radiogate is the AddressSanitizer build: its allocator keeps freed memory in
    quarantine, so its resident size says nothing of leaks (LeakSanitizer reports those when
    the program ends)."""
    with open(os.path.join(BUILD_DIR, "radiogate"), "rb") as f:
        return b"__asan_init" in f.read()


def vmrss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for row in f:
            if row.startswith("VmRSS:"):
                return int(row.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


class Party:
    """A line's phone: a plain UDP phone registered with the switch, what it has received kept
    until a step takes it, and a media socket the phone offers."""

    def __init__(self, switch, number):
        self.phone = Phone(switch, number)
        self.phone.sock.setblocking(False)
        self.inbox = []
        self.media = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.media.bind(("127.0.0.1", 0))
        self.media.setblocking(False)
        self.media_port = self.media.getsockname()[1]
        self.seq = 0
        self.taken = set()
        self.sent = []   # when the phone sent the line's call its INVITE, then each RTP packet
        # Each message, first heard between two readings of the socket: (the last reading that
        # did not have it, the one that had it). A test held back reads late, not sooner.
        self.came = {}
        self.read_at = time.time()
        self.time_outs = 0   # the line's calls given up for want of any answer, when last counted

    @staticmethod
    def request_key(m):
        """What tells a request from its copies: its start line, Call-ID and CSeq; None for an
        answer."""
        if m.startswith(b"SIP/2.0 "):
            return None
        return first_line(m), header(m, b"Call-ID"), header(m, b"CSeq")

    def take(self, start, callid=None, keep=False):
        """The first message received that starts with start (of the call callid, when given),
        taken out of the inbox unless keep; None when none has arrived. The switch sends a
        request again until it is answered, so a copy of a request already taken may come in
        after its answer went: it is dropped, never taken as the next request."""
        now = time.time()
        try:
            while True:
                m = self.phone.sock.recv(65535)
                self.came.setdefault(m, (self.read_at, now))
                if self.request_key(m) not in self.taken:
                    self.inbox.append(m)
        except BlockingIOError:
            pass
        self.read_at = time.time()
        for i, m in enumerate(self.inbox):
            if m.startswith(start) and (callid is None or header(m, b"Call-ID") == b"Call-ID: " + callid):
                if keep:
                    return m
                key = self.request_key(m)
                if key is not None:
                    self.taken.add(key)
                    self.inbox = [k for k in self.inbox if self.request_key(k) != key]
                    return m
                return self.inbox.pop(i)
        return None

    def drain_media(self):
        try:
            while self.media.recv(2048):
                pass
        except BlockingIOError:
            pass

    def close(self):
        self.phone.close()
        self.media.close()


class Soak(Board):
    users = [make_qvd_db.user_row(line) for line in range(LINES)]
    users[RECALLER] = dict(users[RECALLER], REDIAL_BYE=1, REDIAL_INTERVAL=REDIAL_INTERVAL)
    key_and_time = KEY_AND_TIME
    register_results = {line: 1 for line in range(LINES)}
    with_phone = False

    def setUp(self):
        self.direct = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(self.direct.close)
        self.direct.bind(("127.0.0.1", free_port()))
        self.ini = {"SYS_COMP_MODE": 2, "IP_SWITCH_1": "127.0.0.1", "PORT_SWITCH_1": self.direct.getsockname()[1]}
        super().setUp()
        self.parties = [Party(self.switch, b"%d" % (9001 + line)) for line in range(LINES)]
        self.other = Party(self.switch, b"9099")   # the second caller of the busy and guard rows
        for p in self.parties + [self.other]:
            self.addCleanup(p.close)

    # ---- steps of a line's generator: each yields while it waits

    def until(self, what, pred, timeout=20.0):
        """Yields until pred() is true; the failure names what was awaited."""
        end = time.time() + timeout
        while True:
            v = pred()
            if v:
                return v
            if time.time() > end:
                raise AssertionError("%s: not within %d s" % (what, timeout))
            yield

    def final(self, party, callid):
        """Yields until the final answer to the INVITE callid; returns it. The answer to a CANCEL
        sent behind the INVITE shares its Call-ID and is passed over."""
        while True:
            m = yield from self.until("final answer to %s" % callid, lambda: party.take(b"SIP/2.0 ", callid))
            if header(m, b"CSeq").endswith(b" INVITE") and not first_line(m).startswith(b"SIP/2.0 1"):
                return m

    def talking(self, line, party, callid):
        """A call of party to line, answered and acknowledged; returns its Call-ID."""
        cid = yield from self.answered(line, party, callid)
        party.phone.send(party.phone.request(b"ACK", cid, b"%d" % (8001 + line), 1))
        # A machine that holds the test back past T_NO_RTP lets the line end the silent call
        # before its talking is seen: its BYE (left for the step that answers it) says it talked.
        yield from self.until("line %d talking" % line, lambda: self.line(line)["status_line"] == 3
                              or party.take(b"BYE ", cid, keep=True))
        return cid

    def answered(self, line, party, callid):
        """A call of party to line, its 200 taken but not yet acknowledged; returns its Call-ID.
        A line refuses calls within a second of the last one it took: those are made again."""
        tel = b"%d" % (8001 + line)
        yield from self.until("line %d idle" % line, lambda: self.idle(line))
        for n in range(40):
            cid = callid + b"-%d" % n
            # The line's silence is counted from its answer, which comes after this.
            party.sent = [time.time()]
            party.silences = self.silences(line)
            party.phone.send(party.phone.request(b"INVITE", cid, tel, 1, sdp(party.media_port)))
            answer = yield from self.final(party, cid)
            if first_line(answer).startswith(b"SIP/2.0 200"):
                return cid
            wait = time.time() + 0.2
            yield from self.until("pause", lambda: time.time() > wait)
        raise AssertionError("line %d answered none of 40 calls: %r" % (line, answer))

    def silences(self, line):
        """How often the line has ended a call for want of the far end's RTP (its log says so)."""
        return log(self.board, FLOW_LOG).count(gbk("长时间未收到语音包ChnDsp[%d]" % self.sim.dsp(line)))

    def time_outs(self, line):
        """How often the line has given up a call of its own that was not answered (its log says so)."""
        return len([row for row in log(self.board, FLOW_LOG).split(b"\n")
                    if gbk("[chn:%4d]" % line) in row and gbk("呼叫超时") in row])

    def given_up(self, line, party, invite):
        """Whether the line had given up its call invite (its CANCEL) before the phone could
        answer at all: a machine that holds the test (or the switch between) back past
        UNANSWERED_S lets it. That is a late event, not a wrong one, only when the line logged
        the time-out, which it does only UNANSWERED_S after its INVITE; the CANCEL and the INVITE
        are then answered, and the re-call ends there."""
        icid = header(invite, b"Call-ID")[len(b"Call-ID: "):]
        cancel = party.take(b"CANCEL ", icid)
        if cancel is None:
            return False
        yield from self.until("line %d logging the time-out" % line, lambda: self.time_outs(line) > party.time_outs)
        party.phone.reply(cancel, b"200 OK")
        party.phone.reply(invite, b"487 Request Terminated")
        self.counts["recall given up, the test held back"] += 1
        return True

    def line_ended(self, party, cid):
        """Whether the line's own BYE of the call has come."""
        return party.take(b"BYE ", cid, keep=True) is not None

    def ended_for_silence(self, line, party, cid):
        """The line ended the call itself before the phone could: a machine that holds the test
        back past T_NO_RTP leaves the call silent that long. That is a late event, not a wrong
        one, only when the phone had indeed sent the line nothing for T_NO_RTP before its BYE came
        (the packets the test sent after, not having read it yet, do not count) and the line's
        log names the silence; the BYE is then answered."""
        bye = yield from self.until("the line's BYE", lambda: party.take(b"BYE ", cid))
        came = party.came[bye][1]
        marks = [t for t in party.sent if t < came] + [came]
        quiet = max(later - sooner for sooner, later in zip(marks, marks[1:]))
        self.assertGreaterEqual(quiet, KEY_AND_TIME["T_NO_RTP"], ("the line ended a call that was not silent",
                                                                  [round(t - marks[0], 2) for t in marks]))
        yield from self.until("line %d logging the silence" % line, lambda: self.silences(line) > party.silences)
        party.phone.reply(bye, b"200 OK")
        self.counts["silent, the test held back"] += 1

    def speak(self, line, party):
        party.sent.append(time.time())
        party.seq += 1
        party.media.sendto(rtp(party.seq), (ETH0_ADDR, line_rtp_port(line)))

    def line(self, line):
        self.gate.read(0.001)   # the console is drained while the loop polls
        return self.seg.line_status(line)

    def idle(self, line):
        state = self.line(line)
        return state["status_line"] == 0 and state["chn_sip"] == -1

    def bye(self, line, party, cid, cseq=2):
        """The phone's BYE, answered 200; False when the line had ended the call for silence
        first (its BYE crossed the phone's, which may then meet 481)."""
        party.phone.send(party.phone.request(b"BYE", cid, b"%d" % (8001 + line), cseq))
        while True:
            m = yield from self.until("200 to BYE", lambda: party.take(b"SIP/2.0 ", cid))
            if header(m, b"CSeq").endswith(b" BYE"):
                if self.line_ended(party, cid) or first_line(m).startswith(b"SIP/2.0 481"):
                    yield from self.ended_for_silence(line, party, cid)
                    return False
                self.assertEqual(first_line(m), b"SIP/2.0 200 OK")
                return True

    def answer_bye(self, party, cid, timeout=20.0):
        bye = yield from self.until("the line's BYE", lambda: party.take(b"BYE ", cid), timeout)
        party.phone.reply(bye, b"200 OK")

    def call_ends(self, line, way, n, batch):
        """One call of the line's phone to the line, ended the way named."""
        party, tel, callid = self.parties[line], b"%d" % (8001 + line), b"soak%d-%d" % (batch, n)
        if way == "unknown":
            # Straight from a softswitch address: the gateway itself refuses a number it has not.
            self.direct.sendto(b"INVITE sip:8099@%s:%d SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bK%s\r\n"
                               b"Max-Forwards: 70\r\nFrom: <sip:9001@127.0.0.1>;tag=d\r\nTo: <sip:8099@%s>\r\n"
                               b"Call-ID: %s\r\nCSeq: 1 INVITE\r\nContact: <sip:9001@127.0.0.1:%d>\r\n"
                               b"Content-Length: 0\r\n\r\n"
                               % (ETH0_ADDR.encode(), GATE_SIP_PORT, self.direct.getsockname()[1], callid,
                                  ETH0_ADDR.encode(), callid, self.direct.getsockname()[1]),
                               (ETH0_ADDR, GATE_SIP_PORT))
            self.direct.settimeout(10)
            while True:
                m = self.direct.recv(65535)
                if header(m, b"Call-ID") == b"Call-ID: " + callid and not first_line(m).startswith(b"SIP/2.0 1"):
                    break
            self.assertEqual(first_line(m), b"SIP/2.0 480 Temporarily Unavailable")
            self.counts[way] += 1
            yield from self.back_to_idle(line, way)
            return
        if way == "cancel":
            yield from self.until("line %d idle" % line, lambda: self.idle(line))
            party.phone.send(party.phone.request(b"INVITE", callid, tel, 1, sdp(party.media_port)))
            party.phone.send(party.phone.request(b"CANCEL", callid, tel, 1))
            answer = yield from self.final(party, callid)
            # The line answers at once, so the CANCEL may come after its 200: the call is then
            # acknowledged and ended by the phone's BYE.
            if first_line(answer).startswith(b"SIP/2.0 200"):
                party.phone.send(party.phone.request(b"ACK", callid, tel, 1))
                yield from self.bye(line, party, callid)
                self.counts["cancel too late"] += 1
            else:
                self.counts[way] += 1
                party.phone.send(party.phone.request(b"ACK", callid, tel, 1))
            yield from self.back_to_idle(line, way)
            return
        if way == "keys_answering":
            # The hang-up key while the line's 200 waits for the ACK: the line ends the call
            # with a BYE, whether the keys land before the ACK (most calls) or just after it.
            cid = yield from self.answered(line, party, callid)
            self.sim.digits(self.sim.dsp(line), "##")
            wait = time.time() + 0.5
            yield from self.until("pause", lambda: time.time() > wait)
            party.phone.send(party.phone.request(b"ACK", cid, tel, 1))
            yield from self.answer_bye(party, cid)
            self.counts[way] += 1
            yield from self.back_to_idle(line, way)
            return
        if way == "keys_ringing":
            yield from self.keys_while_ringing(line, party)
            self.counts[way] += 1
            yield from self.back_to_idle(line, way)
            return
        cid = yield from self.talking(line, party, callid)
        if way != "silent" and self.line_ended(party, cid):
            yield from self.ended_for_silence(line, party, cid)
            yield from self.back_to_idle(line, way)
            return
        if way != "silent":
            self.speak(line, party)
        if way in ("busy", "guard"):
            # Within the guard the second call gets 480 (the switch passes it on as 488); past
            # it the busy line answers 486, and a new guard starts.
            want = b"SIP/2.0 488" if way == "guard" else b"SIP/2.0 486"
            for k in range(40):
                if self.line_ended(party, cid):
                    break
                c2 = callid + b"-%s%d" % (way.encode(), k)
                self.other.phone.send(self.other.phone.request(b"INVITE", c2, tel, 1, sdp(self.other.media_port)))
                answer = yield from self.final(self.other, c2)
                if first_line(answer).startswith(want):
                    break
                wait = time.time() + 0.3
                yield from self.until("pause", lambda: time.time() > wait)
                self.speak(line, party)   # so that T_NO_RTP does not end the call meanwhile
            if self.line_ended(party, cid):
                yield from self.ended_for_silence(line, party, cid)
                yield from self.back_to_idle(line, way)
                return
            self.assertTrue(first_line(answer).startswith(want), answer)
            yield from self.bye(line, party, cid, 3)
        elif way == "phone_bye":
            yield from self.bye(line, party, cid)
        elif way == "hang_up_key":
            self.sim.digits(self.sim.dsp(line), "##")
            yield from self.answer_bye(party, cid)
        elif way == "silent":
            yield from self.answer_bye(party, cid, timeout=KEY_AND_TIME["T_NO_RTP"] + 20)
        self.counts[way] += 1
        yield from self.back_to_idle(line, way)

    def keys_while_ringing(self, line, party):
        """The line keys a call to its phone (continuous dial, the number, '#'); the phone
        answers 183 with early media, and the hang-up key pressed then cancels the call."""
        keys = "*9%d#" % (9001 + line)
        for k in range(10):
            yield from self.until("line %d idle" % line, lambda: self.idle(line))
            self.sim.digits(self.sim.dsp(line), keys)
            # Within a second of the line's last call the number is refused (the call guard):
            # no INVITE comes, and the number is keyed again once the line is idle.
            end = time.time() + 5
            invite = yield from self.until("the line's INVITE", lambda: party.take(b"INVITE ") or time.time() > end)
            if invite is not True:
                break
        else:
            raise AssertionError("line %d placed none of 10 calls" % line)
        icid = header(invite, b"Call-ID")[len(b"Call-ID: "):]
        party.phone.reply(invite, b"183 Session Progress", sdp(party.media_port))
        # A machine loaded past T_NO_ANSWER lets the line's own no-answer CANCEL come first.
        ringing = yield from self.until("line %d playing early media" % line,
                                        lambda: self.line(line)["status_line"] == 2
                                        or party.take(b"CANCEL ", icid, keep=True))
        if ringing is True:
            self.sim.digits(self.sim.dsp(line), "##")
        cancel = yield from self.until("the line's CANCEL", lambda: party.take(b"CANCEL ", icid))
        party.phone.reply(cancel, b"200 OK")
        party.phone.reply(invite, b"487 Request Terminated")

    def back_to_idle(self, line, way):
        """Yields until the line is idle again with its stack channel let go. The line writes
        its state and its channel one after the other, so one reading may fall between the
        two: the check waits for both, and a line that stays idle holding a channel (or never
        comes back) fails it."""
        yield from self.until("line %d idle holding no SIP channel after '%s'" % (line, way),
                              lambda: self.idle(line))

    def recall_ends(self, n, batch):
        """A call to the re-calling line ended by the phone's BYE, and the line's re-call ended
        the way named."""
        line, party = RECALLER, self.parties[RECALLER]
        way = RECALL_WAYS[n % len(RECALL_WAYS)]
        cid = yield from self.talking(line, party, b"recall%d-%d" % (batch, n))
        # The last re-call given up for want of any answer (a test held back past UNANSWERED_S)
        # left the line idle with its re-call pending at the most it makes: this hang-up ends
        # that re-call instead of arming a new one, and the line calls back only the next.
        spent = self.time_outs(line) > party.time_outs
        party.time_outs = self.time_outs(line)
        if not (yield from self.bye(line, party, cid)):
            # The line ended the call: it calls back only a caller who hung up.
            yield from self.back_to_idle(line, "recall, the line ended it")
            return
        if spent:
            yield from self.back_to_idle(line, "recall spent")
            wait = time.time() + KEY_AND_TIME["T_BUSY_TONE"] + REDIAL_INTERVAL + 2
            yield from self.until("pause", lambda: time.time() > wait)
            self.assertIsNone(party.take(b"INVITE "), "a re-call after a spent one")
            self.counts["recall spent, the test held back"] += 1
            return
        # The line's BYE for silence may also have crossed the phone's and been answered after it.
        invite = yield from self.until("the line's re-call", lambda: party.take(b"INVITE ") or self.line_ended(party, cid))
        if invite is True:
            yield from self.ended_for_silence(line, party, cid)
            yield from self.back_to_idle(line, "recall, the line ended it")
            return
        if (yield from self.given_up(line, party, invite)):
            yield from self.back_to_idle(line, "recall given up")
            return
        if way == "unanswered":
            # Ringing until T_NO_ANSWER: the line's CANCEL; the re-call stays pending, so the
            # line calls once more and finds the phone busy.
            party.phone.reply(invite, b"180 Ringing")
            icid = header(invite, b"Call-ID")[len(b"Call-ID: "):]
            cancel = yield from self.until("the line's CANCEL", lambda: party.take(b"CANCEL ", icid))
            party.phone.reply(cancel, b"200 OK")
            party.phone.reply(invite, b"487 Request Terminated")
            invite = yield from self.until("the second re-call",
                                           lambda: self.new_invite(party, icid))
            if (yield from self.given_up(line, party, invite)):
                yield from self.back_to_idle(line, "recall given up")
                return
        party.phone.reply(invite, b"486 Busy Here")
        yield from self.back_to_idle(line, "recall " + way)
        self.counts["recall " + way] += 1

    def new_invite(self, party, old):
        m = party.take(b"INVITE ")
        while m is not None and header(m, b"Call-ID") == b"Call-ID: " + old:
            m = party.take(b"INVITE ")  # the switch repeats an INVITE until the answer arrives
        return m

    def line_calls(self, line, share, batch):
        """The generator of one line's share of calls."""
        for n in range(share):
            if line == RECALLER:
                yield from self.recall_ends(n, batch)
            else:
                yield from self.call_ends(line, WAYS[(n + line) % len(WAYS)], n * LINES + line, batch)

    def run_calls(self, total, batch):
        """About total calls shared by the lines, their generators taken in turn until all end.
        Each batch's calls have Call-IDs of their own: a phone keeps what it received and did not
        take (a 200 the switch sent again while the ACK was on its way), and a call of a later
        batch that took such a 200 for its own answer would acknowledge a call not yet answered."""
        # The re-calling line's calls take the longest: it takes a twentieth of them.
        shares = [total // 20 if line == RECALLER else (total - total // 20) // (LINES - 1) for line in range(LINES)]
        runs = [self.line_calls(line, share, batch) for line, share in enumerate(shares)]
        while runs:
            for run in list(runs):
                try:
                    next(run)
                except StopIteration:
                    runs.remove(run)
            self.gate.read(0.005)
            for p in self.parties + [self.other]:
                p.drain_media()

    def test_calls_ending_every_way_leave_every_channel_free_and_memory_flat(self):
        self.counts = collections.Counter()
        pid = self.gate.p.pid
        self.run_calls(WARM_UP, 0)
        before = vmrss_kb(pid)
        self.run_calls(CALLS - WARM_UP, 1)
        for line in range(LINES):
            self.assertTrue(self.line_freed(line), (line, self.line(line), self.sim.chan(self.sim.dsp(line))))
        self.assertEqual(self.sim.ptt(), 0)
        after = vmrss_kb(pid)
        if not sanitized():
            self.assertLess(after - before, RSS_GROWTH_KB, (before, after))
        # Every way came round.
        for way in set(WAYS) - {"cancel"} | {"recall " + w for w in RECALL_WAYS}:
            self.assertGreater(self.counts[way], 0, self.counts)
        self.assertGreater(self.counts["cancel"] + self.counts["cancel too late"], 0, self.counts)


if __name__ == "__main__":
    main()
