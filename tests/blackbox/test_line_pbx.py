"""A line's calls as a site's PBX drives them, the test being the lines' softswitch (as in
test_line_far_end): it holds a talking call and resumes it, moves the media with a re-INVITE
without an offer, lets requests come late or twice, and leaves the line's own call unanswered
before answering late."""
import socket
import time

import test_line_calls as calls
import test_line_far_end as far
from call_parties import first_line, header, sdp_of
from harness import main, wait_for

TALKING, IDLE = calls.TALKING, calls.IDLE
T_NO_RTP = 2
T2 = 8 * far.T1  # the longest gap between a request's resends


def body(message):
    return calls.body(message)


def origin(message):
    """The o= line's session id and version."""
    for line in body(message).split(b"\r\n"):
        if line.startswith(b"o="):
            words = line.split()
            return words[1], int(words[2])
    return None, None


class PbxBoard(far.FarEndBoard):
    users = None

    def in_dialog(self, method, cid, cseq, offer=b""):
        """The far end's request in its call cid to line 0; the line's final answer."""
        self.phone.send(self.phone.request(method, cid, b"8001", cseq, offer))
        return self.final(cid)

    def final(self, cid):
        m = self.recv_sip(b"SIP/2.0 ", callid=cid)
        while m is not None and first_line(m).startswith(b"SIP/2.0 1"):
            m = self.recv_sip(b"SIP/2.0 ", callid=cid)
        return m

    def packets(self, sock, seconds):
        """RTP packets the line sends to sock within seconds (after what was waiting)."""
        sock.settimeout(0)
        try:
            while sock.recv(2048):
                pass
        except OSError:
            pass
        n, end = 0, time.monotonic() + seconds
        while time.monotonic() < end:
            sock.settimeout(max(0.01, end - time.monotonic()))
            try:
                sock.recv(2048)
                n += 1
            except OSError:
                pass
        return n


class Holds(PbxBoard):
    """T_NO_RTP is short: a hold that counted as lost media would end the call within a row."""
    key_and_time = dict(calls.KEY_AND_TIME, T_NO_RTP=T_NO_RTP)

    def test_a_held_call_stands_silent_and_talks_again_after_the_resume(self):
        cid = self.talking_call(b"hold")
        cseq = 2
        rows = [  # (hold, its offer, the line's answer)
            ("inactive", calls.sdp(self.media_port, b"8", b"a=inactive\r\n"), b"a=inactive"),
            ("sendonly", calls.sdp(self.media_port, b"8", b"a=sendonly\r\n"), b"a=recvonly"),
            ("c=0.0.0.0", calls.sdp(self.media_port, b"8").replace(b"c=IN IP4 127.0.0.1", b"c=IN IP4 0.0.0.0"),
             b"a=sendrecv"),
        ]
        for what, offer, answered in rows:
            with self.subTest(what):
                held = self.in_dialog(b"INVITE", cid, cseq, offer)
                self.assertEqual(first_line(held), b"SIP/2.0 200 OK", held)
                self.assertIn(answered + b"\r\n", body(held))
                self.phone.send(self.phone.request(b"ACK", cid, b"8001", cseq))
                cseq += 1
                # Past T_NO_RTP: nothing from the line, no BYE, still talking.
                self.assertEqual(self.packets(self.media, T_NO_RTP + 1.5), 0)
                self.assertIsNone(self.recv_sip(b"BYE", timeout=0.5, callid=cid))
                self.assertEqual(self.line(0)["status_line"], TALKING)
                resumed = self.in_dialog(b"INVITE", cid, cseq, calls.sdp(self.media_port, b"8"))
                self.assertEqual(first_line(resumed), b"SIP/2.0 200 OK", resumed)
                self.assertIn(b"a=sendrecv\r\n", body(resumed))
                self.phone.send(self.phone.request(b"ACK", cid, b"8001", cseq))
                cseq += 1
                self.phone_voice_reaches_line(0)
                self.line_voice_reaches_phone(0)
        # Resumed, a silent far end is lost media again.
        self.assertIsNotNone(self.recv_sip(b"BYE", timeout=T_NO_RTP + 5, callid=cid))


class Requests(PbxBoard):
    """The far end sends no voice in these calls: T_NO_RTP is long."""
    key_and_time = dict(calls.KEY_AND_TIME, T_NO_RTP=60, T_NO_ANSWER=20)

    def test_transfers_late_and_repeated_requests(self):
        moved = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        moved.bind(("127.0.0.1", 0))
        self.addCleanup(moved.close)
        moved_port = moved.getsockname()[1]
        cid = self.talking_call(b"pbx")

        # A re-INVITE without an offer: the line offers in its 200, the ACK's answer moves the media.
        offer = self.in_dialog(b"INVITE", cid, 2)
        self.assertEqual(first_line(offer), b"SIP/2.0 200 OK", offer)
        self.assertIn(b"m=audio ", body(offer))
        self.phone.send(self.phone.request(b"ACK", cid, b"8001", 2, calls.sdp(moved_port, b"8")))
        self.assertGreater(self.packets(moved, 1), 10)   # within a second of the ACK
        self.assertEqual(self.packets(self.media, 1), 0)

        # Back to the first port at CSeq 4; a late re-INVITE (CSeq 3) and a late INFO get 500.
        back = self.in_dialog(b"INVITE", cid, 4, calls.sdp(self.media_port, b"8"))
        self.assertEqual(first_line(back), b"SIP/2.0 200 OK", back)
        self.phone.send(self.phone.request(b"ACK", cid, b"8001", 4))
        self.assertGreater(self.packets(self.media, 1), 10)
        for what, method, cseq, sdp in [("late re-INVITE", b"INVITE", 3, calls.sdp(moved_port, b"8")),
                                        ("INFO below the dialog's CSeq", b"INFO", 1, b"")]:
            with self.subTest(what):
                got = self.in_dialog(method, cid, cseq, sdp)
                self.assertEqual(first_line(got), b"SIP/2.0 500 Server Internal Error", got)
        self.assertEqual(self.line(0)["status_line"], TALKING)
        self.assertEqual(self.packets(moved, 1), 0)
        self.assertGreater(self.packets(self.media, 1), 10)

        # A copy of the last re-INVITE gets the very same 200.
        again = self.in_dialog(b"INVITE", cid, 4, calls.sdp(self.media_port, b"8"))
        self.assertEqual(again, back)

        # One session id throughout the dialog, its version one up at each answer.
        ids = [origin(m) for m in (offer, back)]
        self.assertEqual(ids[0][0], ids[1][0])
        self.assertEqual(ids[1][1], ids[0][1] + 1)

        self.sim.digits(calls.DSP_CHN[0], "##")
        bye = self.recv_sip(b"BYE", timeout=10, callid=cid)
        self.assertIsNotNone(bye)
        self.phone.reply(bye, b"200 OK")
        self.assertTrue(self.line_freed(0), self.line(0))

    def test_an_unanswered_call_is_given_up_without_a_cancel_and_a_late_answer_is_ended(self):
        rows = [("a late 180 is cancelled", b"180 Ringing", b"CANCEL"),
                ("a late 200 gets ACK and BYE", b"200 OK", b"BYE")]
        for what, late, told in rows:
            with self.subTest(what):
                invite = far.FarEndEndings.placed(self)
                cid = far.call_id(invite)
                # Silent for 7 s: the line gives up at 5 s and sends no CANCEL.
                self.assertIsNone(self.recv_sip(b"CANCEL", timeout=7, callid=cid))
                self.assertTrue(self.line_freed(0), self.line(0))
                self.phone.reply(invite, late, calls.sdp(self.media_port, b"8") if late.startswith(b"200") else b"")
                if late.startswith(b"200"):
                    self.assertIsNotNone(self.recv_sip(b"ACK", callid=cid))
                got = self.recv_sip(told, callid=cid)
                self.assertIsNotNone(got)
                self.phone.reply(got, b"200 OK")
                if told == b"CANCEL":
                    self.phone.reply(invite, b"487 Request Terminated")
                self.assertIsNone(self.recv_sip(told, timeout=1, callid=cid))
                self.assertTrue(self.line_freed(0), self.line(0))
                self.assertEqual(self.sim.ptt(), 0)

    def test_a_call_answered_only_with_100_is_cancelled_at_5_s_and_ends(self):
        invite = far.FarEndEndings.placed(self)
        placed = time.monotonic()
        cid = far.call_id(invite)
        self.phone.reply(invite, b"100 Trying")
        # The line gives up at 5 s and, a 100 being a provisional answer, cancels at once.
        cancel = self.recv_sip(b"CANCEL", timeout=10, callid=cid)
        self.assertIsNotNone(cancel, self.line(0))
        cancelled = time.monotonic()
        self.assertGreater(cancelled - placed, 4.5)
        self.assertEqual(header(cancel, b"Via"), header(invite, b"Via"))
        self.assertTrue(self.line_freed(0), self.line(0))
        # Nothing answers it: the CANCEL is sent again (T2 apart at most) until its transaction
        # ends, and with it the INVITE's, 64 T1 after the CANCEL. (The margin is the loaded
        # machine's.) A 487 then finds no transaction that would acknowledge it.
        while self.recv_sip(b"CANCEL", timeout=T2 + 1, callid=cid) is not None:
            self.assertLess(time.monotonic() - cancelled, 64 * far.T1 + 10)
        self.phone.reply(invite, b"487 Request Terminated")
        self.assertIsNone(self.recv_sip(b"ACK", timeout=2, callid=cid))
        self.assertTrue(self.line_freed(0), self.line(0))
        self.assertEqual(self.sim.ptt(), 0)


class Glare(PbxBoard):
    """NO_RTP_DEAL 2: a talking call whose far end is silent for T_NO_RTP gets the line's re-INVITE.
    The far end leaves it unanswered while its own re-INVITE crosses it."""
    ini = {"NO_RTP_DEAL": 2}
    key_and_time = dict(calls.KEY_AND_TIME, T_NO_RTP=3, T_NO_ANSWER=20)

    def far_ends_call(self):
        return self.talking_call(b"glare")

    def lines_call(self):
        invite = far.FarEndEndings.placed(self)
        self.phone.reply(invite, b"200 OK", calls.sdp(self.media_port, b"8"))
        self.assertIsNotNone(self.recv_sip(b"ACK", callid=far.call_id(invite)))
        self.assertTrue(self.wait_line(0, status_line=TALKING), self.line(0))
        return far.call_id(invite)

    def crossing(self, ours, cseq):
        """The far end's re-INVITE in the dialog of the line's re-INVITE ours: From and To swapped."""
        return (b"INVITE sip:8001@%s:%d SIP/2.0\r\n" % (far.BOARD_IP.encode(), far.GATE_SIP_PORT) +
                b"Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKcross%d\r\n" % (self.phone.port, cseq) +
                b"From" + header(ours, b"To")[2:] + b"\r\nTo" + header(ours, b"From")[4:] + b"\r\n" +
                header(ours, b"Call-ID") + b"\r\nCSeq: %d INVITE\r\n" % cseq +
                b"Contact: <sip:9001@127.0.0.1:%d>\r\nMax-Forwards: 70\r\n" % self.phone.port +
                sdp_of(calls.sdp(self.media_port, b"8")))

    def test_crossing_re_invites_get_491_and_the_lines_goes_again(self):
        rows = [  # (whose call, the line's least wait after its 491: the Call-ID's maker waits longer)
            ("the far end's call", self.far_ends_call, 0),
            ("the line's call", self.lines_call, 2.1),
        ]
        for what, call, least_wait in rows:
            with self.subTest(what):
                cid = call()
                ours = self.recv_sip(b"INVITE", timeout=3 + 10, callid=cid)
                self.assertIsNotNone(ours, self.line(0))
                theirs = self.crossing(ours, 2)
                self.phone.send(theirs)
                refused = self.final(cid)
                self.assertEqual(first_line(refused), b"SIP/2.0 491 Request Pending", refused)
                self.assertEqual(header(refused, b"CSeq"), b"CSeq: 2 INVITE")
                refused_at = time.monotonic()
                self.phone.reply(ours, b"491 Request Pending")
                self.assertEqual(header(self.recv_sip(b"ACK", callid=cid), b"Via"), header(ours, b"Via"))
                again = self.recv_sip(b"INVITE", timeout=4 + 10, callid=cid)
                self.assertIsNotNone(again, self.line(0))
                self.assertGreater(time.monotonic() - refused_at, least_wait - 0.01)
                self.assertEqual(header(again, b"CSeq"), b"CSeq: %d INVITE" % (int(header(ours, b"CSeq").split()[1]) + 1))
                self.assertNotEqual(header(again, b"Via"), header(ours, b"Via"))
                self.assertIn(b"m=audio ", body(again))
                self.phone.reply(again, b"200 OK", calls.sdp(self.media_port, b"8"))
                self.assertEqual(header(self.recv_sip(b"ACK", callid=cid), b"CSeq"),
                                 header(again, b"CSeq").replace(b"INVITE", b"ACK"))
                self.assertEqual(self.line(0)["status_line"], TALKING)
                self.phone_voice_reaches_line(0)
                self.line_voice_reaches_phone(0)
                self.sim.digits(calls.DSP_CHN[0], "##")
                bye = self.recv_sip(b"BYE", timeout=10, callid=cid)
                self.assertIsNotNone(bye)
                self.phone.reply(bye, b"200 OK")
                self.assertTrue(self.line_freed(0), self.line(0))

if __name__ == "__main__":
    main()
