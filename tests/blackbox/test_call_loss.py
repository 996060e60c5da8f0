"""Calls through the switch while datagrams toward a party are lost. The parties resend as RFC 3261
phones do; a party that loses a datagram simply never reads its first copy. Every request the
switch sends is sent again from T1 until it is answered, each copy alike; the ACK of a 2xx is a
transaction of its own, sent again alike for each copy of the 2xx; a failure that comes again
after its leg was freed gets the ACK the first copy got; a party that says the dialog is gone
ends the call on both sides; and holds and resumes reach a party that loses one datagram in ten."""
import itertools
import time
import unittest

from call_parties import T1, Phone, ResendingPhone, Switch, branch_of, cseq_of, first_line, header, tag_of
from harness import main, wait_for

SDP = b"v=0\r\no=- 1 %d IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.%d\r\nt=0 0\r\nm=audio %d RTP/AVP 8\r\n%s"
PROMPT = 5.0   # what the switch sends at once, or T1 later, comes well within this under load
NUMBERS = itertools.count(7100, 2)   # each case's own two users, so no case hears another's


SRTP = b"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4001 RTP/SAVP 8\r\n"


def sdp(party, version=1, direction=b""):
    return SDP % (version, party, 4000 + party, direction)


class LossyPhone(ResendingPhone):
    """A resending phone that never reads what lose(datagram, count) picks (count: the datagrams
    it was sent so far, this one included). Each datagram it did not read is kept in lost, with
    the time it came."""

    def __init__(self, sw, number, lose):
        self.lose = lose
        self.count = 0
        self.lost = []
        super().__init__(sw, number)

    def _received(self, m):
        self.count += 1
        if self.lose(m, self.count):
            self.lost.append((time.time(), m))
            return
        super()._received(m)

    def lost_copy(self, start):
        """The last datagram lost whose first line begins with start: (time, datagram)."""
        for at, m in reversed(self.lost):
            if first_line(m).startswith(start):
                return at, m
        return None, None


def first_copy_of(start, also=lambda m: True):
    """Loses the first copy of each datagram that begins with start (and passes also)."""
    seen = set()

    def lose(m, count):
        if not first_line(m).startswith(start) or not also(m):
            return False
        key = (branch_of(m), cseq_of(m), first_line(m))
        if key in seen:
            return False
        seen.add(key)
        return True
    return lose


class Call:
    """801-like caller a and called party b, each a phone of its own; either may lose datagrams."""

    def __init__(self, case, lose=lambda m, count: False, a_loses=lambda m, count: False):
        self.case = case
        n = next(NUMBERS)
        self.a = LossyPhone(case.sw, b"%d" % n, a_loses)
        self.b = LossyPhone(case.sw, b"%d" % (n + 1), lose)
        case.addCleanup(self.a.close)
        case.addCleanup(self.b.close)
        self.callid = b"loss-%d" % n
        self.cseq = itertools.count(2)

    def ring(self):
        """a calls b, which rings; returns the INVITE b read."""
        a, b = self.a, self.b
        a.start(a.request(b"INVITE", self.callid, b.number, 1, sdp(1)))
        self.invite = b.take(b"INVITE ", timeout=PROMPT)
        self.case.assertIsNotNone(self.invite, "b is called")
        self.b_callid = header(self.invite, b"Call-ID")[len(b"Call-ID: "):]
        b.respond(self.invite, b"180 Ringing")
        ringing = a.take(b"SIP/2.0 180", self.callid, timeout=PROMPT)
        self.case.assertIsNotNone(ringing)
        self.tag = tag_of(header(ringing, b"To"))
        return self.invite

    def answer(self):
        self.b.respond(self.invite, b"200 OK", sdp(2))
        self.case.assertEqual(first_line(self.a.final(self.callid, timeout=PROMPT)), b"SIP/2.0 200 OK")

    def talk(self):
        self.ring()
        self.answer()
        self.case.assertIsNotNone(self.b.take(b"ACK ", self.b_callid, timeout=PROMPT), "b's answer is acknowledged")

    def a_sends(self, method, body=b"", content_type=b"application/sdp"):
        """a's request in the call; its final answer, which comes at once."""
        a = self.a
        a.start(a.request(method, self.callid, self.b.number, next(self.cseq), body, to_tag=self.tag,
                          content_type=content_type))
        got = a.final(self.callid, method, timeout=PROMPT)
        self.case.assertIsNotNone(got, "a's %s is answered" % method.decode())
        return got

    def b_sends(self, method, body=b""):
        """b's request in its dialog with the switch; its final answer."""
        b = self.b
        b.start(b.request(method, self.b_callid, self.a.number, next(self.cseq) + 100, body,
                          to_tag=tag_of(header(self.invite, b"From"))))
        return b.final(self.b_callid, method, timeout=PROMPT)

    def hang_up(self):
        """a hangs up; b is told and answers."""
        self.case.assertEqual(first_line(self.a_sends(b"BYE")), b"SIP/2.0 200 OK")
        bye = self.b.take(b"BYE ", self.b_callid, timeout=PROMPT)
        self.case.assertIsNotNone(bye, "b is told")
        self.b.respond(bye, b"200 OK")


class LostDatagrams(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sw = Switch()

    @classmethod
    def tearDownClass(cls):
        assert cls.sw.close() == 0

    def sent_again(self, call, start):
        """b lost the first copy of what begins with start; the copy that follows comes T1 or more
        later and is the same datagram. Returns it."""
        again = call.b.take(start, call.b_callid, timeout=PROMPT)
        self.assertIsNotNone(again, "%s is sent again" % start.decode())
        lost_at, lost = call.b.lost_copy(start)
        self.assertEqual(again, lost, "sent again alike")
        return again, lost_at

    def test_each_request_of_the_switch_that_is_lost_is_sent_again(self):
        def re_invite(call):
            call.talk()
            self.assertEqual(first_line(call.a_sends(b"INVITE", sdp(1, 2, b"a=sendonly\r\n"))), b"SIP/2.0 200 OK")
            return b"INVITE "

        def info(call):
            call.talk()
            call.a_sends(b"INFO", b"Signal=5\r\nDuration=160\r\n", b"application/dtmf-relay")
            return b"INFO "

        def bye(call):
            call.talk()
            self.assertEqual(first_line(call.a_sends(b"BYE")), b"SIP/2.0 200 OK")
            return b"BYE "

        def cancel(call):
            call.ring()
            call.a.start(call.a.request(b"CANCEL", call.callid, call.b.number, 1,
                                        branch=b"z9hG4bK-%s-INVITE-1" % call.callid))
            return b"CANCEL "

        # (what, the datagram b loses the first copy of, what brings it about)
        rows = [(b"INVITE", first_copy_of(b"INVITE ", lambda m: cseq_of(m)[0] == 1), None),
                (b"re-INVITE", first_copy_of(b"INVITE ", lambda m: cseq_of(m)[0] > 1), re_invite),
                (b"INFO", first_copy_of(b"INFO "), info),
                (b"BYE", first_copy_of(b"BYE "), bye),
                (b"CANCEL", first_copy_of(b"CANCEL "), cancel)]
        for what, lose, bring_about in rows:
            with self.subTest(what=what):
                call = Call(self, lose)
                if bring_about is None:
                    call.a.start(call.a.request(b"INVITE", call.callid, call.b.number, 1, sdp(1)))
                    start = b"INVITE "
                    call.b_callid = None
                else:
                    start = bring_about(call)
                again, lost_at = self.sent_again(call, start)
                self.assertGreaterEqual(time.time() - lost_at, T1 * 0.9)
                # Still unanswered, it goes again 2 x T1 later: three copies within 3 x T1 (and
                # what load may add), not within seconds.
                self.assertEqual(call.b.take(start, call.b_callid, timeout=PROMPT), again)
                self.assertLess(time.time() - lost_at, 3 * T1 + 2.0)
                self.finish(call, what, again)

    def finish(self, call, what, again):
        """b answers what it read at last; the call goes on or ends as a meant."""
        b = call.b
        if what == b"INVITE":
            call.invite = again
            call.b_callid = header(again, b"Call-ID")[len(b"Call-ID: "):]
            b.respond(again, b"180 Ringing")
            call.tag = tag_of(header(call.a.take(b"SIP/2.0 180", call.callid, timeout=PROMPT), b"To"))
            call.answer()
            call.hang_up()
        elif what == b"re-INVITE":
            b.respond(again, b"200 OK", sdp(2, 2, b"a=recvonly\r\n"))
            self.assertIsNotNone(b.take(b"ACK ", call.b_callid, timeout=PROMPT))
            # The switch's re-INVITE is over: b's own is taken, not refused with 491.
            self.assertEqual(first_line(call.b_sends(b"INVITE", sdp(2, 3))), b"SIP/2.0 200 OK")
            call.hang_up()
        elif what == b"INFO":
            b.respond(again, b"200 OK")
            call.hang_up()
        elif what == b"BYE":
            b.respond(again, b"200 OK")
        else:
            b.respond(again, b"200 OK")
            b.respond(call.invite, b"487 Request Terminated")
            self.assertIsNotNone(b.take(b"ACK ", call.b_callid, timeout=PROMPT))
            self.assertEqual(first_line(call.a.final(call.callid, timeout=PROMPT)), b"SIP/2.0 487 RequestTerminated")

    def test_a_lost_failure_to_an_invite_is_sent_again_until_acknowledged(self):
        # After the 100 a caller no longer repeats its INVITE: only the switch can make up for
        # the failure it lost.
        def busy(call):
            call.a.start(call.a.request(b"INVITE", call.callid, call.b.number, 1, sdp(1)))
            invite = call.b.take(b"INVITE ", timeout=PROMPT)
            self.assertIsNotNone(invite, "b is called")
            call.b.respond(invite, b"486 Busy Here")

        def nobody(call):
            call.a.start(call.a.request(b"INVITE", call.callid, b"899", 1, sdp(1)))

        def re_invite(call):
            call.talk()
            call.a.start(call.a.request(b"INVITE", call.callid, call.b.number, next(call.cseq), SRTP, to_tag=call.tag))

        # (what, the failure a loses the first copy of, what brings it about)
        rows = [(b"a callee that is busy", b"SIP/2.0 486", busy),
                (b"a number nobody has", b"SIP/2.0 404", nobody),
                (b"a re-INVITE the board cannot carry", b"SIP/2.0 488", re_invite)]
        for what, start, bring_about in rows:
            with self.subTest(what=what):
                call = Call(self, a_loses=first_copy_of(start))
                bring_about(call)
                again = call.a.take(start, call.callid, timeout=PROMPT)
                self.assertIsNotNone(again, "the failure is sent again")
                lost_at, lost = call.a.lost_copy(start)
                self.assertEqual(again, lost, "sent again alike")
                self.assertGreaterEqual(time.time() - lost_at, T1 * 0.9)
                # a acknowledged the copy it read: nothing more comes (else at 2 and 6 x T1 later),
                # but for one copy that crossed the ACK (the answer to the re-INVITE a sent again,
                # having had no answer at T1).
                crossed = []
                for m in iter(lambda: call.a.take(start, call.callid, timeout=5 * T1), None):
                    crossed.append(m)
                self.assertLessEqual(len(crossed), 1, "sent until acknowledged")
                self.assertEqual(crossed, [again] * len(crossed), "copies alike")
                if what == b"a re-INVITE the board cannot carry":
                    call.hang_up()   # the call stood

    def test_a_cancel_that_crosses_a_lost_failure_is_answered_200(self):
        # The INVITE's transaction stands until its failure is acknowledged: a caller that hangs
        # up before the lost failure comes again is answered 200 (RFC 3261 9.2) with the
        # failure's To tag, not told that no such transaction exists, and still gets the failure
        # to acknowledge.
        for number, start in ((None, b"SIP/2.0 486"), (b"899", b"SIP/2.0 404")):
            with self.subTest(start=start):
                call = Call(self, a_loses=first_copy_of(start))
                call.a.start(call.a.request(b"INVITE", call.callid, number or call.b.number, 1, sdp(1)))
                if number is None:
                    invite = call.b.take(b"INVITE ", timeout=PROMPT)
                    self.assertIsNotNone(invite, "b is called")
                    call.b.respond(invite, b"486 Busy Here")
                self.assertTrue(wait_for(lambda: call.a.lost_copy(start)[1], timeout=PROMPT), "the failure is sent")
                call.a.start(call.a.request(b"CANCEL", call.callid, number or call.b.number, 1,
                                            branch=b"z9hG4bK-%s-INVITE-1" % call.callid))
                answer = call.a.final(call.callid, b"CANCEL", timeout=PROMPT)
                self.assertIsNotNone(answer, "the CANCEL is answered")
                self.assertEqual(first_line(answer), b"SIP/2.0 200 OK")
                failure = call.a.lost_copy(start)[1]
                # One tag for the transaction's answers: a party may match the CANCEL's answer
                # to its INVITE's by it.
                self.assertEqual(tag_of(header(answer, b"To")), tag_of(header(failure, b"To")), answer)
                again = call.a.take(start, call.callid, timeout=PROMPT)
                self.assertEqual(again, failure, "the failure is sent again alike")

    def test_the_ack_of_a_2xx_has_its_own_branch_and_goes_again_alike(self):
        call = Call(self, first_copy_of(b"ACK "))
        call.ring()
        call.answer()
        reinvite = None
        for invite in (b"first INVITE", b"re-INVITE"):
            with self.subTest(invite=invite):
                request = call.invite if reinvite is None else reinvite
                # b lost the ACK and sends its 200 again: that copy is acknowledged alike.
                ack, lost_at = self.sent_again(call, b"ACK ")
                self.assertNotEqual(branch_of(ack), branch_of(request), "a branch of its own")
                self.assertEqual(cseq_of(ack), (cseq_of(request)[0], b"ACK"))
                self.assertTrue(call.b.none(b"ACK ", call.b_callid, seconds=1.0), "once per copy of the 200")
            if reinvite is None:
                call.a_sends(b"INVITE", sdp(1, 2, b"a=sendonly\r\n"))
                reinvite = call.b.take(b"INVITE ", call.b_callid, timeout=PROMPT)
                self.assertIsNotNone(reinvite)
                call.b.respond(reinvite, b"200 OK", sdp(2, 2, b"a=recvonly\r\n"))
        call.hang_up()

    def held(self, call, answer):
        """a and b talk, and a holds: b gets the switch's re-INVITE and answers it 200 with the
        description answer, which is acknowledged. Returns the re-INVITE and the ACK."""
        call.talk()
        call.a_sends(b"INVITE", sdp(1, 2, b"a=sendonly\r\n"))
        hold = call.b.take(b"INVITE ", call.b_callid, timeout=PROMPT)
        self.assertIsNotNone(hold)
        call.b.respond(hold, b"200 OK", answer)
        ack = call.b.take(b"ACK ", call.b_callid, timeout=PROMPT)
        self.assertEqual(cseq_of(ack), (cseq_of(hold)[0], b"ACK"), ack)
        return hold, ack

    def test_a_late_copy_of_an_older_2xx_is_acknowledged_with_its_own_cseq(self):
        # b's copy of its 200 to the switch's hold, held up on the way, arrives after the switch's
        # next re-INVITE (the resume) went out: its ACK names the INVITE it acknowledges (RFC 3261
        # 13.2.2.4), not the newer one, which still waits for its own answer.
        call = Call(self)
        hold, ack = self.held(call, sdp(2, 2, b"a=recvonly\r\n"))
        held = call.b.answered[(branch_of(hold), b"INVITE")]
        call.a_sends(b"INVITE", sdp(1, 3))
        resume = call.b.take(b"INVITE ", call.b_callid, timeout=PROMPT)
        self.assertIsNotNone(resume)
        call.b.send(held)
        late = call.b.take(b"ACK ", call.b_callid, timeout=PROMPT)
        self.assertIsNotNone(late, "the late copy is acknowledged")
        self.assertEqual(cseq_of(late), (cseq_of(hold)[0], b"ACK"), late)
        call.b.respond(resume, b"200 OK", sdp(2, 3))
        ack = call.b.take(b"ACK ", call.b_callid, timeout=PROMPT)
        self.assertEqual(cseq_of(ack), (cseq_of(resume)[0], b"ACK"), ack)
        call.hang_up()

    def test_a_200_without_an_answer_to_the_switchs_offer_leaves_the_session_as_it_was(self):
        # b's 200 to the switch's hold carries no answer. It is acknowledged and the call stands,
        # as after a refused re-INVITE: no offer and answer were exchanged, so nothing changed.
        # The resume that follows reaches b.
        call = Call(self)
        _, ack = self.held(call, b"")
        self.assertNotIn(b"\r\n\r\nv=0", ack)
        self.assertEqual(first_line(call.a_sends(b"INVITE", sdp(1, 3))), b"SIP/2.0 200 OK")
        resume = call.b.take(b"INVITE ", call.b_callid, timeout=PROMPT)
        self.assertIsNotNone(resume, "the call stands")
        self.assertNotIn(b"a=sendonly", resume)
        call.b.respond(resume, b"200 OK", sdp(2, 3))
        self.assertIsNotNone(call.b.take(b"ACK ", call.b_callid, timeout=PROMPT))
        self.assertTrue(call.a.none(b"BYE ", call.callid, seconds=0.1), "the call stands")
        self.assertTrue(call.b.none(b"BYE ", call.b_callid, seconds=0.1), "the call stands")
        call.hang_up()

    def test_a_failure_that_comes_again_after_its_leg_is_freed_gets_the_same_ack(self):
        call = Call(self, first_copy_of(b"ACK "))
        call.ring()
        call.a.start(call.a.request(b"CANCEL", call.callid, call.b.number, 1,
                                    branch=b"z9hG4bK-%s-INVITE-1" % call.callid))
        cancel = call.b.take(b"CANCEL ", call.b_callid, timeout=PROMPT)
        self.assertIsNotNone(cancel)
        call.b.respond(cancel, b"200 OK")
        call.b.respond(call.invite, b"487 Request Terminated")
        ack, _ = self.sent_again(call, b"ACK ")
        # In the INVITE's own transaction: its request URI, Via and CSeq number.
        self.assertEqual(ack.split(b" ")[1], call.invite.split(b" ")[1])
        self.assertEqual(header(ack, b"Via"), header(call.invite, b"Via"))
        self.assertEqual(header(ack, b"CSeq"), b"CSeq: 1 ACK")

    def test_a_request_answered_481_or_408_ends_the_call_on_both_sides(self):
        def re_invite(call):
            call.a.start(call.a.request(b"INVITE", call.callid, call.b.number, next(call.cseq),
                                        sdp(1, 2, b"a=sendonly\r\n"), to_tag=call.tag))
            return b"INVITE "

        def info(call):
            call.a_sends(b"INFO", b"Signal=5\r\nDuration=160\r\n", b"application/dtmf-relay")
            return b"INFO "

        def notify(call):
            # b refers the call to a number nobody registered: the switch accepts the REFER and
            # tells b in a NOTIFY that it failed.
            b = call.b
            b.start(b.request(b"REFER", call.b_callid, call.a.number, next(call.cseq) + 100,
                              extra=b"Refer-To: <sip:6999@127.0.0.1>\r\n", to_tag=tag_of(header(call.invite, b"From"))))
            self.assertTrue(first_line(b.final(call.b_callid, b"REFER", timeout=PROMPT)).startswith(b"SIP/2.0 202 "))
            return b"NOTIFY "

        # (the switch's request to b, b's answer, whether a stranger sends it from elsewhere)
        rows = [(re_invite, b"481 Call/Transaction Does Not Exist", False),
                (re_invite, b"408 Request Timeout", False),
                (info, b"481 Call/Transaction Does Not Exist", False),
                (info, b"408 Request Timeout", False),
                (notify, b"481 Call/Transaction Does Not Exist", False),
                (notify, b"408 Request Timeout", False),
                # Only b can say its dialog is gone: a stranger who knows the Call-ID, the tags
                # and the CSeq ends nothing, and b's own answer still settles the request.
                (re_invite, b"481 Call/Transaction Does Not Exist", True),
                (info, b"481 Call/Transaction Does Not Exist", True),
                (notify, b"481 Call/Transaction Does Not Exist", True)]
        for bring_about, status, stranger in rows:
            with self.subTest(request=bring_about.__name__, status=status, stranger=stranger):
                call = Call(self)
                call.talk()
                start = bring_about(call)
                request = call.b.take(start, call.b_callid, timeout=PROMPT)
                self.assertIsNotNone(request)
                if not stranger:
                    call.b.respond(request, status)
                    if start == b"INVITE ":
                        self.assertIsNotNone(call.b.take(b"ACK ", call.b_callid, timeout=PROMPT))
                    for phone, callid in ((call.a, call.callid), (call.b, call.b_callid)):
                        bye = phone.take(b"BYE ", callid, timeout=PROMPT)
                        self.assertIsNotNone(bye, "%s is told" % phone.number.decode())
                        phone.respond(bye, b"200 OK")
                    continue
                forger = Phone(self.sw, b"7999")
                self.addCleanup(forger.close)
                forger.send(call.b.answer(request, status))
                call.b.respond(request, b"200 OK", sdp(2, 2, b"a=recvonly\r\n") if start == b"INVITE " else b"")
                self.assertTrue(call.a.none(b"BYE ", call.callid, seconds=0.5), "the call stands")
                self.assertTrue(call.b.none(b"BYE ", call.b_callid, seconds=0.1), "the call stands")
                call.hang_up()


class OneInTen(unittest.TestCase):
    """A phone holds and resumes its call with a party standing in for a radio line, which loses
    every tenth datagram the switch sends it (from the fifth on, so a re-INVITE is among them)."""

    def setUp(self):
        self.sw = Switch()
        self.addCleanup(lambda: self.assertEqual(self.sw.close(), 0))

    def test_each_hold_and_resume_reaches_the_line_and_the_call_stands(self):
        call = Call(self, lambda m, count: count % 10 == 5)
        call.talk()
        for version, (offered, reached) in enumerate([(b"a=sendonly", b"a=sendonly"), (b"", b"a=sendrecv")] * 4, 2):
            self.assertEqual(first_line(call.a_sends(b"INVITE", sdp(1, version, offered + b"\r\n" if offered else b""))),
                             b"SIP/2.0 200 OK")
            reinvite = call.b.take(b"INVITE ", call.b_callid, timeout=PROMPT)
            self.assertIsNotNone(reinvite, "hold or resume %d reaches the line" % version)
            if reached == b"a=sendrecv":
                self.assertNotIn(b"a=sendonly", reinvite)
            else:
                self.assertIn(reached, reinvite)
            call.b.respond(reinvite, b"200 OK", sdp(2, version, b"a=recvonly\r\n" if offered else b""))
            self.assertIsNotNone(call.b.take(b"ACK ", call.b_callid, timeout=PROMPT))
        self.assertTrue(any(first_line(m).startswith(b"INVITE ") for _, m in call.b.lost), "a re-INVITE was lost")
        call.hang_up()


if __name__ == "__main__":
    main()
