"""A line's own calls to a far end that the board's sipswitch cannot play: the switch passes on
only a call's first provisional answer and answers a CANCEL itself. Here the test party is the
lines' configured softswitch: it takes their REGISTERs and probes, receives the INVITE a line
places when its radio keys a number, and answers as the far end would, call by call. The
lines' state is read in the shared memory, the DSP channels' on the simulated board."""
import contextlib
import hashlib
import queue
import re
import socket
import threading
import time

import simboard
import test_line_calls as calls
from call_parties import TAIL, first_line, header, sdp_of
from gate import DB, gate_board, make_qvd_db
from harness import main, start_gate, wait_for
from name_server import NameServer
from simboard import SimBoard
from webcfg import Segment

BOARD_IP = calls.BOARD_IP
GATE_SIP_PORT = calls.GATE_SIP_PORT
DSP_CHN = calls.DSP_CHN
IDLE, RINGING, TALKING, RING_BACK = calls.IDLE, calls.RINGING, calls.TALKING, calls.RING_BACK
RING_BACK_TONE, BUSY_TONE = 9, 10  # IBS signals
# The stack's T1; it is not settable, and an INVITE whose CANCEL goes unanswered is given up
# 64 T1 after it.
T1 = 0.5


def call_id(message):
    return header(message, b"Call-ID")[len(b"Call-ID: "):]


class Softswitch:
    """The lines' softswitch on 127.0.0.1: REGISTER and OPTIONS are answered 200 here at once,
    everything else waits for the test, which speaks as one far end (number) through the
    switch's own socket, the only one a line takes requests from. Offers the send, recv,
    request, answer and reply of call_parties.Phone, so the Board helpers of test_line_calls
    drive it as they drive a phone."""

    def __init__(self, number=b"9001"):
        self.number = number
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.sock.settimeout(0.1)
        self.held = queue.Queue()
        # The host of the far end's Contact: the switch's address, or a name for it.
        self.contact_host = b"127.0.0.1"
        # The line's To (with its tag) of each call the party placed, for requests inside it.
        self.dialog_to = {}
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            try:
                m = self.sock.recv(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            if m.startswith((b"REGISTER ", b"OPTIONS ")):
                expires = header(m, b"Expires")
                self.send(self.answer(m, b"200 OK", extra=(expires + b"\r\n") if expires else b""))
                continue
            to = header(m, b"To")
            if m.startswith(b"SIP/2.0 ") and b"tag=" in to:
                self.dialog_to[call_id(m)] = to
            if m.startswith(b"SIP/2.0 ") and m[8:9] in b"3456" and header(m, b"CSeq").endswith(b" INVITE"):
                # A refusal of the party's INVITE is acknowledged here, as a phone's stack
                # would, or the line would repeat it for 32 s among the messages a row awaits.
                self.send(self.ack_of_refusal(m))
            self.held.put(m)

    def send(self, data):
        self.sock.sendto(data, (BOARD_IP, GATE_SIP_PORT))

    def recv(self, timeout=5.0):
        try:
            return self.held.get(timeout=timeout)
        except queue.Empty:
            return None

    def drop_held(self):
        while self.recv(timeout=0) is not None:
            pass

    def me(self, host=b"127.0.0.1"):
        """The far end's address: its number at the switch, or the switch alone without one."""
        return (self.number + b"@" if self.number else b"") + host

    def request(self, method, callid, to, cseq, body=b"", extra=b""):
        """A request of the far end in its call callid to the line numbered to."""
        dialog_to = self.dialog_to.get(callid) if method != b"INVITE" or cseq > 1 else None
        lines = (b"%s sip:%s@%s:%d SIP/2.0\r\n" % (method, to, BOARD_IP.encode(), GATE_SIP_PORT) +
                 b"Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bK%s%d%s\r\n" % (self.port, method, cseq, callid) +
                 b"From: <sip:%s>;tag=p\r\n" % self.me() +
                 (dialog_to or b"To: <sip:%s@%s>" % (to, BOARD_IP.encode())) + b"\r\n" +
                 b"Call-ID: %s\r\nCSeq: %d %s\r\nContact: <sip:%s:%d>\r\nMax-Forwards: 70\r\n"
                 % (callid, cseq, method, self.me(self.contact_host), self.port) + extra)
        return lines + (sdp_of(body) if body else TAIL)

    def ack_of_refusal(self, refusal):
        """The ACK of a final answer other than 2xx: in the INVITE's transaction (its Via and
        branch), with the refusal's To."""
        to_line = header(refusal, b"To")
        number = to_line.split(b"<sip:", 1)[1].split(b"@", 1)[0]
        cseq = header(refusal, b"CSeq").split()[1]
        return (b"ACK sip:%s@%s:%d SIP/2.0\r\n" % (number, BOARD_IP.encode(), GATE_SIP_PORT) +
                header(refusal, b"Via") + b"\r\n" + header(refusal, b"From") + b"\r\n" + to_line + b"\r\n" +
                header(refusal, b"Call-ID") + b"\r\nCSeq: %s ACK\r\nMax-Forwards: 70\r\n" % cseq + TAIL)

    def answer(self, request, status, body=b"", extra=b""):
        """An answer to the line's request, with the far end's tag and Contact."""
        to = header(request, b"To")
        lines = (b"SIP/2.0 " + status + b"\r\n" + header(request, b"Via") + b"\r\n" + header(request, b"From") +
                 b"\r\n" + to + (b"" if b"tag=" in to else b";tag=q") + b"\r\n" + header(request, b"Call-ID") +
                 b"\r\n" + header(request, b"CSeq") + b"\r\nContact: <sip:%s:%d>\r\n" % (self.me(self.contact_host), self.port)
                 + extra)
        return lines + (sdp_of(body) if body else TAIL)

    def reply(self, request, status, body=b""):
        self.send(self.answer(request, status, body))

    def close(self):
        self.done.set()
        self.thread.join()
        self.sock.close()


class FarEndBoard(calls.Board):
    """Both lines registered with the test's softswitch; the board's own sipswitch is not run."""

    def setUp(self):
        self.phone = Softswitch()
        self.addCleanup(self.phone.close)
        self.board = gate_board()
        ini = dict(self.ini or {}, IP_SWITCH_0="127.0.0.1", PORT_SWITCH_0=self.phone.port)
        cors = [dict(make_qvd_db.user_cor_row(line), NET_COR_TYPE=0) for line in range(len(self.users or (0, 1)))]
        make_qvd_db.make_db(self.board.path(DB), ini=ini, key_and_time=self.key_and_time, users=self.users,
                            user_cors=cors)
        self.gate = start_gate(self.board)
        self.assertTrue(self.gate.wait_ready(), self.gate.out[-2000:])
        self.seg = Segment()
        self.sim = SimBoard(self.board)
        self.assertTrue(self.sim.wait_ready())
        for line in (0, 1):
            self.assertTrue(self.wait_line(line, register_result=1), self.gate.out[-3000:])
        self.media = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.media.bind(("127.0.0.1", 0))
        self.media_port = self.media.getsockname()[1]

    def tearDown(self):
        self.media.close()
        self.sim.close()
        self.seg.remove()
        self.assertEqual(self.gate.stop()[0], 0)
        self.board.close()


class FarEndEndings(FarEndBoard):
    """Line 0's calls to a far end that sends what the board's switch would not pass on, and a
    call from a far end without a number: each row leaves the line idle and holding nothing (no
    stack channel, DSP channel without RTP or tone, PTT released), the far end told of the end,
    and the next call of the far end talking with voice both ways. The line re-calls a far end
    that hung up on it (REDIAL_BYE), so the next call is ended by the line's hang-up key."""
    users = [dict(make_qvd_db.user_row(0), REDIAL_BYE=1, REDIAL_INTERVAL=1), make_qvd_db.user_row(1)]
    # T_NO_ANSWER leaves a row time to see the ring-back's first keyed phase end and begin
    # again (T_RING_BACK_VALU and T_RING_BACK_INVALU, 1 s each) after the early media's 183.
    key_and_time = dict(calls.KEY_AND_TIME, T_NO_ANSWER=8, T_NO_RTP=60, T_KEY_INTERVAL=2)

    def placed(self):
        """Line 0 keys a call to the far end (continuous dial, the number, '#'); the INVITE.
        Within a second of the line's last call the number is refused (the call guard): keyed
        again."""
        got = [None]

        def invited():
            self.assertTrue(self.wait_line(0, status_line=IDLE), self.line(0))
            self.phone.drop_held()
            self.sim.digits(DSP_CHN[0], "*99001#")
            got[0] = self.recv_sip(b"INVITE", timeout=2)
            return got[0] is not None
        self.assertTrue(wait_for(invited, timeout=15, step=0.2))
        invite = got[0]
        self.assertIn(b"sip:9001@127.0.0.1:%d" % self.phone.port, first_line(invite))
        return invite

    def mark(self):
        self.sim.outputs()
        return len(self.sim.seen)

    def ptt_since(self, mark):
        """Line 0's PTT changes among the board's outputs from mark on."""
        self.sim.outputs()
        return [int(text.split("=")[1]) for _, text in self.sim.seen[mark:] if text.startswith("ptt1 value=")]

    def tones_since(self, mark):
        """Line 0's tone starts among the board's outputs from mark on, as IBS signals."""
        self.sim.outputs()
        return [simboard.fields(text)["sig"] for _, text in self.sim.seen[mark:]
                if text.startswith("dsp_tone ch=%d " % DSP_CHN[0])]

    def cancel_of(self, invite, timeout=10.0):
        cancel = self.recv_sip(b"CANCEL", timeout=timeout, callid=call_id(invite))
        self.assertIsNotNone(cancel, self.line(0))
        return cancel

    def terminated(self, invite, cancel):
        self.phone.reply(cancel, b"200 OK")
        self.phone.reply(invite, b"487 Request Terminated")

    def early_media(self):
        """The line's call plays the far end's early media (183 with SDP, PCMA); its INVITE."""
        invite = self.placed()
        self.phone.reply(invite, b"183 Session Progress", calls.sdp(self.media_port, b"8"))
        self.assertTrue(self.wait_line(0, status_line=RINGING), self.line(0))
        # The line's commands to its DSP channel cross the host port after it shows its state.
        self.assertTrue(wait_for(lambda: self.chan(0)["rtp"] == 1), self.chan(0))
        return invite

    def ring_back_after_early_media(self):
        """183 with SDP, then 180: the line closes the early media and plays its own ring-back,
        the tone keyed in phases, where early media would hold PTT keyed for its first 7 s; the
        INVITE, once the ring-back's PTT is keyed again after its first pause."""
        invite = self.early_media()
        mark = self.mark()
        self.phone.reply(invite, b"180 Ringing")
        self.assertTrue(self.wait_line(0, status_line=RING_BACK), self.line(0))
        self.assertTrue(wait_for(lambda: self.ptt_since(mark)[-2:] == [0, 1], timeout=6), self.ptt_since(mark))
        self.assertIn(RING_BACK_TONE, self.tones_since(mark))
        self.assertEqual((self.line(0)["status_line"], self.chan(0)["rtp"]), (RING_BACK, 0), self.chan(0))
        return invite

    def second_183_without_common_codec(self):
        invite = self.early_media()
        mark = self.mark()
        self.phone.reply(invite, b"183 Session Progress", calls.sdp(self.media_port, b"18"))
        cancel = self.cancel_of(invite)
        self.terminated(invite, cancel)
        self.assertTrue(self.line_freed(0), (self.line(0), self.chan(0)))
        self.assertNotIn(RING_BACK_TONE, self.tones_since(mark))
        return cancel

    def cancel_never_answered(self):
        invite = self.placed()
        self.phone.reply(invite, b"180 Ringing")
        self.assertTrue(self.wait_line(0, status_line=RING_BACK), self.line(0))
        cancel = self.cancel_of(invite, timeout=20)
        mark = self.mark()
        # Neither the CANCEL nor the INVITE is answered: the stack gives the INVITE up 64 T1
        # after its CANCEL, and the line plays the busy tone, then is idle. (The margin is the
        # loaded machine's, not the line's.)
        self.assertTrue(self.wait_line(0, status_line=IDLE, chn_sip=-1, timeout=64 * T1 + 10), self.line(0))
        self.assertIn(BUSY_TONE, self.tones_since(mark))
        return cancel

    def no_answer_during_early_media(self):
        invite = self.early_media()
        cancel = self.cancel_of(invite, timeout=20)
        mark = self.mark()
        # The far end is slow with its 487: it waits for the line's second resend of the
        # CANCEL (1.5 s on the line's clock, past the early media's pause of 1 s, after which
        # it would key PTT again).
        for _ in range(2):
            self.assertIsNotNone(self.recv_sip(b"CANCEL", timeout=10, callid=call_id(invite)))
        self.assertNotIn(1, self.ptt_since(mark))
        self.assertEqual(self.sim.ptt() & 1, 0)
        self.terminated(invite, cancel)
        return cancel

    def answered_then_hung_up(self):
        invite = self.ring_back_after_early_media()
        self.phone.reply(invite, b"200 OK", calls.sdp(self.media_port, b"8"))
        self.assertIsNotNone(self.recv_sip(b"ACK", callid=call_id(invite)))
        self.assertTrue(self.wait_line(0, status_line=TALKING, remote_port=self.media_port), self.line(0))
        self.sim.digits(DSP_CHN[0], "##")
        return self.byed(call_id(invite))

    def hung_up_while_ringing(self):
        invite = self.ring_back_after_early_media()
        self.sim.digits(DSP_CHN[0], "##")
        cancel = self.cancel_of(invite)
        self.terminated(invite, cancel)
        return cancel

    @contextlib.contextmanager
    def numberless(self):
        """The far end's requests meanwhile come from the switch's address without a user part."""
        self.phone.number = b""
        try:
            yield
        finally:
            self.phone.number = b"9001"

    def caller_without_number(self):
        """A call of the far end whose From has no user part, hung up by the far end: with
        REDIAL_BYE the line would call the far end back, but it has no number to call."""
        with self.numberless():
            cid = self.talking_call(b"nonumber")
            self.assertEqual(self.line(0)["caller_id"], b"")
            self.phone.send(self.phone.request(b"BYE", cid, b"8001", 2))
        ok = self.recv_sip(b"SIP/2.0 200", callid=cid)
        self.assertIsNotNone(ok)
        self.assertTrue(self.line_freed(0), (self.line(0), self.chan(0)))
        # A re-call would follow the busy tone (T_BUSY_TONE) after REDIAL_INTERVAL.
        self.assertIsNone(self.recv_sip(b"INVITE", timeout=5))
        return ok

    def byed(self, cid):
        bye = self.recv_sip(b"BYE", timeout=10, callid=cid)
        self.assertIsNotNone(bye, self.line(0))
        self.phone.reply(bye, b"200 OK")
        return bye

    def test_every_ending_leaves_the_line_holding_nothing(self):
        rows = [  # (what, the row, what the far end is told or answers last)
            ("a second 183 with no codec in common", self.second_183_without_common_codec, b"CANCEL"),
            ("a CANCEL the far end never answers", self.cancel_never_answered, b"CANCEL"),
            ("no answer during early media", self.no_answer_during_early_media, b"CANCEL"),
            ("a 180 after early media rings back, answered, hung up", self.answered_then_hung_up, b"BYE"),
            ("a 180 after early media rings back, hung up", self.hung_up_while_ringing, b"CANCEL"),
            ("a caller without a number hangs up", self.caller_without_number, b"SIP/2.0"),
        ]
        for n, (what, drive, told) in enumerate(rows):
            with self.subTest(what):
                said = drive()
                self.assertEqual(first_line(said).split(b" ")[0], told)
                self.assertTrue(self.line_freed(0), (self.line(0), self.chan(0)))
                self.assertEqual((self.chan(0)["tone"], self.sim.ptt()), (0, 0), self.chan(0))
                # The next call of the far end, in PCMU, talks both ways.
                cid = self.talking_call(b"next%d" % n, pts=b"0")
                self.phone_voice_reaches_line(0, pt=0)
                self.line_voice_reaches_phone(0, pt=0)
                self.sim.digits(DSP_CHN[0], "##")
                self.byed(cid)
                self.assertTrue(self.line_freed(0), (self.line(0), self.chan(0)))


def md5_hex(text):
    return hashlib.md5(text).hexdigest().encode()


def cseq_of(message):
    number, method = header(message, b"CSeq")[len(b"CSeq: "):].split()
    return int(number), method


class ChallengedRequests(FarEndEndings):
    """The far end challenges the line's requests in a call: each goes again with the line's
    credentials, CSeq + 1, a stale nonce answered once more with the new one (RFC 2617 3.2.1)."""
    test_every_ending_leaves_the_line_holding_nothing = None

    def next_of(self, method, cid, after, timeout=5.0):
        """The next request method of call cid with a CSeq above after (copies of one already
        seen are passed over); None when none comes."""
        end = time.time() + timeout
        while time.time() < end:
            m = self.recv_sip(method, timeout=max(0.01, end - time.time()), callid=cid)
            if m is not None and cseq_of(m)[0] > after:
                return m
        return None

    def check_digest(self, request, name, realm, nonce):
        """request answers the challenge (realm, nonce) in its header name with line 0's own
        credentials, for its own method and Request-URI."""
        lines = re.findall(rb"\r\n(Authorization|Proxy-Authorization): *([^\r]*)", request)
        self.assertEqual([n for n, _ in lines], [name], request)
        f = {m.group(1).lower(): m.group(2) for m in re.finditer(rb'([A-Za-z-]+)="([^"]*)"', lines[0][1])}
        row = make_qvd_db.user_row(0)
        method, uri = first_line(request).split(b" ")[:2]
        self.assertEqual((f.get(b"username"), f.get(b"realm"), f.get(b"nonce"), f.get(b"uri")),
                         (row["REG_NAME"].encode(), realm, nonce, uri), lines[0])
        ha1 = md5_hex(b"%s:%s:%s" % (row["REG_NAME"].encode(), realm, row["REG_PWD"].encode()))
        self.assertEqual(f.get(b"response"), md5_hex(b"%s:%s:%s" % (ha1, nonce, md5_hex(method + b":" + uri))), lines[0])

    def same_dialog(self, again, first):
        """again is first in the same dialog, sent anew: the same Request-URI, route and
        identifiers, a new branch."""
        for name in (b"From", b"To", b"Call-ID"):
            self.assertEqual(header(again, name), header(first, name), again)
        self.assertEqual(first_line(again), first_line(first))
        self.assertEqual(re.findall(rb"\r\nRoute:[^\r]*", again), re.findall(rb"\r\nRoute:[^\r]*", first))
        self.assertNotEqual(header(again, b"Via"), header(first, b"Via"))

    def test_a_challenged_bye_goes_again_with_credentials_while_the_line_is_idle(self):
        # (the challenges, each the far end's answer to the BYE that answered the one before:
        # its status, header and nonce; the header of the answer to it)
        rows = [
            ([(b"407 Proxy Authentication Required", b"Proxy-Authenticate", b"b1", b"")], b"Proxy-Authorization"),
            ([(b"401 Unauthorized", b"WWW-Authenticate", b"b2", b"")], b"Authorization"),
            ([(b"407 Proxy Authentication Required", b"Proxy-Authenticate", b"b3", b""),
              (b"407 Proxy Authentication Required", b"Proxy-Authenticate", b"b4", b", stale=TRUE")], b"Proxy-Authorization"),
        ]
        for n, (challenges, answer) in enumerate(rows):
            with self.subTest(challenges=challenges):
                cid = self.talking_call(b"byeauth%d" % n)
                self.sim.digits(DSP_CHN[0], "##")
                bye = self.recv_sip(b"BYE", timeout=10, callid=cid)
                self.assertIsNotNone(bye, self.line(0))
                # The line is done with the call at once; the stack alone carries the BYE on.
                self.assertTrue(self.line_freed(0), (self.line(0), self.chan(0)))
                last = bye
                for status, name, nonce, more in challenges:
                    self.phone.send(self.phone.answer(last, status, extra=b'%s: Digest realm="pbx", nonce="%s"%s\r\n'
                                                      % (name, nonce, more)))
                    again = self.next_of(b"BYE", cid, cseq_of(last)[0])
                    self.assertIsNotNone(again, "the challenged BYE never went again: the far end still holds the call")
                    self.assertEqual(cseq_of(again), (cseq_of(last)[0] + 1, b"BYE"))
                    self.same_dialog(again, bye)
                    self.check_digest(again, answer, b"pbx", nonce)
                    last = again
                self.phone.reply(last, b"200 OK")
                self.assertIsNone(self.next_of(b"BYE", cid, cseq_of(last)[0], timeout=2))
                self.assertTrue(self.line_freed(0), (self.line(0), self.chan(0)))

    def test_a_second_challenge_to_a_bye_with_credentials_ends_its_tries(self):
        cid = self.talking_call(b"byerefused")
        self.sim.digits(DSP_CHN[0], "##")
        bye = self.recv_sip(b"BYE", timeout=10, callid=cid)
        self.assertIsNotNone(bye, self.line(0))
        self.phone.send(self.phone.answer(bye, b"407 Proxy Authentication Required",
                                          extra=b'Proxy-Authenticate: Digest realm="pbx", nonce="c1"\r\n'))
        again = self.next_of(b"BYE", cid, cseq_of(bye)[0])
        self.assertIsNotNone(again)
        self.phone.send(self.phone.answer(again, b"407 Proxy Authentication Required",
                                          extra=b'Proxy-Authenticate: Digest realm="pbx", nonce="c2"\r\n'))
        self.assertIsNone(self.next_of(b"BYE", cid, cseq_of(again)[0], timeout=3))
        self.assertTrue(self.line_freed(0), (self.line(0), self.chan(0)))

    def test_a_stale_nonce_to_the_lines_invite_is_answered_again_and_the_call_goes_on(self):
        invite = self.placed()
        cid = call_id(invite)
        self.phone.send(self.phone.answer(invite, b"407 Proxy Authentication Required",
                                          extra=b'Proxy-Authenticate: Digest realm="pbx", nonce="i1"\r\n'))
        answered = self.next_of(b"INVITE", cid, cseq_of(invite)[0])
        self.assertIsNotNone(answered, self.line(0))
        self.check_digest(answered, b"Proxy-Authorization", b"pbx", b"i1")
        self.phone.send(self.phone.answer(answered, b"407 Proxy Authentication Required",
                                          extra=b'Proxy-Authenticate: Digest realm="pbx", nonce="i2", stale=true\r\n'))
        again = self.next_of(b"INVITE", cid, cseq_of(answered)[0])
        self.assertIsNotNone(again, "a stale nonce ended the call: %s" % (self.line(0),))
        self.assertEqual(cseq_of(again), (cseq_of(answered)[0] + 1, b"INVITE"))
        self.check_digest(again, b"Proxy-Authorization", b"pbx", b"i2")
        self.phone.reply(again, b"200 OK", calls.sdp(self.media_port, b"8"))
        self.assertIsNotNone(self.recv_sip(b"ACK", callid=cid))
        self.assertTrue(self.wait_line(0, status_line=TALKING, remote_port=self.media_port), self.line(0))
        self.sim.digits(DSP_CHN[0], "##")
        self.byed(cid)
        self.assertTrue(self.line_freed(0), (self.line(0), self.chan(0)))


class FarEndsByLongNames(FarEndEndings):
    """The far end, or a proxy that records its route, is known by a host name longer than the
    gateway's configured addresses may be, which the site's name server resolves: the line's
    ACK and BYE reach it there."""
    test_every_ending_leaves_the_line_holding_nothing = None
    FAR_END = b"a-rather-long-host-name.example.com"
    PROXY = b"an-edge-proxy-with-a-long-name.example.com"

    def setUp(self):
        self.names = NameServer({self.FAR_END.decode(): "127.0.0.1", self.PROXY.decode(): "127.0.0.1"})
        self.addCleanup(self.names.close)
        super().setUp()
        self.proxy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.proxy.bind(("127.0.0.1", 0))
        self.addCleanup(self.proxy.close)

    def proxy_recv(self, want, cid, timeout=10.0):
        """The next request want of call cid that reaches the proxy, or None."""
        self.proxy.settimeout(0.1)
        end = time.time() + timeout
        while time.time() < end:
            try:
                m = self.proxy.recv(65535)
            except socket.timeout:
                continue
            if first_line(m).startswith(want) and call_id(m) == cid:
                return m
        return None

    def test_acks_and_byes_reach_a_far_end_and_a_route_named_by_long_host_names(self):
        proxy_port = self.proxy.getsockname()[1]
        # (the Record-Route of the far end's 200, None for none; where the line's requests go)
        rows = [
            (None, "far end"),
            (b"Record-Route: <sip:%s:%d;lr>\r\n" % (self.PROXY, proxy_port), "proxy"),
        ]
        self.phone.contact_host = self.FAR_END
        for record_route, goes_to in rows:
            with self.subTest(goes_to):
                invite = self.placed()
                cid = call_id(invite)
                self.phone.send(self.phone.answer(invite, b"200 OK", calls.sdp(self.media_port, b"8"),
                                                  extra=record_route or b""))
                target = b"sip:9001@%s:%d" % (self.FAR_END, self.phone.port)
                recv = self.recv_sip if goes_to == "far end" else lambda want, callid: self.proxy_recv(want, callid)
                ack = recv(b"ACK", callid=cid)
                self.assertIsNotNone(ack, "the ACK did not reach the %s: %s" % (goes_to, self.gate.out[-3000:]))
                self.assertEqual(first_line(ack), b"ACK %s SIP/2.0" % target)
                self.assertTrue(self.wait_line(0, status_line=TALKING, remote_port=self.media_port), self.line(0))
                self.sim.digits(DSP_CHN[0], "##")
                bye = recv(b"BYE", callid=cid)
                self.assertIsNotNone(bye, "the BYE did not reach the %s: %s" % (goes_to, self.line(0)))
                self.assertEqual(first_line(bye), b"BYE %s SIP/2.0" % target)
                if record_route:   # the route recorded, whole
                    self.assertEqual(re.findall(rb"\r\nRoute: *([^\r]*)", bye), [record_route[len(b"Record-Route: "):-2]])
                ok = self.phone.answer(bye, b"200 OK")
                if goes_to == "proxy":
                    self.proxy.sendto(ok, (BOARD_IP, GATE_SIP_PORT))
                else:
                    self.phone.send(ok)
                self.assertTrue(self.line_freed(0), (self.line(0), self.chan(0)))


if __name__ == "__main__":
    main()
