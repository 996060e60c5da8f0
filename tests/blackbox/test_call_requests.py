"""Requests that cross or follow a call's turns, between two phones that resend as RFC 3261 peers
do: a BYE on the early dialog, methods the switch does not take, a re-INVITE of a dialog that has
ended, a CANCEL that crossed the answer, requests sent again while a scanner floods the switch,
second calls refused during a call, and a second answer of a forked INVITE. Each is answered at
once, the call ends or stands as the phones meant, and afterwards both users are free and the
next call connects."""
import itertools
import socket
import struct
import time

from call_parties import TAIL, SharedParties, branch_of, cseq_of, first_line, header, tag_of
from harness import free_port, main, wait_for
from link_peers import TcpPeer, console_frame, number_field
from test_calls import user_rows

SDP_A = b"v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 8\r\n"
SDP_B = b"v=0\r\nc=IN IP4 127.0.0.2\r\nm=audio 5000 RTP/AVP 0\r\n"
SDP_SRTP = b"v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/SAVP 8\r\n"
SDP_ELSEWHERE = b"v=0\r\nc=IN IP4 127.0.0.99\r\nm=audio 6666 RTP/AVP 8\r\n"   # a stranger's media
ADD, QUERY, STATUS, HEARTBEAT, HEARTBEAT_ANSWER = 0, 4, 5, 6, 7
TALKING = 4   # a user's status on the console while it talks
FINAL = tuple(b"SIP/2.0 %d" % d for d in range(2, 7))
PROMPT = 3.0   # an answer the switch gives at once comes well within this, also under load
NEXT_CALLS = itertools.count(1)   # the Call-IDs of the calls that follow each row
ALLOW = b"Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, REGISTER, INFO, MESSAGE, SUBSCRIBE, NOTIFY, REFER"


class CallRequests(SharedParties):
    prepare = user_rows

    @classmethod
    def setUpClass(cls):
        port = free_port(socket.SOCK_STREAM)
        # 803 has a row of the users' table but never registers.
        cls.settings = "sip_status_check_enable=1\nsip_status_port=%d\ndb name = users.db\n" % port
        super().setUpClass()
        # A dispatch console watching both users: the switch's own word on who is free. Its
        # first heartbeat only identifies it; it is watching once a heartbeat is answered.
        cls.console = TcpPeer(port)
        assert wait_for(lambda: cls.console.send(console_frame(HEARTBEAT)) or
                        any(kind == HEARTBEAT_ANSWER for kind, _ in cls.frames(0.3)), timeout=10, step=0)
        for number in (b"801", b"802"):
            cls.console.send(console_frame(ADD, 2, number_field(number)))

    @classmethod
    def tearDownClass(cls):
        cls.console.close()
        super().tearDownClass()

    def final(self, phone, callid, method):
        """The final answer to the phone's request, which must come promptly."""
        got = phone.take(FINAL, callid, method, PROMPT)
        self.assertIsNotNone(got, "a final answer to %s within %g s" % (method, PROMPT))
        return got

    def ring(self, callid):
        """801 calls 802, which rings: 802's INVITE and the switch's tag in 801's dialog."""
        self.a.start(self.a.request(b"INVITE", callid, b"802", 1, SDP_A))
        invite = self.b.take(b"INVITE ", new_call=True)
        self.assertIsNotNone(invite, "802 is called")
        self.b.respond(invite, b"180 Ringing")
        ringing = self.a.take(b"SIP/2.0 180", callid)
        self.assertIsNotNone(ringing)
        return invite, tag_of(header(ringing, b"To"))

    def answer(self, callid, invite):
        """802 answers; 801 hears it and acknowledges."""
        self.b.respond(invite, b"200 OK", SDP_B)
        self.assertIsNotNone(self.b.take(b"ACK ", b_callid(invite)), "the switch acknowledges 802's answer")
        self.assertEqual(first_line(self.final(self.a, callid, b"INVITE")), b"SIP/2.0 200 OK")

    def b_hangs_up(self, a_callid, invite, cseq=2):
        """802 ends its dialog: it is answered, and 801 gets a BYE in its dialog a_callid
        (returned, not yet answered)."""
        callid = b_callid(invite)
        self.b.start(self.b.request(b"BYE", callid, b"801", cseq, to_tag=tag_of(header(invite, b"From"))))
        self.assertEqual(first_line(self.final(self.b, callid, b"BYE")), b"SIP/2.0 200 OK")
        bye = self.a.take(b"BYE ", a_callid)
        self.assertIsNotNone(bye, "801 is told")
        return bye

    @classmethod
    def frames(cls, quiet):
        """The console's frames, (type, body), until it hears nothing for quiet seconds."""
        out = []
        while True:
            head = cls.console.read(6, timeout=quiet)
            if len(head) < 6:
                return out
            out.append((head[3], cls.console.read(struct.unpack(">H", head[4:6])[0])))

    def users(self):
        """What the console hears of each user once it has asked afresh."""
        for number in (b"801", b"802"):
            self.console.send(console_frame(QUERY, 9, number_field(number)))
        return {body[1:26].rstrip(b"\0"): body[0] for kind, body in self.frames(0.3) if kind == STATUS}

    def assert_all_free(self):
        """Both users free, and the next call connects and ends."""
        free = {b"801": 0, b"802": 0}
        self.assertTrue(wait_for(lambda: self.users() == free, timeout=10, step=0.2), self.users())
        callid = b"next-%d" % next(NEXT_CALLS)
        invite, tag = self.ring(callid)
        self.answer(callid, invite)
        self.a.respond(self.b_hangs_up(callid, invite), b"200 OK")
        self.assertTrue(wait_for(lambda: self.users() == free, timeout=10, step=0.2), self.users())

    def test_a_bye_on_the_early_dialog_ends_the_invite_with_487(self):
        a = self.a
        invite, tag = self.ring(b"early-bye")
        a.start(a.request(b"BYE", b"early-bye", b"802", 2, to_tag=tag))
        self.assertEqual(first_line(self.final(a, b"early-bye", b"BYE")), b"SIP/2.0 200 OK")
        self.assertEqual(first_line(self.final(a, b"early-bye", b"INVITE")), b"SIP/2.0 487 RequestTerminated")
        self.callee_cancelled(invite)
        self.assert_all_free()

    def callee_cancelled(self, invite):
        """The callee's INVITE is cancelled; its 487 is acknowledged."""
        cancel = self.b.take(b"CANCEL ", b_callid(invite))
        self.assertIsNotNone(cancel)
        self.b.respond(cancel, b"200 OK")
        self.b.respond(invite, b"487 Request Terminated")
        self.assertIsNotNone(self.b.take(b"ACK ", b_callid(invite)))

    def test_methods_the_switch_does_not_take_get_501_and_the_call_stands(self):
        a, b = self.a, self.b
        invite, tag = self.ring(b"update")
        self.answer(b"update", invite)
        switch_tag = tag_of(header(invite, b"From"))
        # (who, in which dialog, to whom, method, body): a session refresh from either side, a
        # PRACK and a method nobody knows.
        rows = [(a, b"update", b"802", tag, b"UPDATE", SDP_A),
                (b, b_callid(invite), b"801", switch_tag, b"UPDATE", SDP_B),
                (a, b"update", b"802", tag, b"PRACK", b""),
                (a, b"update", b"802", tag, b"FROB", b"")]
        for cseq, (phone, callid, to, to_tag, method, body) in enumerate(rows, 2):
            with self.subTest(method=method, phone=phone.number):
                phone.start(phone.request(method, callid, to, cseq, body, to_tag=to_tag))
                got = self.final(phone, callid, method)
                self.assertEqual(first_line(got), b"SIP/2.0 501 Not Implemented")
                self.assertEqual(header(got, b"Allow"), ALLOW)
        # Nobody was released: 802's hang-up still reaches 801.
        self.assertTrue(a.none(b"BYE ", seconds=0.5, fresh=True))
        a.respond(self.b_hangs_up(b"update", invite, cseq=10), b"200 OK")
        self.assert_all_free()

    def test_requirements_the_switch_lacks_and_requests_for_no_dialog_are_refused(self):
        a, b = self.a, self.b
        # (what, method, to tag, extra lines, the answer, its Unsupported line (b"": none))
        rows = [("a call that requires reliable ringing", b"INVITE", None, b"Require: 100rel\r\n",
                 b"SIP/2.0 420 BadExtension", b"Unsupported: 100rel"),
                ("tags on two lines", b"OPTIONS", None, b"Require: foo\r\nRequire: bar , baz\r\n",
                 b"SIP/2.0 420 BadExtension", b"Unsupported: foo, bar , baz"),
                ("an INFO of no call", b"INFO", b"gone", b"", b"SIP/2.0 481 Call/Transaction Does Not Exsit", b""),
                ("a REFER in a dialog that is gone", b"REFER", b"gone", b"Refer-To: <sip:803@127.0.0.1>\r\n",
                 b"SIP/2.0 481 Call/Transaction Does Not Exsit", b"")]
        # A To tag names a dialog, whatever the method: one the switch does not hold is told so.
        rows += [("%s in a dialog that is gone" % method.decode(), method, b"gone", extra,
                  b"SIP/2.0 481 Call/Transaction Does Not Exsit", b"")
                 for method, extra in ((b"OPTIONS", b""), (b"MESSAGE", b""), (b"SUBSCRIBE", b"Event: dialog\r\n"),
                                       (b"NOTIFY", b"Event: dialog\r\nSubscription-State: active\r\n"))]
        for n, (what, method, to_tag, extra, status, unsupported) in enumerate(rows):
            with self.subTest(what):
                callid = b"refused-%d" % n
                a.start(a.request(method, callid, b"802", 1, SDP_A if method == b"INVITE" else b"", extra=extra,
                                  to_tag=to_tag))
                got = self.final(a, callid, method)
                self.assertEqual(first_line(got), status)
                self.assertEqual(header(got, b"Unsupported"), unsupported)
        self.assertTrue(b.none(b"INVITE ", seconds=0.5, fresh=True), "nobody is called")
        self.assertTrue(b.none(b"MESSAGE ", seconds=0.1, fresh=True), "nothing is relayed")
        self.assert_all_free()

    def test_a_removal_of_a_contact_never_bound_leaves_the_binding(self):
        b = self.b
        b.start(b"REGISTER sip:127.0.0.1 SIP/2.0\r\n" + b.via(b"z9hG4bKregother") +
                b"\r\nFrom: <sip:802@127.0.0.1>;tag=r\r\nTo: <sip:802@127.0.0.1>\r\nCall-ID: other802\r\n"
                b"CSeq: 1 REGISTER\r\nContact: <sip:802@10.9.9.9:5060>;expires=0\r\n" + TAIL)
        got = b.final(b"other802", b"REGISTER")
        self.assertEqual(first_line(got), b"SIP/2.0 200 OK")
        self.assertIn(b"<sip:802@127.0.0.1:%d>" % b.port, header(got, b"Contact"), got)
        # 802 is still called where it registered.
        callid = b"after-other-removal"
        invite, tag = self.ring(callid)
        self.answer(callid, invite)
        self.a.respond(self.b_hangs_up(callid, invite), b"200 OK")
        self.assert_all_free()

    def test_a_re_invite_of_an_ended_dialog_gets_481_and_rings_nobody(self):
        a, b = self.a, self.b
        for crossing in (False, True):
            with self.subTest(crossing_the_bye=crossing):
                callid = b"reinvite-%d" % crossing
                invite, tag = self.ring(callid)
                self.answer(callid, invite)
                bye = self.b_hangs_up(callid, invite)
                if not crossing:
                    a.respond(bye, b"200 OK")
                a.start(a.request(b"INVITE", callid, b"802", 2, SDP_A, to_tag=tag))
                if crossing:
                    a.respond(bye, b"200 OK")
                self.assertEqual(first_line(self.final(a, callid, b"INVITE")),
                                 b"SIP/2.0 481 Call/Transaction Does Not Exsit")
                self.assertTrue(b.none(b"INVITE ", seconds=1.0, fresh=True), "no new call rings 802")
                self.assert_all_free()

    def test_a_cancel_that_crossed_the_answer_leaves_the_call_up(self):
        a, b = self.a, self.b
        invite, tag = self.ring(b"late-cancel")
        # 801 reads nothing while 802 answers: the switch's 200 is on its way when 801 cancels.
        a.hold(True)
        b.respond(invite, b"200 OK", SDP_B)
        self.assertIsNotNone(b.take(b"ACK ", b_callid(invite)))
        a.start(a.request(b"CANCEL", b"late-cancel", b"802", 1, branch=b"z9hG4bK-late-cancel-INVITE-1"))
        a.hold(False)
        self.assertEqual(first_line(self.final(a, b"late-cancel", b"CANCEL")), b"SIP/2.0 200 OK")
        self.assertEqual(first_line(self.final(a, b"late-cancel", b"INVITE")), b"SIP/2.0 200 OK")
        # The call goes on: no 487 for an answered INVITE, no BYE to either side.
        self.assertTrue(a.none(FINAL, b"late-cancel", seconds=1.0))
        self.assertTrue(b.none(b"BYE ", seconds=0.1, fresh=True))
        a.start(a.request(b"BYE", b"late-cancel", b"802", 2, to_tag=tag))
        self.assertEqual(first_line(self.final(a, b"late-cancel", b"BYE")), b"SIP/2.0 200 OK")
        bye = b.take(b"BYE ", b_callid(invite))
        self.assertIsNotNone(bye, "802 was in the call")
        b.respond(bye, b"200 OK")
        self.assert_all_free()


    def test_an_invite_merged_by_another_way_gets_482_whether_it_rings_or_is_answered(self):
        """The caller's INVITE in another transaction (its From tag, Call-ID and CSeq, another
        top Via branch), straight from the caller or through a proxy that forked it, before or
        after the callee answered: it gets 482 Loop Detected and changes nothing. The callee is
        called once and hears nothing more, and the first INVITE's answers go to its own branch.
        The INVITE sent again in its own transaction still gets the answer it got."""
        a, b = self.a, self.b
        proxy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        proxy.bind(("127.0.0.1", 0))
        self.addCleanup(proxy.close)
        # (what, answered before the copy comes, the copy's way: "phone", "proxy" or "again" for
        # the same transaction, the answer the copy gets)
        rows = [("another branch while it rings", False, "phone", b"SIP/2.0 482 LoopDetected"),
                ("through a proxy while it rings", False, "proxy", b"SIP/2.0 482 LoopDetected"),
                ("another branch once answered", True, "phone", b"SIP/2.0 482 LoopDetected"),
                ("through a proxy once answered", True, "proxy", b"SIP/2.0 482 LoopDetected"),
                ("sent again while it rings", False, "again", b"SIP/2.0 180 Ringing"),
                ("sent again once answered", True, "again", b"SIP/2.0 200 OK")]
        for n, (what, answered, way, want) in enumerate(rows):
            with self.subTest(what):
                callid = b"merged-way-%d" % n
                own = b"z9hG4bK-%s-1" % callid
                first = a.request(b"INVITE", callid, b"802", 1, SDP_A, branch=own)
                a.start(first)
                invite = b.take(b"INVITE ", new_call=True)
                self.assertIsNotNone(invite, "802 is called")
                b.respond(invite, b"180 Ringing")
                self.assertIsNotNone(a.take(b"SIP/2.0 180", callid))
                if answered:
                    self.answer(callid, invite)
                if way == "proxy":
                    branch = b"z9hG4bK-%s-fork" % callid
                    forked = b"\r\nVia: SIP/2.0/UDP 127.0.0.1:%d;branch=%s" % (proxy.getsockname()[1], branch)
                    proxy.sendto(first.replace(b"\r\n", forked + b"\r\n", 1), ("127.0.0.1", self.sw.port))
                    got = final_at(proxy, PROMPT)
                else:
                    branch = b"z9hG4bK-%s-2" % callid if way == "phone" else own
                    if way == "phone":
                        a.start(first.replace(own, branch))
                    else:
                        a.send(first)
                    got = a.take(want, callid, b"INVITE", PROMPT)
                called_again = not b.none(b"INVITE ", seconds=1.0, fresh=True)
                ok = None
                if not answered:
                    # The callee answers now: the 200 goes to the first INVITE's transaction.
                    b.respond(invite, b"200 OK", SDP_B)
                    self.assertIsNotNone(b.take(b"ACK ", b_callid(invite)))
                    ok = a.take(b"SIP/2.0 200", callid, b"INVITE", PROMPT)
                # The call ends whatever came of the copy, so that a failed row leaves the next free.
                self.a.respond(self.b_hangs_up(callid, invite), b"200 OK")
                self.assertIsNotNone(got, "%s within %g s" % (want, PROMPT))
                self.assertEqual((first_line(got), branch_of(got)), (want, branch), got)
                self.assertFalse(called_again, "802 hears no other INVITE")
                if not answered:
                    self.assertIsNotNone(ok, "the first INVITE is answered")
                    self.assertEqual(branch_of(ok), own, ok)
        self.assert_all_free()

    def again(self, phone, request, callid, method, first):
        """The phone sends its request once more, as if the answer had been lost: the same
        answer comes back."""
        phone.send(request)
        self.assertEqual(self.final(phone, callid, method), first, "%s sent again" % method)

    def test_a_request_sent_again_gets_the_answer_it_got_first(self):
        a, b = self.a, self.b
        invite, tag = self.ring(b"again")
        self.answer(b"again", invite)
        # (request of 801, what 802 hears of it or None): in the call, and outside any dialog.
        rows = [(a.request(b"INFO", b"again", b"802", 2, b"Signal=5\r\nDuration=160\r\n", to_tag=tag,
                           content_type=b"application/dtmf-relay"), b"INFO "),
                (a.request(b"OPTIONS", b"again-options", b"802", 1), None),
                (a.request(b"REGISTER", b"again-register", b"801", 1,
                           extra=b"Contact: <sip:801@127.0.0.1:%d>\r\nExpires: 3600\r\n" % a.port), None),
                (a.request(b"BYE", b"again", b"802", 3, to_tag=tag), b"BYE ")]
        for request, relayed in rows:
            callid = header(request, b"Call-ID")[9:]
            method = cseq_of(request)[1]
            with self.subTest(method=method):
                a.start(request)
                first = self.final(a, callid, method)
                if relayed:
                    heard = b.take(relayed, b_callid(invite))
                    self.assertIsNotNone(heard, "802 hears the %s" % method)
                    b.respond(heard, b"200 OK")
                self.again(a, request, callid, method, first)
                if relayed:
                    self.assertTrue(b.none(relayed, seconds=0.5, fresh=True), "802 hears the %s once" % method)
        self.assert_all_free()

    def test_a_request_older_than_the_last_in_its_dialog_gets_500_and_changes_nothing(self):
        a, b = self.a, self.b
        invite, tag = self.ring(b"order")
        self.answer(b"order", invite)
        leg, switch_tag = b_callid(invite), tag_of(header(invite, b"From"))
        key = b"Signal=5\r\nDuration=160\r\n"
        # (who, in which dialog, to whom, tag, method, CSeq, the answer; what the other party
        # hears of it, with its dialog), in order: the caller's dialog started at CSeq 1, the
        # callee's at its first request.
        rows = [(a, b"order", b"802", tag, b"INFO", 5, b"200", (b, leg)),
                (a, b"order", b"802", tag, b"INFO", 3, b"500", None),
                (a, b"order", b"802", tag, b"BYE", 4, b"500", None),
                (a, b"order", b"802", tag, b"INVITE", 2, b"500", None),
                (b, leg, b"801", switch_tag, b"INFO", 7, b"200", (a, b"order")),
                (b, leg, b"801", switch_tag, b"INFO", 6, b"500", None),
                (b, leg, b"801", switch_tag, b"BYE", 6, b"500", None)]
        for phone, callid, to, to_tag, method, cseq, status, heard in rows:
            with self.subTest(phone=phone.number, method=method, cseq=cseq):
                body, kind = (SDP_A, b"application/sdp") if method == b"INVITE" else (key, b"application/dtmf-relay")
                if method == b"BYE":
                    body = b""
                phone.start(phone.request(method, callid, to, cseq, body, to_tag=to_tag, content_type=kind,
                                          branch=b"z9hG4bK-order-%s-%d-%s" % (method, cseq, phone.number)))
                got = self.final(phone, callid, method)
                self.assertEqual(first_line(got)[:11], b"SIP/2.0 " + status, got)
                if heard is not None:
                    other, other_callid = heard
                    request = other.take(method + b" ", other_callid)
                    self.assertIsNotNone(request, "the other party hears the %s" % method)
                    other.respond(request, b"200 OK")
        # None of the refused requests reached a party: the call stands as it was.
        heard = (b"BYE ", b"INFO ", b"INVITE ")
        for phone, wait in ((a, 0.5), (b, 0.1)):
            self.assertIsNone(phone.take(heard, timeout=wait, fresh=True))
        a.start(a.request(b"BYE", b"order", b"802", 9, to_tag=tag))
        self.assertEqual(first_line(self.final(a, b"order", b"BYE")), b"SIP/2.0 200 OK")
        bye = b.take(b"BYE ", leg)
        self.assertIsNotNone(bye, "802 was in the call")
        b.respond(bye, b"200 OK")
        self.assert_all_free()

    def test_a_cancel_sent_again_gets_the_answer_it_got_first(self):
        a = self.a
        invite, tag = self.ring(b"cancel-again")
        cancel = a.request(b"CANCEL", b"cancel-again", b"802", 1, branch=b"z9hG4bK-cancel-again-INVITE-1")
        a.start(cancel)
        first = self.final(a, b"cancel-again", b"CANCEL")
        self.assertEqual(first_line(first), b"SIP/2.0 200 OK")
        terminated = self.final(a, b"cancel-again", b"INVITE")
        self.assertEqual(first_line(terminated), b"SIP/2.0 487 RequestTerminated")
        # The 180, the 200 to the CANCEL and the 487 carry the one tag the switch gave the INVITE.
        self.assertEqual((tag_of(header(first, b"To")), tag_of(header(terminated, b"To"))), (tag, tag))
        self.again(a, cancel, b"cancel-again", b"CANCEL", first)
        self.callee_cancelled(invite)
        self.assert_all_free()

    def test_a_cancel_written_in_another_form_of_its_invites_via_cancels_it(self):
        a = self.a
        # (what, the CANCEL as 801 writes it from its plain form): each names the ringing INVITE.
        rows = [("compact names", lambda c: c.replace(b"Via: ", b"v: ").replace(b"Call-ID: ", b"i:")
                 .replace(b"From: ", b"f:  ").replace(b"To: ", b"t:\t").replace(b"Content-Length: ", b"l: ")),
                ("blanks around the separators", lambda c: c.replace(b";branch=", b" ;\tbranch = ")),
                ("the parameter's name in capitals", lambda c: c.replace(b";branch=", b";BRANCH=")),
                ("a blank after the equal sign", lambda c: c.replace(b";branch=", b";branch= "))]
        for n, (what, form) in enumerate(rows):
            with self.subTest(what):
                callid = b"cancel-form-%d" % n
                invite, tag = self.ring(callid)
                a.start(form(a.request(b"CANCEL", callid, b"802", 1, branch=b"z9hG4bK-%s-INVITE-1" % callid)))
                self.assertEqual(first_line(self.final(a, callid, b"CANCEL")), b"SIP/2.0 200 OK")
                self.assertEqual(first_line(self.final(a, callid, b"INVITE")), b"SIP/2.0 487 RequestTerminated")
                self.callee_cancelled(invite)
                self.assert_all_free()

    def test_an_ack_of_another_invite_leaves_the_200_going_until_its_own(self):
        a, b = self.a, self.b
        # (what, the ACK's CSeq line, its To tag or None for the switch's): neither acknowledges
        # the 200 to the INVITE of CSeq 1.
        rows = [("another CSeq number", b"CSeq: 7 ACK", None), ("another To tag", b"CSeq: 1 ACK", b"not-the-switchs")]
        for n, (what, cseq, to_tag) in enumerate(rows):
            with self.subTest(what):
                callid = b"ack-other-%d" % n
                invite, tag = self.ring(callid)
                # 801 reads nothing itself: the test reads its socket.
                a.hold(True)
                try:
                    b.respond(invite, b"200 OK", SDP_B)
                    self.assertIsNotNone(b.take(b"ACK ", b_callid(invite)))
                    a.sock.settimeout(10)
                    ok = a.sock.recv(65535)
                    self.assertEqual(first_line(ok), b"SIP/2.0 200 OK")
                    ack = a.request(b"ACK", callid, b"802", 1, to_tag=to_tag or tag,
                                    branch=b"z9hG4bK-%s-ack" % callid).replace(b"CSeq: 1 ACK", cseq)
                    a.send(ack)
                    try:
                        again = a.sock.recv(65535)
                    except socket.timeout:
                        again = None
                    self.assertIsNotNone(again, "the 200 goes again until its own ACK")
                    self.assertEqual((first_line(again), header(again, b"CSeq")), (b"SIP/2.0 200 OK", b"CSeq: 1 INVITE"))
                finally:
                    a.sock.settimeout(0.02)   # as 801's own reads wait
                    a.hold(False)   # 801 acknowledges the 200 that comes next, as it should
                self.assertIsNotNone(a.take(b"SIP/2.0 200", callid, timeout=10))
                a.start(a.request(b"BYE", callid, b"802", 2, to_tag=tag))
                self.assertEqual(first_line(self.final(a, callid, b"BYE")), b"SIP/2.0 200 OK")
                bye = b.take(b"BYE ", b_callid(invite))
                self.assertIsNotNone(bye)
                b.respond(bye, b"200 OK")
                self.assert_all_free()

    def stranger(self, host="127.0.0.1"):
        """A socket of someone who never took part in a call."""
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((host, 0))
        s.settimeout(1.0)
        self.addCleanup(s.close)
        return s

    def test_a_caller_that_gives_up_before_the_callee_answers_at_all_is_cancelled_once_it_rings(self):
        """801 gives up before 802 has answered its INVITE at all: 801 has its 487 at once, yet
        no CANCEL goes before 802 says it has the INVITE. It goes once 802 rings; none goes
        when 802's first answer is final, which is acknowledged (a 200, then ended)."""
        a, b = self.a, self.b
        # (what 802 answers once 801 has given up)
        for n, status in enumerate((b"180 Ringing", b"486 Busy Here", b"200 OK")):
            with self.subTest(answer=status):
                callid = b"gave-up-early-%d" % n
                a.start(a.request(b"INVITE", callid, b"802", 1, SDP_A))
                invite = b.take(b"INVITE ", new_call=True)
                self.assertIsNotNone(invite, "802 is called")
                a.start(a.request(b"CANCEL", callid, b"802", 1, branch=b"z9hG4bK-%s-INVITE-1" % callid))
                self.assertEqual(first_line(self.final(a, callid, b"CANCEL")), b"SIP/2.0 200 OK")
                self.assertEqual(first_line(self.final(a, callid, b"INVITE"))[:11], b"SIP/2.0 487")
                early = b.take(b"CANCEL ", b_callid(invite), timeout=1.0)
                if early is not None:
                    b.respond(early, b"200 OK")
                self.assertIsNone(early, "a CANCEL before any answer of 802's")
                b.respond(invite, status, SDP_B if status == b"200 OK" else b"")
                if status == b"180 Ringing":
                    self.callee_cancelled(invite)
                else:
                    self.assertIsNotNone(b.take(b"ACK ", b_callid(invite)), "802's answer is acknowledged")
                    if status == b"200 OK":
                        bye = b.take(b"BYE ", b_callid(invite))
                        self.assertIsNotNone(bye, "the answered call is ended")
                        b.respond(bye, b"200 OK")
                    self.assertTrue(b.none(b"CANCEL ", b_callid(invite), seconds=0.5), "802 is never cancelled")
                self.assert_all_free()

    def test_a_re_invite_sent_while_an_info_waits_goes_again_until_answered(self):
        """802 keys a digit and then moves its media while 801 answers nothing: the switch's
        INFO to 801 goes again until 801 answers it, and then its re-INVITE, which goes again
        too until answered (each request over UDP is sent until its answer comes)."""
        a, b = self.a, self.b
        callid = b"info-then-reinvite"
        invite, tag = self.ring(callid)
        self.answer(callid, invite)
        leg, switch_tag = b_callid(invite), tag_of(header(invite, b"From"))

        def heard_until(method, copies, timeout=10.0):
            """What 801's socket gets until copies of method came (801 reads nothing itself)."""
            got = []
            deadline = time.monotonic() + timeout
            while sum(first_line(m).startswith(method) for m in got) < copies and time.monotonic() < deadline:
                a.sock.settimeout(max(0.01, deadline - time.monotonic()))
                try:
                    got.append(a.sock.recv(65535))
                except socket.timeout:
                    break
            return got

        a.hold(True)
        try:
            b.start(b.request(b"INFO", leg, b"801", 2, b"Signal=5\r\nDuration=160\r\n", to_tag=switch_tag,
                              content_type=b"application/dtmf-relay"))
            self.assertEqual(first_line(b.final(leg, b"INFO")), b"SIP/2.0 200 OK")
            b.start(b.request(b"INVITE", leg, b"801", 3, b"v=0\r\nc=IN IP4 127.0.0.2\r\nm=audio 5004 RTP/AVP 8\r\n",
                              to_tag=switch_tag))
            self.assertEqual(first_line(b.final(leg)), b"SIP/2.0 200 OK")
            before = heard_until(b"INFO ", 2)
            infos = [m for m in before if first_line(m).startswith(b"INFO ")]
            self.assertGreaterEqual(len(infos), 2, "the INFO goes again: %r" % [first_line(m) for m in before])
            a.respond(infos[0], b"200 OK")
            after = heard_until(b"INVITE ", 2)
        finally:
            a.sock.settimeout(0.02)   # as 801's own reads wait
            a.hold(False)
        reinvites = [m for m in before + after if first_line(m).startswith(b"INVITE ")]
        self.assertGreaterEqual(len(reinvites), 2, "the re-INVITE goes again until answered: %r" %
                                [first_line(m) for m in before + after])
        self.assertEqual(cseq_of(reinvites[1]), cseq_of(reinvites[0]))
        a.respond(reinvites[0], b"200 OK", SDP_A)
        self.assertIsNotNone(a.take(b"ACK ", callid), "801's answer is acknowledged")
        a.respond(self.b_hangs_up(callid, invite, cseq=4), b"200 OK")
        self.assert_all_free()

    def test_an_answer_of_another_transaction_or_from_elsewhere_changes_nothing(self):
        """Answers to the switch's ringing INVITE to 802, with its Call-ID and tags as 802 writes
        them, yet of a transaction the switch never started (another top Via branch) or from a
        host the INVITE never went to: none ends or connects the call, and nobody hears of them.
        801's CANCEL still ends the call."""
        a, b = self.a, self.b
        # (what, the sender's host or None for 802 itself, the status, another branch or None
        # for the INVITE's own, the body)
        rows = [("a stranger's 486 of another branch", "127.0.0.1", b"486 Busy Here", b"z9hG4bKnotyours", b""),
                ("802's 603 of another branch", None, b"603 Decline", b"z9hG4bKnotyours", b""),
                ("a 486 of the INVITE's branch from another host", "127.0.0.5", b"486 Busy Here", None, b""),
                ("a stranger's 200 of another branch, with its media", "127.0.0.1", b"200 OK", b"z9hG4bKnotyours",
                 SDP_ELSEWHERE)]
        for n, (what, host, status, branch, body) in enumerate(rows):
            with self.subTest(what):
                callid = b"not-yours-%d" % n
                invite, tag = self.ring(callid)
                via = header(invite, b"Via")
                if branch is not None:
                    via = via.split(b";branch=")[0] + b";branch=" + branch
                forged = (b"SIP/2.0 " + status + b"\r\n" + via + b"\r\n" + header(invite, b"From") + b"\r\n" +
                          header(invite, b"To") + b";tag=q\r\n" + header(invite, b"Call-ID") + b"\r\n" +
                          header(invite, b"CSeq") + b"\r\nContact: <sip:802@127.0.0.1:9>\r\n")
                forged += (b"Content-Type: application/sdp\r\nContent-Length: %d\r\n\r\n" % len(body) + body
                           if body else TAIL)
                if host is None:
                    b.send(forged)
                else:
                    self.stranger(host).sendto(forged, ("127.0.0.1", self.sw.port))
                self.assertTrue(a.none(FINAL, callid, seconds=1.0, cseq_method=b"INVITE"), "801's INVITE rings on")
                self.assertTrue(b.none(b"ACK ", seconds=0.1, fresh=True), "nobody is acknowledged")
                self.assertTrue(b.none(b"BYE ", seconds=0.1, fresh=True), "802 is not released")
                a.start(a.request(b"CANCEL", callid, b"802", 1, branch=b"z9hG4bK-%s-INVITE-1" % callid))
                self.assertEqual(first_line(self.final(a, callid, b"CANCEL")), b"SIP/2.0 200 OK")
                self.assertEqual(first_line(self.final(a, callid, b"INVITE"))[:11], b"SIP/2.0 487")
                self.callee_cancelled(invite)
                self.assert_all_free()

    def test_a_strangers_200_in_a_talking_call_moves_nothing(self):
        """In a call that talks, a stranger sends a 200 to the INVITE of 802's dialog (its Call-ID
        and tags, another branch), naming itself as 802's Contact. The stranger hears nothing,
        and 801's hang-up reaches 802."""
        a, b = self.a, self.b
        callid = b"stray-target"
        invite, tag = self.ring(callid)
        self.answer(callid, invite)
        s = self.stranger()
        at = b"127.0.0.1:%d" % s.getsockname()[1]
        forged = (b"SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKforged\r\n" % self.sw.port +
                  header(invite, b"From") + b"\r\n" + header(invite, b"To") + b";tag=q\r\n" +
                  header(invite, b"Call-ID") + b"\r\n" + header(invite, b"CSeq") +
                  b"\r\nContact: <sip:802@%s>\r\n" % at + TAIL)
        s.sendto(forged, ("127.0.0.1", self.sw.port))
        a.start(a.request(b"BYE", callid, b"802", 2, to_tag=tag))
        self.assertEqual(first_line(self.final(a, callid, b"BYE")), b"SIP/2.0 200 OK")
        bye = b.take(b"BYE ", b_callid(invite))
        self.assertIsNotNone(bye, "802 is told")
        b.respond(bye, b"200 OK")
        heard = []
        try:
            while True:
                heard.append(first_line(s.recv(65535)))
        except socket.timeout:
            pass
        self.assertEqual(heard, [], "the stranger hears nothing")
        self.assert_all_free()

    def test_an_invite_that_reached_the_switch_twice_by_two_ways_is_answered_482(self):
        """The caller's INVITE comes again by another way (a forking proxy's second branch):
        the same From tag, Call-ID and CSeq in another transaction. That copy gets 482 Loop
        Detected, and only the first rings the callee; once the call is refused, nothing of
        the second rings anyone."""
        a, b = self.a, self.b
        first = a.request(b"INVITE", b"merged", b"802", 1, SDP_A, branch=b"z9hG4bK-merged-1")
        a.start(first)
        invite = b.take(b"INVITE ", new_call=True)
        self.assertIsNotNone(invite, "802 is called")
        b.respond(invite, b"180 Ringing")
        a.start(first.replace(b"z9hG4bK-merged-1", b"z9hG4bK-merged-2"))
        looped = self.final(a, b"merged", b"INVITE")
        self.assertEqual((first_line(looped), branch_of(looped)), (b"SIP/2.0 482 LoopDetected", b"z9hG4bK-merged-2"))
        b.respond(invite, b"486 Busy Here")
        refused = self.final(a, b"merged", b"INVITE")
        self.assertEqual((first_line(refused)[:11], branch_of(refused)), (b"SIP/2.0 486", b"z9hG4bK-merged-1"))
        self.assertTrue(b.none(b"INVITE ", seconds=1.0, new_call=True), "802 is called once")
        self.assert_all_free()

    def test_a_second_answer_by_another_branch_leaves_the_call_with_the_first(self):
        """802 is reached through a forking proxy: after the 200 of the phone that answered, a
        second phone's 200 comes, with its own tag and Contact. The call stays with the first;
        the second's dialog is acknowledged and ended in its own terms (RFC 3261 13.2.2.4), and
        nothing of the first goes there. A BYE of the second, once its dialog is over, ends
        nothing (481), and 801's BYE reaches the phone that answered."""
        a, b = self.a, self.b
        second = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(second.close)
        second.bind(("127.0.0.1", 0))
        second.settimeout(PROMPT)
        at = b"127.0.0.1:%d" % second.getsockname()[1]
        invite, tag = self.ring(b"forked")
        self.answer(b"forked", invite)
        ok = b.answer(invite, b"200 OK", SDP_B, tag=b";tag=second")
        ok = ok.replace(b"\r\nCSeq: ", b"\r\nContact: <sip:802@%s>\r\nCSeq: " % at, 1)
        second.sendto(ok, ("127.0.0.1", self.sw.port))
        seen = []
        while not any(first_line(m).startswith(b"BYE ") for m in seen):
            seen.append(second.recv(65535))
        self.assertEqual([first_line(m).split(b" ")[0] for m in seen], [b"ACK", b"BYE"], seen)
        for m in seen:
            self.assertTrue(first_line(m).endswith(b" sip:802@%s SIP/2.0" % at), m)
            self.assertEqual(tag_of(header(m, b"To")), b"second", m)
        second.sendto(b.answer(seen[-1], b"200 OK"), ("127.0.0.1", self.sw.port))

        bye = (b"BYE sip:801@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP %s;branch=z9hG4bK-second-bye\r\n" % at +
               header(invite, b"To").replace(b"To:", b"From:", 1) + b";tag=second\r\n" +
               header(invite, b"From").replace(b"From:", b"To:", 1) + b"\r\n" + header(invite, b"Call-ID") +
               b"\r\nCSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n")
        second.sendto(bye, ("127.0.0.1", self.sw.port))
        while True:
            got = second.recv(65535)
            seen.append(got)
            if cseq_of(got)[1] == b"BYE" and first_line(got).startswith(b"SIP/2.0 "):
                break
        self.assertEqual(first_line(got)[:11], b"SIP/2.0 481", got)
        self.assertEqual([m for m in seen if tag_of(header(m, b"To")) == b"q"], [], "the first dialog stays with 802")
        a.start(a.request(b"BYE", b"forked", b"802", 2, to_tag=tag))
        self.assertEqual(first_line(self.final(a, b"forked", b"BYE")), b"SIP/2.0 200 OK")
        ended = b.take(b"BYE ", b_callid(invite))
        self.assertIsNotNone(ended, "the phone that answered is told")
        self.assertEqual(tag_of(header(ended, b"To")), b"q", ended)
        b.respond(ended, b"200 OK")
        self.assertTrue(a.none(b"BYE ", b"forked"), "801 had its call ended by none but itself")
        self.assert_all_free()

    def test_a_cancel_of_no_transaction_gets_481_and_the_call_rings_on(self):
        a, b = self.a, self.b
        invite, tag = self.ring(b"cancel-other")
        # (what, its top Via branch, its CSeq number): neither names the ringing INVITE.
        rows = [("another branch", b"z9hG4bK-cancel-other-elsewhere", 1),
                ("another CSeq number", b"z9hG4bK-cancel-other-INVITE-1", 2)]
        for what, branch, cseq in rows:
            with self.subTest(what):
                a.start(a.request(b"CANCEL", b"cancel-other", b"802", cseq, branch=branch))
                self.assertEqual(first_line(self.final(a, b"cancel-other", b"CANCEL")),
                                 b"SIP/2.0 481 Call/Transaction Does Not Exsit")
        self.assertTrue(a.none(FINAL, b"cancel-other", seconds=0.5, cseq_method=b"INVITE"), "the INVITE rings on")
        self.assertTrue(b.none(b"CANCEL ", seconds=0.1, fresh=True), "802 is not cancelled")
        a.start(a.request(b"CANCEL", b"cancel-other", b"802", 1, branch=b"z9hG4bK-cancel-other-INVITE-1"))
        self.assertEqual(first_line(self.final(a, b"cancel-other", b"CANCEL")), b"SIP/2.0 200 OK")
        self.assertEqual(first_line(self.final(a, b"cancel-other", b"INVITE")), b"SIP/2.0 487 RequestTerminated")
        self.callee_cancelled(invite)
        self.assert_all_free()

    def test_an_invite_sent_again_after_its_failure_gets_that_failure_again(self):
        a, b = self.a, self.b
        # (what, called number, the callee's refusal or None when nobody is called, the failure).
        rows = [("an unknown number", b"899", None, b"404"),
                ("a callee that refuses", b"802", b"486 Busy Here", b"486")]
        for n, (what, called, refusal, code) in enumerate(rows):
            with self.subTest(what):
                callid = b"failed-again-%d" % n
                invite = a.request(b"INVITE", callid, called, 1, SDP_A)
                # Sent outside a transaction: the phone neither repeats nor acknowledges it, as if
                # the failure had been lost on its way.
                a.send(invite)
                if refusal:
                    heard = b.take(b"INVITE ", new_call=True)
                    self.assertIsNotNone(heard, "802 is called")
                    b.respond(heard, refusal)
                    self.assertIsNotNone(b.take(b"ACK ", b_callid(heard)), "the switch acknowledges the refusal")
                first = self.final(a, callid, b"INVITE")
                self.assertEqual(first_line(first)[:11], b"SIP/2.0 " + code)
                # Now as a transaction of the phone's, which acknowledges what it hears.
                a.start(invite)
                again = self.final(a, callid, b"INVITE")
                self.assertEqual((first_line(again), tag_of(header(again, b"To"))),
                                 (first_line(first), tag_of(header(first, b"To"))))
                self.assertTrue(b.none(b"INVITE ", seconds=1.0, fresh=True), "nobody is called for the copy")
        self.assert_all_free()

    def test_a_scanner_does_not_push_out_the_answers_kept_for_the_parties(self):
        a, b = self.a, self.b
        # A scanner's requests from one socket: OPTIONS, or REGISTERs of numbers of its own that
        # the switch takes (authentication is off).
        for n, scanned in enumerate((options_scanned, register_scanned)):
            with self.subTest(scanner=scanned.__name__):
                # A call 802 refuses, a call that ends, and a registered phone's request outside
                # any dialog.
                refused = a.request(b"INVITE", b"scanned-refused-%d" % n, b"802", 1, SDP_A)
                a.start(refused)
                heard = b.take(b"INVITE ", new_call=True)
                self.assertIsNotNone(heard, "802 is called")
                b.respond(heard, b"486 Busy Here")
                self.assertEqual(first_line(self.final(a, b"scanned-refused-%d" % n, b"INVITE"))[:11], b"SIP/2.0 486")
                callid = b"scanned-%d" % n
                invite, tag = self.ring(callid)
                self.answer(callid, invite)
                options = a.request(b"OPTIONS", b"scanned-options-%d" % n, b"802", 1)
                a.start(options)
                first_options = self.final(a, b"scanned-options-%d" % n, b"OPTIONS")
                bye = b.request(b"BYE", b_callid(invite), b"801", 2, to_tag=tag_of(header(invite, b"From")))
                b.start(bye)
                first_bye = self.final(b, b_callid(invite), b"BYE")
                self.assertEqual(first_line(first_bye), b"SIP/2.0 200 OK")
                a.respond(a.take(b"BYE ", callid), b"200 OK")
                self.assertEqual(scan(self.sw.port, 400, scanned), 400, "every request of the scanner is answered")
                self.again(a, options, b"scanned-options-%d" % n, b"OPTIONS", first_options)
                self.again(b, bye, b_callid(invite), b"BYE", first_bye)
                self.assertTrue(a.none(b"BYE ", seconds=0.5, fresh=True), "801 hears the BYE once")
                # A late copy of the refused INVITE is no new call.
                a.send(refused)
                self.assertTrue(b.none(b"INVITE ", seconds=1.0, fresh=True), "802 is not called again")
                self.assert_all_free()

    def test_a_refused_second_call_leaves_a_talking_user_talking(self):
        a = self.a
        invite, tag = self.ring(b"first")
        self.answer(b"first", invite)
        talking = {b"801": TALKING, b"802": TALKING}
        self.assertTrue(wait_for(lambda: self.users() == talking, timeout=10, step=0.2), self.users())
        rows = [("an unknown number", b"899", SDP_A, b"404"),
                ("a known number that is not registered", b"803", SDP_A, b"480"),
                ("an offer the board cannot carry", b"802", SDP_SRTP, b"488")]
        for n, (what, called, sdp, code) in enumerate(rows):
            with self.subTest(what):
                second = b"second-%d" % n
                a.start(a.request(b"INVITE", second, called, 1, sdp))
                self.assertEqual(first_line(self.final(a, second, b"INVITE"))[:11], b"SIP/2.0 " + code)
                # The refusal was acknowledged on the way: its leg is gone, the first call stands.
                self.assertEqual(self.users(), talking)
        self.a.respond(self.b_hangs_up(b"first", invite), b"200 OK")
        self.assert_all_free()


def options_scanned(n, at):
    return (b"OPTIONS sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + at + b";branch=z9hG4bKscan%d\r\n"
            b"From: \"sipvicious\"<sip:100@1.1.1.1>;tag=scan%d\r\nTo: \"sipvicious\"<sip:100@1.1.1.1>\r\n"
            b"Call-ID: scan%d\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n" % (n, n, n))


def register_scanned(n, at):
    """A REGISTER of a number of the scanner's own, for a few seconds."""
    number = b"%d" % (50000 + n)
    return (b"REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + at + b";branch=z9hG4bKscanreg%d\r\n"
            b"From: <sip:" + number + b"@127.0.0.1>;tag=scan%d\r\nTo: <sip:" % n + number + b"@127.0.0.1>\r\n"
            b"Call-ID: scanreg%d\r\nCSeq: 1 REGISTER\r\nContact: <sip:" % n + number + b"@" + at + b">\r\n"
            b"Expires: 5\r\nContent-Length: 0\r\n\r\n")


def scan(port, count, request=options_scanned, window=20):
    """A scanner on a port of its own sends count requests (request(n, its address) for the nth),
    each of its own Call-ID, at most window of them unanswered at a time; returns how many were
    answered."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        s.settimeout(PROMPT)
        at = b"127.0.0.1:%d" % s.getsockname()[1]
        sent = answered = 0
        while answered < count:
            while sent < count and sent - answered < window:
                s.sendto(request(sent, at), ("127.0.0.1", port))
                sent += 1
            try:
                s.recv(65535)
            except socket.timeout:
                return answered
            answered += 1
        return answered


def final_at(sock, timeout):
    """The first final answer that reaches sock within timeout; None when none comes."""
    end = time.time() + timeout
    while (left := end - time.time()) > 0:
        sock.settimeout(left)
        try:
            got = sock.recv(65535)
        except socket.timeout:
            return None
        if not first_line(got).startswith(b"SIP/2.0 1"):
            return got
    return None


def b_callid(invite):
    """The Call-ID of the switch's dialog with 802."""
    return header(invite, b"Call-ID").split(b": ", 1)[1]


if __name__ == "__main__":
    main()
