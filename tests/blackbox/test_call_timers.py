"""The switch's one-second timers against the running switch: a called party that never answers
is released after callctrl_pendtime or sip_pend_time, and a message that is never answered (or
acknowledged) is sent again on its schedule and then given up, which ends the call."""
import select
import socket
import struct
import time
import unittest

from call_parties import Phone, Switch, ack_of, first_line, header
from harness import main

SDP_A = b"v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 8\r\n"
SDP_B = b"v=0\r\nc=IN IP4 127.0.0.2\r\nm=audio 5000 RTP/AVP 0\r\n"
T1, T2 = 0.5, 4.0
GIVE_UP = 64 * T1
# What a copy's time may miss its schedule by: the switch reads its clock once a pass, and a
# loaded machine may hold it between that reading and the send.
SLACK = 0.25
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)   # Linux's number where Python names none


def call(a, b, callid):
    """a calls b; returns the INVITE b received."""
    a.send(a.request(b"INVITE", callid, b.number, 1, SDP_A))
    assert first_line(a.recv()) == b"SIP/2.0 100 Trying"
    invite = b.recv()
    assert first_line(invite).startswith(b"INVITE sip:" + b.number), invite
    return invite


class NoAnswer(unittest.TestCase):
    def test_a_ringing_call_is_released_after_the_shorter_time(self):
        # (settings, what the timer whose two seconds run out logs; the other has a minute)
        for settings, released_by in (("callctrl_pendtime=2\nsip_pend_time=60\n", b"pend call_chns["),
                                      ("callctrl_pendtime=60\nsip_pend_time=2\n", b"pend sip_chn[")):
            with self.subTest(settings=settings):
                self.ringing_until_released(settings, released_by)

    def ringing_until_released(self, settings, released_by):
        sw = Switch(settings, debug=1)
        a, b = Phone(sw, b"801"), Phone(sw, b"802")
        try:
            invite = call(a, b, b"n1")
            b.reply(invite, b"180 Ringing")
            self.assertEqual(first_line(a.recv()), b"SIP/2.0 180 Ringing")
            refused = a.recv(timeout=15)
            self.assertEqual(first_line(refused), b"SIP/2.0 488 Not Acceptable Here")
            a.send(ack_of(a.request(b"INVITE", b"n1", b.number, 1, SDP_A), refused))
            cancel = b.recv()
            self.assertEqual(cancel, b"CANCEL sip:802@127.0.0.1:%d SIP/2.0\r\nMax-Forwards: 70\r\n" % b.port + header(invite, b"Via") +
                             b"\r\n" + header(invite, b"From") + b"\r\n" + header(invite, b"To") + b"\r\n" +
                             header(invite, b"Call-ID") + b"\r\nCSeq: 1 CANCEL\r\nContent-Length: 0\r\n\r\n")
            b.reply(cancel, b"200 OK")
            b.reply(invite, b"487 Request Terminated")
            self.assertEqual(first_line(b.recv()), b"ACK sip:802@127.0.0.1:%d SIP/2.0" % b.port)
            # Released once: nothing more than copies of the refusal that crossed its ACK.
            for m in iter(lambda: a.recv(timeout=2), None):
                self.assertEqual(m, refused)
            self.assertTrue(b.silent(0.1), "released once")
            log = sw.board.read("tmp/log/softswitch.log")
            self.assertEqual([t for t in (b"pend call_chns[", b"pend sip_chn[") if t in log], [released_by])
            # Both are free for the next call.
            invite = call(a, b, b"n2")
            b.reply(invite, b"200 OK", SDP_B)
            self.assertEqual(first_line(a.recv()), b"SIP/2.0 200 OK")
        finally:
            a.close()
            b.close()
            self.assertEqual(sw.close(), 0)


class Unanswered(unittest.TestCase):
    def test_messages_are_sent_again_on_their_schedule_then_given_up(self):
        sw = Switch()
        phones = [StampedPhone(sw, b"8%d" % n) for n in range(10, 17)]
        a1, b1, a2, b2, a3, b3, a4 = phones
        try:
            # An INVITE that is never answered.
            invite = call(a1, b1, b"u1")
            sent = b1.at
            # A 200 that is never acknowledged.
            answered = call(a2, b2, b"u2")
            b2.reply(answered, b"200 OK", SDP_B)
            ok = a2.recv()
            ok_at = a2.at
            self.assertEqual(first_line(ok), b"SIP/2.0 200 OK")
            self.assertEqual(first_line(b2.recv()), b"ACK sip:%s@127.0.0.1:%d SIP/2.0" % (b2.number, b2.port))
            # A BYE that is never answered.
            talking = call(a3, b3, b"u3")
            b3.reply(talking, b"200 OK", SDP_B)
            b3.recv()
            a3.recv()
            a3.send(a3.request(b"ACK", b"u3", b3.number, 1))
            a3.send(a3.request(b"BYE", b"u3", b3.number, 2))
            self.assertEqual(first_line(a3.recv()), b"SIP/2.0 200 OK")
            bye = b3.recv()
            bye_at = b3.at
            self.assertEqual(first_line(bye), b"BYE sip:%s@127.0.0.1:%d SIP/2.0" % (b3.number, b3.port))
            # A failure that is never acknowledged: nobody has the number.
            a4.send(a4.request(b"INVITE", b"u4", b"899", 1, SDP_A))
            self.assertEqual(first_line(a4.recv()), b"SIP/2.0 100 Trying")
            refused = a4.recv()
            refused_at = a4.at
            self.assertEqual(first_line(refused), b"SIP/2.0 404 Not Found")

            # The INVITE and the BYE go again from T1 on for 64 x T1 (the INVITE's waits doubling
            # without end, the BYE's up to T2), and so do the 200 and the failure, each until its
            # ACK. Each given up ends its call: the unanswered INVITE with a failure to its
            # caller (who acknowledges it), the unacknowledged 200 with a BYE to both parties.
            got = {phone: [] for phone in phones}

            def answer(phone, m):
                if phone in (a2, b2) and first_line(m).startswith(b"BYE "):
                    phone.reply(m, b"200 OK")
                elif phone is a1 and first_line(m).startswith(b"SIP/2.0 4"):
                    phone.send(ack_of(a1.request(b"INVITE", b"u1", b1.number, 1, SDP_A), m))

            at = {phone: [] for phone in phones}
            quiet = until_quiet(got, lambda: got[a1] and got[b2], answer, at=at)
            self.assertTrue(quiet, {p.number: [first_line(m) for m in ms] for p, ms in got.items()})
            self.assertEqual({first_line(m) for m in got[a1]}, {b"SIP/2.0 488 Not Acceptable Here"})
            oks = len(got[a2]) - len([m for m in got[a2] if m != ok])
            self.assertEqual(got[a2][:oks], [ok] * oks)
            for phone in (a2, b2):
                byes = got[phone][oks:] if phone is a2 else got[phone]
                self.assertTrue(byes, "%s is told" % phone.number.decode())
                self.assertTrue(first_line(byes[0]).startswith(b"BYE sip:%s@127.0.0.1:" % phone.number), byes[0])
                self.assertEqual(set(byes), {byes[0]}, "the one BYE, and copies of it until answered")
            # The INVITE at 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 s, the others at 0.5, 1.5, 3.5, then
            # every 4 s up to 31.5 s, each until 64 x T1 after the first copy. A loaded machine
            # may hold the switch past a copy's time, and every copy after it comes that much
            # later: the last may then fall past the end. Each copy is told by its time since
            # the last: never sooner than its wait, none past the end, none missing before it.
            for phone, first, first_at, cap in ((b1, invite, sent, None), (a2, ok, ok_at, T2),
                                                (b3, bye, bye_at, T2), (a4, refused, refused_at, T2)):
                copies = got[phone][:oks] if phone is a2 else got[phone]
                self.assertEqual(copies, [first] * len(copies), first_line(first))
                self.assert_schedule([first_at] + at[phone][:len(copies)], cap, first_line(first))
            self.assertEqual(got[a3], [])
            # Every leg is free again: the same phones call again.
            for caller, called, callid in ((a1, b1, b"v1"), (a2, b2, b"v2"), (a3, b3, b"v3")):
                invite = call(caller, called, callid)
                called.reply(invite, b"200 OK", SDP_B)
                self.assertEqual(first_line(caller.recv()), b"SIP/2.0 200 OK")
        finally:
            for phone in phones:
                phone.close()
            self.assertEqual(sw.close(), 0)

    def assert_schedule(self, times, cap, what):
        """times: when the first copy and each copy after it came. The waits start at T1 and
        double (up to cap); the last copy leaves no copy due before 64 x T1."""
        name = (what, ["%.2f" % (t - times[0]) for t in times])
        wait = T1
        for before, after in zip(times, times[1:]):
            self.assertGreaterEqual(after - before, wait - SLACK, ("a copy too soon",) + name)
            wait = min(wait * 2, cap or wait * 2)
        self.assertLess(times[-1] - times[0], GIVE_UP + SLACK, ("a copy past the end",) + name)
        self.assertGreaterEqual(times[-1] + wait - times[0], GIVE_UP - SLACK, ("a copy missing",) + name)


class StampedPhone(Phone):
    """A phone that notes when each datagram reached its socket (at), however late the test
    reads it: the times of a message's copies are then the switch's, not the test's."""

    def __init__(self, sw, number):
        super().__init__(sw, number)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.at = None

    def recv(self, timeout=5.0):
        self.sock.settimeout(timeout)
        try:
            data, ancillary, _, _ = self.sock.recvmsg(65535, socket.CMSG_SPACE(16))
        except socket.timeout:
            return None
        self.at = time.time()
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                seconds, nanoseconds = struct.unpack("qq", value[:16])
                self.at = seconds + nanoseconds / 1e9
        return data


def until_quiet(got, done, answer=lambda phone, m: None, quiet=2.0, limit=60.0, at=None):
    """Reads what every phone gets into got, each datagram handed to answer(phone, datagram) too,
    until done() and then nothing comes for quiet seconds; False when that takes longer than
    limit. at, when given, gets the time each reached its StampedPhone."""
    socks = {phone.sock: phone for phone in got}
    end = time.time() + limit
    last = time.time()
    while time.time() < end:
        ready, _, _ = select.select(list(socks), [], [], 0.2)
        for sock in ready:
            phone = socks[sock]
            got[phone].append(phone.recv(0))
            answer(phone, got[phone][-1])
            last = time.time()
            if at is not None:
                at[phone].append(phone.at)
        if done() and time.time() - last >= quiet:
            return True
    return False


if __name__ == "__main__":
    main()
