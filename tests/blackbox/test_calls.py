"""Calls between registered phones through the running switch: SIPp phones call each other, are
refused, cancel; plain UDP phones relay INFO and media changes; SIGTERM ends the calls."""
import re
import signal
import sqlite3
import time
import unittest

from call_parties import (TAIL, Phone, ResendingPhone, Sipp, Switch, ack_of, cseq_of, first_line, header, pattern,
                          received, register, sdp_of, tag_of)
from harness import main, wait_for

NUMBER = rb"{{\d+}}"
FINAL = tuple(b"SIP/2.0 %d" % d for d in range(2, 7))


def described(body):
    """The content lines of a description whose o= numbers are its party's own (a pattern)."""
    return b"Content-Type: application/sdp\r\nContent-Length: " + NUMBER + b"\r\n\r\n" + body


def user_rows(board):
    """The switch's table of users: 801 to 803 have a row (803 never registers here)."""
    con = sqlite3.connect(board.path("users.db"))
    con.execute("create table softswitch (tel text, status int)")
    con.executemany("insert into softswitch values (?, 0)", [("801",), ("802",), ("803",)])
    con.commit()
    con.close()


class SippCalls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sw = Switch("db name = users.db\n", prepare=user_rows)
        cls.sport = b"%d" % cls.sw.port

    @classmethod
    def tearDownClass(cls):
        assert cls.sw.close() == 0

    def call(self, uas_scenario, uac_scenario, uac_code=None, uas_code=None, caller=b"801", called=b"802"):
        keys = [("calling", caller.decode()), ("called", called.decode())]
        uas = Sipp(self.sw, uas_scenario, called.decode(), keys, code=uas_code)
        uac = Sipp(self.sw, uac_scenario, caller.decode(), keys, code=uac_code)
        uac_rc, uac_msgs = uac.result()
        uas_rc, uas_msgs = uas.result()
        self.assertEqual((uac_rc, uas_rc), (0, 0), (uac_msgs, uas_msgs))
        self.uas_sent = [m for kind, m in uas_msgs if kind == b"sent"]
        return uac, received(uac_msgs), uas, received(uas_msgs)

    def check_invite(self, invite, uac, uas, media=b"m=audio 6000 RTP/AVP 8 0\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000"):
        body = (b"v=0\r\no=KelvanorVtn3000 " + NUMBER + b" 1 IN IP4 127.0.0.1\r\ns=1\r\nc=IN IP4 127.0.0.1\r\n"
                b"t=0 0\r\n" + media + b"\r\n")
        want = (b"INVITE sip:802@127.0.0.1:%d SIP/2.0\r\nMax-Forwards: 69\r\n" % uas.port +   # one hop less than SIPp's 70
                b"Via: SIP/2.0/UDP 127.0.0.1:" + self.sport + b";branch=z9hG4bK" + NUMBER + b"\r\n"
                b"From: 801 <sip:801@127.0.0.1:" + self.sport + b">;tag=" + NUMBER + b"\r\n"
                b"To: 802 <sip:802@127.0.0.1:%d>\r\n" % uas.port +
                b"Call-ID: " + NUMBER + b"\r\nUser-Agent: kelvanor brennoval\r\nCSeq: 1 INVITE\r\n"
                b"Contact: 801 <sip:801@127.0.0.1:" + self.sport + b">\r\n" + described(body))
        self.assertRegex(invite, pattern(want))

    def caller_lines(self, uac, to_tag=True):
        """The caller's own lines as the switch echoes them, with the switch's To tag."""
        return (b"Via: SIP/2.0/UDP 127.0.0.1:%d;branch=" % uac.port + rb"{{[^\r]+}}" + b"\r\n"
                b"From: <sip:801@127.0.0.1>;tag=" + rb"{{\d+}}A1" + b"\r\nTo: <sip:802@127.0.0.1>" +
                (b";tag=" + NUMBER if to_tag else b"") + b"\r\nCall-ID: " + rb"{{[^\r]+}}" + b"\r\nCSeq: 1 INVITE\r\n")

    def test_caller_hangs_up(self):
        uac, at_uac, uas, at_uas = self.call("call_uas.xml", "call_uac.xml")
        invite, ack, bye = at_uas
        self.check_invite(invite, uac, uas)
        # The ACK names the called party's tag, from its answers, and goes to the Contact of its 200.
        # It is a transaction of its own: a branch other than the INVITE's.
        target = b"sip:127.0.0.1:%d;transport=UDP" % uas.port
        self.assertRegex(ack, pattern(b"ACK " + target + b" SIP/2.0\r\nMax-Forwards: 70\r\n"
                                      b"Via: SIP/2.0/UDP 127.0.0.1:" + self.sport + b";branch=z9hG4bK" + NUMBER +
                                      b"\r\n" + header(invite, b"From") + b"\r\n" + header(self.uas_sent[0], b"To") +
                                      b"\r\n" + header(invite, b"Call-ID") + b"\r\nCSeq: 1 ACK\r\n" + TAIL))
        self.assertNotEqual(header(ack, b"Via"), header(invite, b"Via"))
        self.assertRegex(bye, pattern(b"BYE " + target + b" SIP/2.0\r\nMax-Forwards: 70\r\n"
                                      b"Via: SIP/2.0/UDP 127.0.0.1:" + self.sport + b";branch=z9hG4bK" + NUMBER +
                                      b"\r\n" + header(ack, b"From") + b"\r\n" + header(ack, b"To") + b"\r\n" +
                                      header(invite, b"Call-ID") + b"\r\nCSeq: 2 BYE\r\n" + TAIL))

        trying, ringing, ok, bye_ok = at_uac
        self.assertRegex(trying, pattern(b"SIP/2.0 100 Trying\r\n" + self.caller_lines(uac, to_tag=False) + TAIL))
        self.assertRegex(ringing, pattern(b"SIP/2.0 180 Ringing\r\n" + self.caller_lines(uac) + TAIL))
        answer_sdp = (b"v=0\r\no=KelvanorVtn3000 " + NUMBER + b" 1 IN IP4 127.0.0.1\r\ns=1\r\n"
                      b"c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 7000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n")
        self.assertRegex(ok, pattern(b"SIP/2.0 200 OK\r\n" + self.caller_lines(uac) +
                                     b"Contact: <sip:802@127.0.0.1:" + self.sport + b">\r\n" + described(answer_sdp)))
        self.assertEqual(header(ok, b"To"), header(ringing, b"To"), "one To tag for the whole dialog")
        self.assertEqual(first_line(bye_ok), b"SIP/2.0 200 OK")

    def test_called_party_hangs_up(self):
        uac, at_uac, uas, at_uas = self.call("call_uas_hangup.xml", "call_uac_wait.xml")
        self.check_invite(at_uas[0], uac, uas, media=b"m=audio 6000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000")
        ok = at_uac[-2]
        bye = at_uac[-1]
        # The switch is the called side of the caller's dialog: From and To change places, and the
        # BYE goes to the Contact of the caller's INVITE.
        self.assertRegex(bye, pattern(b"BYE sip:801@127.0.0.1:%d SIP/2.0\r\nMax-Forwards: 70\r\n" % uac.port +
                                      b"Via: SIP/2.0/UDP 127.0.0.1:" + self.sport + b";branch=z9hG4bK" + NUMBER +
                                      b"\r\nFrom: " + header(ok, b"To")[4:] + b"\r\nTo: " + header(ok, b"From")[6:] +
                                      b"\r\n" + header(ok, b"Call-ID") + b"\r\nCSeq: 1 BYE\r\n" + TAIL))
        self.assertEqual(first_line(at_uas[-1]), b"SIP/2.0 200 OK")

    def test_early_media(self):
        uac, at_uac, uas, _ = self.call("call_uas_progress.xml", "call_uac.xml")
        progress = at_uac[1]
        media = (b"v=0\r\no=KelvanorVtn3000 " + NUMBER + b" 1 IN IP4 127.0.0.1\r\ns=1\r\n"
                 b"c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 7000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n")
        self.assertRegex(progress, pattern(b"SIP/2.0 183 Session Progress\r\n" + self.caller_lines(uac) + described(media)))

    def test_callers_that_are_refused(self):
        cases = [
            ("an unregistered caller", b"805", b"802", b"403 Forbidden"),
            ("a caller calling itself", b"801", b"801", b"488 Not Acceptable Here"),
            ("an unknown number", b"801", b"899", b"404 Not Found"),
            ("a known number that is not registered", b"801", b"803", b"480 Temporarily Unavailable"),
        ]
        for what, caller, called, status in cases:
            with self.subTest(what):
                keys = [("calling", caller.decode()), ("called", called.decode())]
                # The caller registers as 801 from its port: 805 is unknown there.
                uac = Sipp(self.sw, "call_uac_refused.xml", "801", keys, code=status[:3].decode())
                rc, msgs = uac.result()
                self.assertEqual(rc, 0, msgs)
                self.assertEqual(first_line(received(msgs)[-1]), b"SIP/2.0 " + status)

    def test_failures_of_the_called_party(self):
        for status, caller_gets in (("486 Busy Here", "486"), ("603 Decline", "488"), ("480 Unavailable", "488")):
            with self.subTest(status):
                uac, at_uac, uas, at_uas = self.call("call_uas_refuse.xml", "call_uac_refused.xml",
                                                     uac_code=caller_gets, uas_code=status)
                self.assertEqual(first_line(at_uas[-1]), b"ACK sip:802@127.0.0.1:%d SIP/2.0" % uas.port)
                self.assertEqual(first_line(at_uac[-1]).split(b" ")[1], caller_gets.encode())

    def test_cancel_before_the_answer(self):
        uac, at_uac, uas, at_uas = self.call("call_uas_cancelled.xml", "call_uac_cancel.xml")
        self.assertEqual([first_line(m) for m in at_uac[-2:]],
                         [b"SIP/2.0 200 OK", b"SIP/2.0 487 RequestTerminated"])
        invite, cancel, ack = at_uas
        # Both in the INVITE's transaction: its request URI, Via, From, To (the CANCEL without
        # the tag of the ringing) and CSeq number.
        self.assertEqual(cancel, b"CANCEL sip:802@127.0.0.1:%d SIP/2.0\r\nMax-Forwards: 70\r\n" % uas.port +
                         header(invite, b"Via") + b"\r\n" + header(invite, b"From") + b"\r\n" +
                         header(invite, b"To") + b"\r\n" + header(invite, b"Call-ID") + b"\r\nCSeq: 1 CANCEL\r\n" + TAIL)
        self.assertEqual(ack, first_line(invite).replace(b"INVITE", b"ACK", 1) + b"\r\nMax-Forwards: 70\r\n" +
                         header(invite, b"Via") + b"\r\n" + header(invite, b"From") + b"\r\n" +
                         header(self.uas_sent[-1], b"To") + b"\r\n" + header(invite, b"Call-ID") +
                         b"\r\nCSeq: 1 ACK\r\n" + TAIL)


def origin(message):
    """Session id and version of a message's o= line."""
    m = re.search(rb"\r\no=\S+ (\d+) (\d+) IN IP4 ", message)
    return (int(m.group(1)), int(m.group(2))) if m else None


class TwoPhones(unittest.TestCase):
    """801 and 802 registered with a switch of their own (logging when debug is 1)."""
    phone = Phone
    debug = 0

    def setUp(self):
        self.sw = Switch(debug=self.debug)
        self.a = self.phone(self.sw, b"801")
        self.b = self.phone(self.sw, b"802")

    def tearDown(self):
        self.a.close()
        self.b.close()
        self.sw.close()


class SessionVersions(TwoPhones):
    """Each party keeps one session id across the switch's descriptions to it, and a description
    that differs from the last one it got has the next version, as RFC 3264 peers expect; the
    same description again has the same version. 801 calls 802, 802 answers with early media
    first, then 801 holds and resumes; both phones resend as RFC 3261 phones do."""
    phone = ResendingPhone

    def sdp(self, port, direction=b""):
        return b"v=0\r\no=- 5 5 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio %d RTP/AVP 8\r\n%s" % (
            port, direction)

    def test_one_session_id_per_party_and_a_new_version_for_each_change(self):
        a, b = self.a, self.b
        a.start(a.request(b"INVITE", b"ver1", b"802", 1, self.sdp(4000)))
        invite = b.take(b"INVITE", new_call=True)
        self.assertIsNotNone(invite)
        b.respond(invite, b"183 Session Progress", self.sdp(5000))
        progress = a.take(b"SIP/2.0 183", b"ver1")
        b.respond(invite, b"200 OK", self.sdp(5002))
        ok = a.take(b"SIP/2.0 200", b"ver1")
        self.assertIsNotNone(b.take(b"ACK", header(invite, b"Call-ID")[9:]))
        self.assertIn(b"m=audio 5000 ", progress)
        self.assertIn(b"m=audio 5002 ", ok)
        to_tag = tag_of(header(ok, b"To"))

        # 801 holds, 802 hears of it; 801's copy of its hold (its 200 lost) gets the same 200;
        # then 801 resumes.
        moves = []
        for cseq, direction, copy in ((2, b"a=sendonly\r\n", True), (3, b"", False)):
            request = a.request(b"INVITE", b"ver1", b"802", cseq, self.sdp(4000, direction), to_tag=to_tag)
            a.start(request)
            answer = a.take(b"SIP/2.0 200", b"ver1")
            relayed = b.take(b"INVITE", header(invite, b"Call-ID")[9:], fresh=True)
            self.assertIsNotNone(relayed, b.inbox)
            b.respond(relayed, b"200 OK", self.sdp(5002, b"a=recvonly\r\n" if direction else b""))
            self.assertIsNotNone(b.take(b"ACK", header(invite, b"Call-ID")[9:], cseq_number=cseq_of(relayed)[0]))
            if copy:
                a.send(request)
                again = a.take(b"SIP/2.0 200", b"ver1")
                self.assertEqual(again, answer)
                self.assertTrue(b.none(b"INVITE", seconds=0.5, fresh=True), "a copy is no change")
            moves.append((answer, relayed))

        # 801's descriptions: the 183, the 200, the answers to its hold and its resume.
        session, version = origin(progress)
        self.assertEqual([origin(m) for m in (progress, ok, moves[0][0], moves[1][0])],
                         [(session, version + n) for n in range(4)])
        # 802's: the INVITE, then the relayed hold and resume.
        session, version = origin(invite)
        self.assertEqual([origin(m) for m in (invite, moves[0][1], moves[1][1])],
                         [(session, version + n) for n in range(3)])
        self.assertIn(b"a=sendonly", moves[0][1])
        self.assertNotIn(b"a=sendonly", moves[1][1])


class LongCSeqNumbers(TwoPhones):
    """A phone may number its requests with anything below 2^31, and some start high: its hold
    and resume still reach the other party, each once, and a copy of either is still a copy."""
    phone = ResendingPhone

    def sdp(self, port, direction=b""):
        return b"v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio %d RTP/AVP 8\r\n%s" % (port, direction)

    def test_ten_digit_numbers_hold_and_resume(self):
        a, b = self.a, self.b
        # The INVITE's number; the hold, the resume and the BYE take the next three (the last 2^31 - 1).
        for first in (999999999, 1500000000, 2147483644):
            with self.subTest(first=first):
                callid = b"long-%d" % first
                a.start(a.request(b"INVITE", callid, b"802", first, self.sdp(4000)))
                invite = b.take(b"INVITE", new_call=True)
                self.assertIsNotNone(invite, "802 is called")
                b.respond(invite, b"200 OK", self.sdp(5000))
                self.assertIsNotNone(b.take(b"ACK", header(invite, b"Call-ID")[9:]))
                ok = a.take(b"SIP/2.0 200", callid)
                self.assertIsNotNone(ok)
                to_tag = tag_of(header(ok, b"To"))
                for cseq, direction in ((first + 1, b"a=sendonly\r\n"), (first + 2, b"")):
                    request = a.request(b"INVITE", callid, b"802", cseq, self.sdp(4000, direction), to_tag=to_tag)
                    a.start(request)
                    # A copy of an earlier 200, sent again before its ACK arrived, is no answer
                    # to this one: the answer is the one with its number.
                    answer = a.take(FINAL, callid, b"INVITE", cseq_number=cseq)
                    self.assertEqual(first_line(answer), b"SIP/2.0 200 OK", cseq)
                    relayed = b.take(b"INVITE", header(invite, b"Call-ID")[9:], fresh=True)
                    self.assertIsNotNone(relayed, "802 hears of CSeq %d" % cseq)
                    self.assertEqual(b"a=sendonly" in relayed, bool(direction))
                    b.respond(relayed, b"200 OK", self.sdp(5000, b"a=recvonly\r\n" if direction else b""))
                    self.assertIsNotNone(b.take(b"ACK", header(invite, b"Call-ID")[9:], cseq_number=cseq_of(relayed)[0]))
                    a.send(request)   # its 200 lost: the same answer, and no news for 802
                    self.assertEqual(a.take(b"SIP/2.0 200", callid, cseq_number=cseq), answer)
                    self.assertTrue(b.none(b"INVITE", seconds=0.5, fresh=True), "a copy is no change")
                # 2^31 is no CSeq number: refused, and the call goes on as it was.
                a.start(a.request(b"INVITE", callid, b"802", 2 ** 31, self.sdp(4000, b"a=sendonly\r\n"), to_tag=to_tag))
                self.assertEqual(first_line(a.take(FINAL, callid, b"INVITE", cseq_number=2 ** 31)), b"SIP/2.0 400 Bad CSeq")
                self.assertTrue(b.none(b"INVITE", seconds=0.5, fresh=True))
                a.start(a.request(b"BYE", callid, b"802", first + 3, to_tag=to_tag))
                self.assertEqual(first_line(a.take(FINAL, callid, b"BYE")), b"SIP/2.0 200 OK")
                bye = b.take(b"BYE", header(invite, b"Call-ID")[9:])
                self.assertIsNotNone(bye)
                b.respond(bye, b"200 OK")


class Glare(TwoPhones):
    """801 calls 802 and both talk; then one holds. The switch's relayed hold crosses the other
    party's own re-INVITE: each side refuses the other's with 491 Request Pending, and the
    switch's goes again after the random wait of the side it is (the one that made the Call-ID
    waits at least 2.1 s), so the hold reaches the party. Both phones resend as RFC 3261 phones
    do."""
    phone = ResendingPhone

    def sdp(self, port, direction=b""):
        return b"v=0\r\no=- 5 5 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio %d RTP/AVP 8\r\n%s" % (
            port, direction)

    def talk(self, callid):
        a, b = self.a, self.b
        a.start(a.request(b"INVITE", callid, b"802", 1, self.sdp(4000)))
        invite = b.take(b"INVITE", new_call=True)
        self.assertIsNotNone(invite)
        b.respond(invite, b"200 OK", self.sdp(5000))
        ok = a.take(b"SIP/2.0 200", callid, timeout=5)
        self.assertIsNotNone(ok, a.inbox)
        self.assertIsNotNone(b.take(b"ACK", header(invite, b"Call-ID")[9:]))
        return invite, ok

    def in_dialog(self, phone, request, cseq, body):
        """The phone's re-INVITE in the dialog of the switch's request: From and To change places."""
        to = header(request, b"To")[3:].strip()
        if tag_of(to) is None:
            to += b";tag=q"
        return (b"INVITE %s SIP/2.0\r\n" % re.search(rb"<([^>]+)>", header(request, b"Contact")).group(1) +
                phone.via(b"z9hG4bK-own-%d" % cseq) + b"\r\nFrom: " + to + b"\r\nTo: " +
                header(request, b"From")[5:].strip() + b"\r\n" + header(request, b"Call-ID") +
                b"\r\nCSeq: %d INVITE\r\nContact: <sip:%s@127.0.0.1:%d>\r\n" % (cseq, phone.number, phone.port) +
                sdp_of(body))

    def test_crossing_re_invites_get_491_and_the_switchs_goes_again(self):
        rows = [  # (whose dialog the relayed hold goes in, the least wait of the switch's retry)
            ("the callee's: the switch made its Call-ID", False, 2.1),
            ("the caller's: the caller made it", True, 0.0),
        ]
        for n, (what, to_caller, least_wait) in enumerate(rows):
            with self.subTest(what):
                callid = b"glare%d" % n
                self.a.forget()
                self.b.forget()
                invite, ok = self.talk(callid)
                holder, party = (self.b, self.a) if to_caller else (self.a, self.b)
                if to_caller:
                    hold = self.in_dialog(holder, invite, 2, self.sdp(5000, b"a=sendonly\r\n"))
                else:
                    hold = holder.request(b"INVITE", callid, b"802", 2, self.sdp(4000, b"a=sendonly\r\n"),
                                          to_tag=tag_of(header(ok, b"To")))
                holder.start(hold)
                self.assertIsNotNone(holder.take(b"SIP/2.0 200", header(hold, b"Call-ID")[9:], timeout=5))
                ours = party.take(b"INVITE", timeout=5, fresh=True)
                self.assertIsNotNone(ours, party.inbox)
                self.assertIn(b"a=sendonly", ours)

                # The party's own re-INVITE crosses the switch's, which still waits for its answer.
                theirs = self.in_dialog(party, ours, 7, self.sdp(6000))
                party.start(theirs)
                refused = party.take(b"SIP/2.0 4", header(ours, b"Call-ID")[9:], cseq_method=b"INVITE", timeout=5)
                self.assertIsNotNone(refused, party.inbox)
                self.assertEqual(first_line(refused), b"SIP/2.0 491 Request Pending", refused)
                self.assertEqual(header(refused, b"CSeq"), b"CSeq: 7 INVITE")
                self.assertTrue(holder.none(b"INVITE", seconds=0.3, fresh=True), "a refused offer is not relayed")

                # The party refuses the switch's alike; the switch acknowledges and goes again.
                refused_at = time.monotonic()
                party.respond(ours, b"491 Request Pending")
                ack = party.take(b"ACK", header(ours, b"Call-ID")[9:], cseq_number=cseq_of(ours)[0], timeout=5)
                self.assertIsNotNone(ack)
                self.assertEqual((header(ack, b"Via"), cseq_of(ack)), (header(ours, b"Via"), (cseq_of(ours)[0], b"ACK")))
                again = party.take(b"INVITE", timeout=10, fresh=True)
                self.assertIsNotNone(again, party.inbox)
                self.assertGreater(time.monotonic() - refused_at, least_wait - 0.05)
                self.assertEqual(cseq_of(again), (cseq_of(ours)[0] + 1, b"INVITE"))
                self.assertNotEqual(header(again, b"Via"), header(ours, b"Via"))
                self.assertIn(b"a=sendonly", again)
                party.respond(again, b"200 OK", self.sdp(6000, b"a=recvonly\r\n"))
                ack = party.take(b"ACK", header(again, b"Call-ID")[9:], cseq_number=cseq_of(again)[0], timeout=5)
                self.assertEqual(cseq_of(ack), (cseq_of(again)[0], b"ACK"))
                self.assertTrue(party.none(b"INVITE", seconds=0.5, fresh=True), "one hold, once it reached the party")

                # Past the re-INVITE of 7 the caller may have sent: an older number is out of order.
                self.a.start(self.a.request(b"BYE", callid, b"802", 8, to_tag=tag_of(header(ok, b"To"))))
                self.assertIsNotNone(self.a.take(b"SIP/2.0 200", callid, cseq_method=b"BYE", timeout=5))
                bye = self.b.take(b"BYE", header(invite, b"Call-ID")[9:], timeout=5)
                self.assertIsNotNone(bye)
                self.b.respond(bye, b"200 OK")

    def test_a_change_while_the_switchs_re_invite_waits_goes_after_its_answer(self):
        """The caller holds and resumes before the callee has answered the relayed hold: the
        switch starts no second INVITE in the dialog while its first waits (RFC 3261 14.1, a
        phone refuses it 500), and once the hold is answered it offers what stands now."""
        a, b = self.a, self.b
        a.forget()
        b.forget()
        invite, ok = self.talk(b"late-resume")
        leg, tag = header(invite, b"Call-ID")[9:], tag_of(header(ok, b"To"))
        a.start(a.request(b"INVITE", b"late-resume", b"802", 2, self.sdp(4000, b"a=sendonly\r\n"), to_tag=tag))
        self.assertIsNotNone(a.take(b"SIP/2.0 200", b"late-resume", cseq_number=2, timeout=5))
        hold = b.take(b"INVITE", leg, timeout=5, fresh=True)
        self.assertIsNotNone(hold, b.inbox)
        self.assertIn(b"a=sendonly", hold)
        a.start(a.request(b"INVITE", b"late-resume", b"802", 3, self.sdp(4000), to_tag=tag))
        self.assertIsNotNone(a.take(b"SIP/2.0 200", b"late-resume", cseq_number=3, timeout=5))
        self.assertTrue(b.none(b"INVITE", leg, seconds=1.0, fresh=True), "no INVITE while the hold waits")
        b.respond(hold, b"200 OK", self.sdp(5000, b"a=recvonly\r\n"))
        self.assertIsNotNone(b.take(b"ACK", leg, cseq_number=cseq_of(hold)[0], timeout=5))
        resume = b.take(b"INVITE", leg, timeout=10, fresh=True)
        self.assertIsNotNone(resume, "the resume reaches the callee once the hold is answered")
        self.assertEqual(cseq_of(resume), (cseq_of(hold)[0] + 1, b"INVITE"))
        self.assertNotIn(b"a=sendonly", resume)
        b.respond(resume, b"200 OK", self.sdp(5000))
        self.assertIsNotNone(b.take(b"ACK", leg, cseq_number=cseq_of(resume)[0], timeout=5))
        a.start(a.request(b"BYE", b"late-resume", b"802", 4, to_tag=tag))
        self.assertIsNotNone(a.take(b"SIP/2.0 200", b"late-resume", cseq_method=b"BYE", timeout=5))
        bye = b.take(b"BYE", leg, timeout=5)
        self.assertIsNotNone(bye)
        b.respond(bye, b"200 OK")


class Relays(TwoPhones):
    """INFO and media changes between two talking phones, and the end of the switch."""

    def talk(self, callid=b"rel1"):
        a, b = self.a, self.b
        a.send(a.request(b"INVITE", callid, b"802", 1, b"v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 8\r\n"))
        self.assertEqual(first_line(a.recv()), b"SIP/2.0 100 Trying")
        invite = b.recv()
        b.reply(invite, b"200 OK", b"v=0\r\nc=IN IP4 127.0.0.2\r\nm=audio 5000 RTP/AVP 0\r\n")
        self.assertEqual(first_line(b.recv()), b"ACK sip:802@127.0.0.1:%d SIP/2.0" % b.port)
        self.assertEqual(first_line(a.recv()), b"SIP/2.0 200 OK")
        a.send(a.request(b"ACK", callid, b"802", 1))
        return invite

    def test_info_both_ways(self):
        invite = self.talk()
        a, b = self.a, self.b
        a.send(a.request(b"INFO", b"rel1", b"802", 2, b"Signal=7\r\nDuration=250\r\n",
                         content_type=b"application/dtmf-relay"))
        self.assertEqual(first_line(a.recv()), b"SIP/2.0 200 OK")
        info = b.recv()
        sport = b"%d" % self.sw.port
        self.assertRegex(info, pattern(b"INFO sip:802@127.0.0.1:%d SIP/2.0\r\nMax-Forwards: 70\r\n" % b.port +
                                       b"Via: SIP/2.0/UDP 127.0.0.1:" + sport + b";branch=z9hG4bK" + NUMBER + b"\r\n" +
                                       header(invite, b"From") + b"\r\n" + header(invite, b"To") + b";tag=q\r\n" +
                                       header(invite, b"Call-ID") + b"\r\nCSeq: 2 INFO\r\n"
                                       b"Contact: 801 <sip:801@127.0.0.1:" + sport + b">\r\n"
                                       b"Content-Type: application/dtmf-relay\r\nContent-Length: 10\r\n\r\nSignal=7\r\n"))
        # From the called party: the caller gets it, in its dialog's terms.
        b.send(b"INFO sip:801@127.0.0.1 SIP/2.0\r\n" + b.via() + b"\r\nFrom: " + header(invite, b"To")[4:] +
               b";tag=q\r\nTo: " + header(invite, b"From")[6:] + b"\r\n" + header(invite, b"Call-ID") +
               b"\r\nCSeq: 1 INFO\r\nContent-Type: application/dtmf-relay\r\nContent-Length: 10\r\n\r\nSignal=#\r\n")
        self.assertEqual(first_line(b.recv()), b"SIP/2.0 200 OK")
        info = a.recv()
        self.assertRegex(info, pattern(b"INFO sip:801@127.0.0.1:" + sport + b" SIP/2.0\r\nMax-Forwards: 70\r\nVia: {{[^\r]+}}\r\n"
                                       b"From: <sip:802@127.0.0.1>;tag=" + NUMBER + b"\r\n"
                                       b"To: <sip:801@127.0.0.1>;tag=p\r\nCall-ID: rel1\r\nCSeq: 1 INFO\r\n"
                                       b"Contact: 802 <sip:802@127.0.0.1:" + sport + b">\r\n"
                                       b"Content-Type: application/dtmf-relay\r\nContent-Length: 10\r\n\r\nSignal=#\r\n"))

    def test_answers_carry_the_switchs_own_headers_not_the_requests(self):
        """An answer echoes a request's Via, From, To, Call-ID and CSeq, and none of the
        requester's own headers: not its User-Agent, not its Contact."""
        own = b"User-Agent: phone/1.0\r\nContact: <sip:801@127.0.0.1:%d>\r\n" % self.a.port
        a, b = self.a, self.b
        registered = register(self.sw, b"801", a.port, a.sock, extra=b"User-Agent: phone/1.0\r\n")
        self.talk()
        a.send(a.request(b"REFER", b"rel1", b"802", 2, extra=own + b"Refer-To: <sip:899@127.0.0.1>\r\n"))
        # 899 is nobody's: the REFER is taken, and the NOTIFY after it says it failed.
        notify, accepted = sorted((a.recv(), a.recv()), key=first_line)
        self.assertTrue(first_line(notify).startswith(b"NOTIFY "), notify)
        a.reply(notify, b"200 OK")
        a.send(a.request(b"BYE", b"rel1", b"802", 3, extra=own))
        ended = a.recv()
        b.reply(b.recv(), b"200 OK")
        rows = [
            # (request, its answer, the answer's status)
            (b"REGISTER", registered, b"200 OK"),
            (b"REFER", accepted, b"202 Accepted"),
            (b"BYE", ended, b"200 OK"),
        ]
        for method, answer, status in rows:
            with self.subTest(method):
                self.assertEqual(first_line(answer), b"SIP/2.0 " + status, answer)
                self.assertEqual(header(answer, b"User-Agent"), b"", answer)
                self.assertNotIn(b"Contact: <sip:801@127.0.0.1:%d>\r\n" % a.port, answer)

    def test_media_changes_both_ways(self):
        invite = self.talk()
        a, b = self.a, self.b
        sport = b"%d" % self.sw.port
        a.send(a.request(b"INVITE", b"rel1", b"802", 2, b"v=0\r\nc=IN IP4 127.0.0.9\r\nm=audio 4100 RTP/AVP 0\r\n"))
        ok = a.recv()
        self.assertRegex(ok, pattern(b"SIP/2.0 200 OK\r\n" + a.via(b"z9hG4bKINVITE2") + b"\r\n"
                                     b"From: <sip:801@127.0.0.1>;tag=p\r\nTo: <sip:802@127.0.0.1>;tag=" + NUMBER +
                                     b"\r\nCall-ID: rel1\r\nCSeq: 2 INVITE\r\nContact: <sip:802@127.0.0.1:" + sport +
                                     b">\r\n{{.*}}c=IN IP4 127.0.0.2\r\nt=0 0\r\nm=audio 5000 RTP/AVP 0\r\n{{.*}}"))
        reinvite = b.recv()
        # 802's session, the next version of what it was told.
        body = (b"v=0\r\no=KelvanorVtn3000 %d 2 IN IP4 127.0.0.9\r\ns=1\r\nc=IN IP4 127.0.0.9\r\n" % origin(invite)[0] +
                b"t=0 0\r\nm=audio 4100 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n")
        self.assertRegex(reinvite, pattern(b"INVITE sip:802@127.0.0.1:%d SIP/2.0\r\nMax-Forwards: 70\r\n" % b.port +
                                           b"Via: SIP/2.0/UDP 127.0.0.1:" + sport + b";branch=z9hG4bK" + NUMBER +
                                           b"\r\n" + header(invite, b"From") + b"\r\n" + header(invite, b"To") +
                                           b";tag=q\r\n" + header(invite, b"Call-ID") + b"\r\nCSeq: 2 INVITE\r\n" +
                                           header(invite, b"Contact") + b"\r\n" + sdp_of(body)))
        b.reply(reinvite, b"200 OK", b"v=0\r\nc=IN IP4 127.0.0.2\r\nm=audio 5000 RTP/AVP 0\r\n")
        self.assertEqual(first_line(b.recv()), b"ACK sip:802@127.0.0.1:%d SIP/2.0" % b.port)
        a.send(a.request(b"ACK", b"rel1", b"802", 2))

        # The called party changes its media: the caller is told.
        b.send(b"INVITE sip:801@127.0.0.1 SIP/2.0\r\n" + b.via() + b"\r\nFrom: " + header(invite, b"To")[4:] +
               b";tag=q\r\nTo: " + header(invite, b"From")[6:] + b"\r\n" + header(invite, b"Call-ID") +
               b"\r\nCSeq: 5 INVITE\r\n" + sdp_of(b"v=0\r\nc=IN IP4 127.0.0.8\r\nm=audio 5200 RTP/AVP 8 0\r\n"))
        ok = b.recv()
        self.assertEqual(header(ok, b"From"), b"From: " + header(invite, b"To")[4:] + b";tag=q")
        self.assertEqual(header(ok, b"To"), b"To: " + header(invite, b"From")[6:])
        reinvite = a.recv()
        self.assertRegex(reinvite, pattern(b"INVITE sip:801@127.0.0.1:" + sport + b" SIP/2.0\r\n{{.*}}"
                                           b"From: <sip:802@127.0.0.1>;tag=" + NUMBER + b"\r\n"
                                           b"To: <sip:801@127.0.0.1>;tag=p\r\nCall-ID: rel1\r\nCSeq: 1 INVITE\r\n"
                                           b"Contact: 802 <sip:802@127.0.0.1:" + sport + b">\r\n{{.*}}"
                                           b"c=IN IP4 127.0.0.8\r\nt=0 0\r\nm=audio 5200 RTP/AVP 8 0\r\n{{.*}}"))

    def test_a_refused_media_change_keeps_the_call(self):
        self.talk()
        a, b = self.a, self.b
        a.send(a.request(b"INVITE", b"rel1", b"802", 2, b"v=0\r\nc=IN IP4 127.0.0.9\r\nm=audio 4100 RTP/AVP 0\r\n"))
        ok = a.recv()
        a.send(a.request(b"ACK", b"rel1", b"802", 2))
        reinvite = b.recv()
        b.reply(reinvite, b"488 Not Acceptable Here")
        ack = b.recv()
        self.assertEqual(first_line(ack), b"ACK sip:802@127.0.0.1:%d SIP/2.0" % b.port)
        self.assertEqual(header(ack, b"CSeq"), b"CSeq: 2 ACK")
        self.assertTrue(a.silent_but(1.0, ok), "the caller keeps its call")
        a.send(a.request(b"BYE", b"rel1", b"802", 3))
        self.assertEqual(first_line(a.recv()), b"SIP/2.0 200 OK")
        self.assertEqual(first_line(b.recv()), b"BYE sip:802@127.0.0.1:%d SIP/2.0" % b.port)

    def test_an_answer_crossing_the_cancel_is_ended_with_a_bye(self):
        a, b = self.a, self.b
        sport = b"%d" % self.sw.port
        a.send(a.request(b"INVITE", b"x1", b"802", 1, b"v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 8\r\n"))
        a.recv()
        invite = b.recv()
        b.reply(invite, b"180 Ringing")
        a.recv()
        a.send(a.request(b"CANCEL", b"x1", b"802", 1))
        cancelled, terminated = a.recv(), a.recv()
        self.assertEqual([first_line(cancelled), first_line(terminated)],
                         [b"SIP/2.0 200 OK", b"SIP/2.0 487 RequestTerminated"])
        a.send(ack_of(a.request(b"INVITE", b"x1", b"802", 1), terminated))
        cancel = b.recv()
        self.assertEqual(first_line(cancel), b"CANCEL sip:802@127.0.0.1:%d SIP/2.0" % b.port)
        # The called party had answered before the CANCEL reached it.
        b.reply(invite, b"200 OK", b"v=0\r\nc=IN IP4 127.0.0.2\r\nm=audio 5000 RTP/AVP 0\r\n")
        ack, bye = b.recv(), b.recv()
        self.assertEqual(first_line(ack), b"ACK sip:802@127.0.0.1:%d SIP/2.0" % b.port)
        self.assertEqual(header(ack, b"To"), header(invite, b"To") + b";tag=q")
        self.assertRegex(bye, pattern(b"BYE sip:802@127.0.0.1:%d SIP/2.0\r\nMax-Forwards: 70\r\nVia: {{[^\r]+}}\r\n" % b.port +
                                      header(invite, b"From") + b"\r\n" + header(invite, b"To") + b";tag=q\r\n" +
                                      header(invite, b"Call-ID") + b"\r\nCSeq: 2 BYE\r\n" + TAIL))
        b.reply(cancel, b"200 OK")
        b.reply(bye, b"200 OK")
        self.assertTrue(a.silent(0.5) and b.silent(0.1))

    def test_sigterm_ends_every_call_in_leg_order(self):
        # Both numbers on one phone, so the order in which the parties are told shows.
        self.b.close()
        self.b = self.a
        self.assertEqual(first_line(register(self.sw, b"802", self.a.port, self.a.sock)), b"SIP/2.0 200 OK")
        self.talk_on_one_phone()
        rc, _ = self.sw.prog.stop(signal.SIGTERM)
        self.assertEqual(rc, 0)
        first, second = self.a.recv(), self.a.recv()
        self.assertEqual(first_line(first), b"BYE sip:801@127.0.0.1:%d SIP/2.0" % self.sw.port)   # leg 0
        self.assertEqual(first_line(second), b"BYE sip:802@127.0.0.1:%d SIP/2.0" % self.a.port)  # leg 1

    def talk_on_one_phone(self):
        a = self.a
        a.send(a.request(b"INVITE", b"one", b"802", 1, b"v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 8\r\n"))
        self.assertEqual(first_line(a.recv()), b"SIP/2.0 100 Trying")
        invite = a.recv()
        self.assertEqual(first_line(invite), b"INVITE sip:802@127.0.0.1:%d SIP/2.0" % a.port)
        a.reply(invite, b"200 OK", b"v=0\r\nc=IN IP4 127.0.0.2\r\nm=audio 5000 RTP/AVP 0\r\n")
        got = sorted(a.recv() for _ in range(2))
        self.assertEqual([first_line(m) for m in got], [b"ACK sip:802@127.0.0.1:%d SIP/2.0" % a.port, b"SIP/2.0 200 OK"])
        a.send(a.request(b"ACK", b"one", b"802", 1))
        self.assertTrue(a.silent_but(0.5, got[1]))


class MediaTheBoardCannotCarry(TwoPhones):
    """The board carries plain RTP (RTP/AVP) with G.711 only. An offer without such audio is
    refused with 488 and a Warning that says why (RFC 3264 6, RFC 3261 20.43), before anyone is
    called; a media change of that kind is refused and the call stays as it was; a callee's
    answer that refuses every stream leaves no call standing without media. Both phones resend
    as RFC 3261 phones do."""
    phone = ResendingPhone
    HEAD = b"v=0\r\no=- 3 3 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    SRTP = (b"m=audio %d RTP/SAVP 8 0 101\r\na=rtpmap:101 telephone-event/8000\r\n"
            b"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n")
    # Offers the board cannot carry, with the Warning code and the start of its text.
    REFUSED = (
        ("SRTP only, as Jami's default account offers", SRTP % 4000, 302, b"Incompatible transport protocol RTP/SAVP\""),
        ("DTLS-SRTP", b"m=audio 4000 UDP/TLS/RTP/SAVPF 8\r\na=fingerprint:sha-256 AB:CD\r\n", 302,
         b"Incompatible transport protocol UDP/TLS/RTP/SAVPF\""),
        ("no G.711 payload", b"m=audio 4000 RTP/AVP 9 101\r\n", 305, b"Incompatible media format"),
        ("its audio refused", b"m=audio 0 RTP/AVP 8\r\n", 304, b"Media type not available"),
        ("no audio", b"m=video 4000 RTP/AVP 96\r\n", 304, b"Media type not available"),
    )

    def plain(self, port, extra=b""):
        return self.HEAD + b"m=audio %d RTP/AVP 8 0\r\n" % port + extra

    def assert_refused(self, answer, code, text):
        self.assertIsNotNone(answer)
        self.assertTrue(first_line(answer).startswith(b"SIP/2.0 488 "), answer)
        warning = re.fullmatch(rb'Warning: (\d{3}) [^ "]+ "([^"]*")', header(answer, b"Warning"))
        self.assertIsNotNone(warning, answer)
        self.assertEqual(int(warning.group(1)), code, answer)
        self.assertTrue(warning.group(2).startswith(text), answer)

    def talk(self, callid, offer=None, relayed=b"m=audio 4100 RTP/AVP ", answer=b"", before=b""):
        """801 calls 802 (with offer, plain RTP by default), which answers with plain RTP between
        the media lines of before and those of answer; 802's INVITE, which carries relayed, and
        801's 200."""
        a, b = self.a, self.b
        a.start(a.request(b"INVITE", callid, b"802", 1, self.plain(4100) if offer is None else self.HEAD + offer))
        invite = b.take(b"INVITE", new_call=True, timeout=10)
        self.assertIsNotNone(invite, b.inbox)
        self.assertIn(relayed, invite)
        b.respond(invite, b"200 OK", self.HEAD + before + self.plain(5000, answer)[len(self.HEAD):])
        ok = a.final(callid)
        self.assertIn(b"m=audio 5000 RTP/AVP ", ok)
        self.assertIsNotNone(b.take(b"ACK", header(invite, b"Call-ID")[9:]), b.inbox)
        return invite, ok

    def hang_up(self, callid, ok, cseq):
        a, b = self.a, self.b
        a.start(a.request(b"BYE", callid, b"802", cseq, to_tag=tag_of(header(ok, b"To"))))
        bye = b.take(b"BYE", timeout=10, fresh=True)
        self.assertIsNotNone(bye, b.inbox)
        b.respond(bye, b"200 OK")
        self.assertTrue(first_line(a.final(callid, b"BYE")).startswith(b"SIP/2.0 200"))

    def test_offers_the_board_cannot_carry_are_refused_and_call_no_one(self):
        for n, (name, media, code, text) in enumerate(self.REFUSED):
            with self.subTest(name):
                callid = b"nc%d" % n
                self.a.start(self.a.request(b"INVITE", callid, b"802", 1, self.HEAD + media))
                self.assert_refused(self.a.final(callid), code, text)
        # 802 was called by none of them (the first INVITE it gets is the plain call's), and 801
        # is free to call.
        _, ok = self.talk(b"plain")
        self.hang_up(b"plain", ok, 2)

    def test_offers_with_plain_rtp_audio_reach_the_callee(self):
        # (form of offer, its media lines, what 802 is offered): plain RTP whatever its feedback
        # profile or payload numbering, and wherever it stands among streams the board cannot carry.
        rows = (
            ("feedback profile, as phones with AVPF on offer",
             b"m=audio 4100 RTP/AVPF 8 0 101\r\na=rtpmap:101 telephone-event/8000\r\na=rtcp-fb:* trr-int 1000\r\n",
             b"m=audio 4100 RTP/AVP 8 0 101\r\n"),
            ("PCMA on a dynamic payload number", b"m=audio 4100 RTP/AVP 98\r\na=rtpmap:98 PCMA/8000\r\n",
             b"m=audio 4100 RTP/AVP 8\r\n"),
            ("SRTP offered after plain RTP", b"m=audio 4100 RTP/AVP 0\r\n" + self.SRTP % 4200,
             b"m=audio 4100 RTP/AVP 0\r\n"),
            ("SRTP offered before plain RTP", self.SRTP % 4200 + b"m=audio 4100 RTP/AVP 8\r\n",
             b"m=audio 4100 RTP/AVP 8\r\n"),
        )
        for n, (name, offer, relayed) in enumerate(rows):
            with self.subTest(name):
                callid = b"pass%d" % n
                _, ok = self.talk(callid, offer, relayed)
                self.hang_up(callid, ok, 2)

    def test_the_answer_to_a_caller_has_a_media_line_for_each_offered_stream_in_its_order(self):
        # An answer has the offer's m= lines, in its order (RFC 3264 6): the audio taken on 802's
        # media, the video 802 answered, every other stream refused with port 0 and the offer's
        # words. (form of offer, its media lines, 802's media lines after its audio (or a pair:
        # those before it and after it), 801's answer: each m= line, or its start for the audio
        # taken)
        audio = b"m=audio 5000 RTP/AVP "
        video = b"m=video 5400 RTP/AVP 96\r\n"
        rows = (
            ("best-effort SRTP by two audio lines", self.SRTP % 4200 + b"m=audio 4100 RTP/AVP 8 0\r\n", b"",
             (b"m=audio 0 RTP/SAVP 8 0 101", audio)),
            ("audio and BFCP", b"m=audio 4100 RTP/AVP 8\r\nm=application 4300 UDP/BFCP *\r\na=floorctrl:c-only\r\n",
             b"", (audio, b"m=application 0 UDP/BFCP *")),
            ("audio and two videos",
             b"m=audio 4100 RTP/AVP 8\r\nm=video 4400 RTP/AVP 96\r\nm=video 4500 RTP/AVP 97 98\r\n", video,
             (audio, b"m=video 5400 RTP/AVP 96", b"m=video 0 RTP/AVP 97 98")),
            ("video before audio", b"m=video 4400 RTP/AVP 96 97\r\nm=audio 4100 RTP/AVP 0 8\r\n", (video, b""),
             (b"m=video 5400 RTP/AVP 96", audio)),
            ("video the callee does not answer", b"m=audio 4100 RTP/AVP 8\r\nm=video 4400 RTP/AVP 96\r\n", b"",
             (audio, b"m=video 0 RTP/AVP 96")),
            ("audio and real-time text", b"m=audio 4100 RTP/AVP 0\r\nm=text 4600 RTP/AVP 98 100\r\n", b"",
             (audio, b"m=text 0 RTP/AVP 98 100")),
        )

        def assert_lines(message, want):
            self.assertIsNotNone(message)
            got = re.findall(rb"^m=[^\r\n]*", message.split(b"\r\n\r\n", 1)[1], re.M)
            self.assertEqual(len(got), len(want), message)
            for line, expected in zip(got, want):
                self.assertTrue(line == expected or expected == audio and line.startswith(audio), message)
            self.assertIn(b"\r\nc=IN IP4 127.0.0.1\r\n", message)

        for n, (name, offer, answer, want) in enumerate(rows):
            with self.subTest(name):
                callid = b"ml%d" % n
                before, after = answer if isinstance(answer, tuple) else (b"", answer)
                _, ok = self.talk(callid, offer, answer=after, before=before)
                assert_lines(ok, want)
                # The same offer again in a re-INVITE gets the same answer.
                self.a.start(self.a.request(b"INVITE", callid, b"802", 2, self.HEAD + offer,
                                            to_tag=tag_of(header(ok, b"To"))))
                assert_lines(self.a.final(callid), want)
                self.hang_up(callid, ok, 3)
        # Early media is answered the same way.
        a, b = self.a, self.b
        name, offer, _, want = rows[0]
        a.start(a.request(b"INVITE", b"early", b"802", 1, self.HEAD + offer))
        invite = b.take(b"INVITE", new_call=True, timeout=10)
        self.assertIsNotNone(invite, b.inbox)
        b.respond(invite, b"183 Session Progress", self.plain(5000))
        assert_lines(a.take(b"SIP/2.0 183", b"early", timeout=10), want)
        b.respond(invite, b"200 OK", self.plain(5000))
        ok = a.final(b"early")
        assert_lines(ok, want)
        self.assertIsNotNone(b.take(b"ACK", header(invite, b"Call-ID")[9:]), b.inbox)
        self.hang_up(b"early", ok, 2)

    def test_offers_of_many_streams_and_formats_reach_the_callee_and_are_answered_whole(self):
        # An offer is answered with one m= line per stream, in its order, however many streams
        # and formats it has (RFC 3264 6): the audio goes on, a stream the callee does not take
        # gets port 0. (form of offer, its media lines after the audio, the video line 802 is
        # offered, 802's media lines after its audio, the m= lines of 801's answer after its audio)
        formats = b" ".join(b"%d" % pt for pt in range(96, 121))
        rtpmaps = b"".join(b"a=rtpmap:%d H264/90000\r\n" % pt for pt in range(96, 121))
        texts = b"".join(b"m=text %d RTP/AVP 98\r\n" % (4600 + 2 * i) for i in range(9))
        rows = (
            ("video of 25 formats", b"m=video 40002 RTP/AVP " + formats + b"\r\n" + rtpmaps,
             b"m=video 40002 RTP/AVP " + formats + b"\r\n", b"m=video 5400 RTP/AVP 96\r\n",
             (b"m=video 5400 RTP/AVP 96",)),
            ("SAVPF video of 25 formats, as a WebRTC client behind a gateway offers",
             b"m=video 9 UDP/TLS/RTP/SAVPF " + formats + b"\r\na=rtcp-mux\r\na=setup:actpass\r\n" + rtpmaps,
             b"m=video 9 UDP/TLS/RTP/SAVPF " + formats + b"\r\n", b"m=video 0 UDP/TLS/RTP/SAVPF 96\r\n",
             (b"m=video 0 UDP/TLS/RTP/SAVPF " + formats,)),
            ("ten streams", texts, b"m=audio 4100 RTP/AVP ", b"",
             tuple(b"m=text 0 RTP/AVP 98" for _ in range(9))),
        )
        audio = b"m=audio 5000 RTP/AVP "
        for n, (name, more, relayed, answer, want) in enumerate(rows):
            with self.subTest(name):
                callid = b"many%d" % n
                offer = b"m=audio 4100 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n" + more
                _, ok = self.talk(callid, offer, relayed, answer)
                lines = re.findall(rb"^m=[^\r\n]*", ok.split(b"\r\n\r\n", 1)[1], re.M)
                self.assertTrue(lines[0].startswith(audio), ok)
                self.assertEqual(tuple(lines[1:]), want, ok)
                # The same offer again in a re-INVITE gets the same answer, and the call stays.
                self.a.start(self.a.request(b"INVITE", callid, b"802", 2, self.HEAD + offer,
                                            to_tag=tag_of(header(ok, b"To"))))
                again = self.a.final(callid)
                self.assertEqual(first_line(again), b"SIP/2.0 200 OK", again)
                self.assertEqual(re.findall(rb"^m=[^\r\n]*", again.split(b"\r\n\r\n", 1)[1], re.M), lines, again)
                self.hang_up(callid, ok, 3)

    def test_a_media_change_the_board_cannot_carry_is_refused_and_the_call_stays(self):
        a, b = self.a, self.b
        _, ok = self.talk(b"mc")
        to_tag = tag_of(header(ok, b"To"))
        a.start(a.request(b"INVITE", b"mc", b"802", 2, self.HEAD + self.SRTP % 4100, to_tag=to_tag))
        self.assert_refused(a.final(b"mc"), 302, b"Incompatible transport protocol RTP/SAVP\"")
        # The call is as it was: 801's hold is the first change 802 hears of, and BYE ends it.
        a.start(a.request(b"INVITE", b"mc", b"802", 3, self.plain(4100, b"a=sendonly\r\n"), to_tag=to_tag))
        relayed = b.take(b"INVITE", timeout=10, fresh=True)
        self.assertIsNotNone(relayed, b.inbox)
        self.assertIn(b"m=audio 4100 RTP/AVP ", relayed)
        self.assertIn(b"a=sendonly", relayed)
        b.respond(relayed, b"200 OK", self.plain(5000, b"a=recvonly\r\n"))
        self.assertEqual(first_line(a.final(b"mc")), b"SIP/2.0 200 OK")
        self.hang_up(b"mc", ok, 4)

    def audio_formats(self, message):
        """The payload numbers of the audio line of a message's description."""
        self.assertIsNotNone(message)
        line = re.search(rb"^m=audio [^\r\n]*", message.split(b"\r\n\r\n", 1)[1], re.M).group(0)
        return line.split(b" ")[3:]

    def talk_with(self, callid, offered, answered):
        """801 calls 802 offering the payload numbers offered; 802 answers answered."""
        a, b = self.a, self.b
        a.start(a.request(b"INVITE", callid, b"802", 1, self.HEAD + b"m=audio 4100 RTP/AVP %s\r\n" % offered))
        invite = b.take(b"INVITE", new_call=True, timeout=10)
        self.assertIsNotNone(invite, b.inbox)
        b.respond(invite, b"200 OK", self.HEAD + b"m=audio 5000 RTP/AVP %s\r\n" % answered)
        ok = a.final(callid)
        self.assertEqual(first_line(ok), b"SIP/2.0 200 OK", ok)
        self.assertIsNotNone(b.take(b"ACK", header(invite, b"Call-ID")[9:]), b.inbox)
        return invite, ok

    def test_a_re_offer_of_codecs_the_other_party_does_not_take_is_refused_and_the_call_stays(self):
        # 802 took PCMA only; 801 re-offers PCMU only. An answer may name only codecs of the
        # offer (RFC 3264 6.1), and 802 takes none of them: 488, and the session stays as it
        # was (RFC 3261 14.2), 802 asked nothing.
        a, b = self.a, self.b
        invite, ok = self.talk_with(b"narrow", b"8 0", b"8")
        self.assertEqual(self.audio_formats(ok), [b"8"])
        to_tag = tag_of(header(ok, b"To"))
        a.start(a.request(b"INVITE", b"narrow", b"802", 2, self.HEAD + b"m=audio 4100 RTP/AVP 0\r\n", to_tag=to_tag))
        self.assert_refused(a.final(b"narrow"), 305, b"Incompatible media format")
        self.assertTrue(b.none(b"INVITE", seconds=0.5, fresh=True), "802 hears nothing of a refused offer")
        # The call is as it was: 801's hold with both codecs is answered with PCMA, and reaches 802.
        a.start(a.request(b"INVITE", b"narrow", b"802", 3, self.plain(4100, b"a=sendonly\r\n"), to_tag=to_tag))
        answer = a.final(b"narrow")
        self.assertEqual(first_line(answer), b"SIP/2.0 200 OK", answer)
        self.assertEqual(self.audio_formats(answer), [b"8"])
        relayed = b.take(b"INVITE", header(invite, b"Call-ID")[9:], timeout=10, fresh=True)
        self.assertIsNotNone(relayed, b.inbox)
        self.assertIn(b"a=sendonly", relayed)
        b.respond(relayed, b"200 OK", self.HEAD + b"m=audio 5000 RTP/AVP 8\r\na=recvonly\r\n")
        self.hang_up(b"narrow", ok, 4)

    def test_a_re_offer_of_fewer_codecs_is_answered_with_them_and_reaches_the_other_party(self):
        # Both took PCMA and PCMU; 801 re-offers PCMU only. The answer names PCMU alone, and 802,
        # which may still send PCMA, is offered PCMU only.
        a, b = self.a, self.b
        invite, ok = self.talk_with(b"fewer", b"8 0", b"8 0")
        to_tag = tag_of(header(ok, b"To"))
        a.start(a.request(b"INVITE", b"fewer", b"802", 2, self.HEAD + b"m=audio 4100 RTP/AVP 0\r\n", to_tag=to_tag))
        answer = a.final(b"fewer")
        self.assertEqual(first_line(answer), b"SIP/2.0 200 OK", answer)
        self.assertEqual(self.audio_formats(answer), [b"0"])
        leg = header(invite, b"Call-ID")[9:]
        relayed = b.take(b"INVITE", leg, timeout=10, fresh=True)
        self.assertIsNotNone(relayed, "802 may still send PCMA to a phone that takes PCMU only")
        self.assertEqual(self.audio_formats(relayed), [b"0"])
        b.respond(relayed, b"200 OK", self.HEAD + b"m=audio 5000 RTP/AVP 0\r\n")
        self.assertIsNotNone(b.take(b"ACK", leg, cseq_number=cseq_of(relayed)[0]), b.inbox)
        self.assertTrue(a.none(b"INVITE", seconds=0.5, fresh=True), "802's answer tells 801 nothing new")
        # More codecs than before tell 802 nothing it must know: it sends what it did.
        a.start(a.request(b"INVITE", b"fewer", b"802", 3, self.plain(4100), to_tag=to_tag))
        self.assertEqual(first_line(a.final(b"fewer")), b"SIP/2.0 200 OK")
        self.assertTrue(b.none(b"INVITE", seconds=0.5, fresh=True), "nothing 802 must know of")
        self.hang_up(b"fewer", ok, 4)

    def test_an_answer_that_refuses_every_stream_leaves_no_call_standing(self):
        a, b = self.a, self.b
        answers = (("every stream refused with port 0", b"m=audio 0 RTP/AVP 8\r\n"),
                   ("SRTP answering plain RTP", self.SRTP % 5000))
        for n, (name, media) in enumerate(answers):
            with self.subTest(name):
                callid = b"ra%d" % n
                a.start(a.request(b"INVITE", callid, b"802", 1, self.plain(4100)))
                invite = b.take(b"INVITE", new_call=True, timeout=10)
                self.assertIsNotNone(invite, b.inbox)
                b.respond(invite, b"200 OK", self.HEAD + media)
                # The caller is refused rather than connected with no media.
                final = a.final(callid)
                self.assertIsNotNone(final, a.inbox)
                self.assertTrue(first_line(final).startswith(b"SIP/2.0 488 "), final)
                # The callee's answer is acknowledged and its call ended.
                leg = header(invite, b"Call-ID")[len(b"Call-ID: "):]
                self.assertIsNotNone(b.take(b"ACK", leg, timeout=10), b.inbox)
                bye = b.take(b"BYE", leg, timeout=10)
                self.assertIsNotNone(bye, b.inbox)
                b.respond(bye, b"200 OK")
        # Both are free: the next call between them works.
        _, ok = self.talk(b"after")
        self.hang_up(b"after", ok, 2)


class AnswerWithoutMedia(TwoPhones):
    """A 2xx to an offer carries the answer (RFC 3264 5, RFC 3261 13.3.1.4). A callee's 200
    without one connects the caller with the answer of the callee's 183, when it gave one;
    otherwise the callee is acknowledged and released with BYE, the caller refused, and every
    leg and call channel of the call comes back. Both phones resend as RFC 3261 phones do."""
    phone = ResendingPhone
    debug = 1
    HEAD = MediaTheBoardCannotCarry.HEAD
    plain = MediaTheBoardCannotCarry.plain
    talk = MediaTheBoardCannotCarry.talk
    hang_up = MediaTheBoardCannotCarry.hang_up

    def resets(self):
        """The legs and call channels freed so far, from the switch's log."""
        log = self.sw.board.read("tmp/log/softswitch.log")
        return len(re.findall(rb"sip chnno=\d+ reset", log)), len(re.findall(rb"CallCtrl_Chn_Reset chn=\d+", log))

    def test_a_200_without_an_answer_is_not_passed_on(self):
        a, b = self.a, self.b
        # (case, 802's 183 before its 200 without a body, or None)
        rows = (("no answer before", None), ("the answer of a 183", self.plain(5000)))
        for n, (name, early) in enumerate(rows):
            with self.subTest(name):
                legs, channels = self.resets()
                callid = b"na%d" % n
                a.start(a.request(b"INVITE", callid, b"802", 1, self.plain(4100)))
                invite = b.take(b"INVITE", new_call=True, timeout=10)
                self.assertIsNotNone(invite, b.inbox)
                leg = header(invite, b"Call-ID")[len(b"Call-ID: "):]
                if early is not None:
                    b.respond(invite, b"183 Session Progress", early)
                b.respond(invite, b"200 OK")
                final = a.final(callid)
                self.assertIsNotNone(final, a.inbox)
                # 802 is acknowledged whichever way the call goes.
                self.assertIsNotNone(b.take(b"ACK", leg, timeout=10), b.inbox)
                if early is not None:
                    self.assertEqual(first_line(final), b"SIP/2.0 200 OK")
                    self.assertIn(b"m=audio 5000 RTP/AVP ", final)
                    self.hang_up(callid, final, 2)
                else:
                    self.assertTrue(first_line(final).startswith(b"SIP/2.0 488 "), final)
                    self.assertNotIn(b"\r\n\r\nv=0", final)
                    bye = b.take(b"BYE", leg, timeout=10)
                    self.assertIsNotNone(bye, b.inbox)
                    b.respond(bye, b"200 OK")
                # Both legs and both call channels of the call came back.
                self.assertTrue(wait_for(lambda: self.resets() == (legs + 2, channels + 2), timeout=10),
                                (legs, channels, self.resets()))
        # Both parties are free: the next call between them works.
        _, ok = self.talk(b"after")
        self.hang_up(b"after", ok, 2)


def media_lines(message):
    """The m= lines of a message's description."""
    return re.findall(rb"^m=[^\r\n]*", message.split(b"\r\n\r\n", 1)[1], re.M)


class EveryStreamKept(TwoPhones):
    """Every description the switch sends a party keeps the m= lines of the last one it sent or
    got, in their order (RFC 3264 8): its re-INVITEs and the offer in its 200 to an offerless
    re-INVITE keep a video the session set up, with port 0 where it was refused, and the audio
    where it was. PJSIP phones (Jami) refuse an offer with fewer lines, and a hold would not
    reach them. 801 calls 802 with audio and video; 802 refuses the video or takes it; then each
    holds, and 801 asks for an offer. Both phones resend as RFC 3261 phones do."""
    phone = ResendingPhone
    HEAD = MediaTheBoardCannotCarry.HEAD
    in_dialog = Glare.in_dialog
    hang_up = MediaTheBoardCannotCarry.hang_up

    def sdp(self, port, video, direction=b""):
        return self.HEAD + b"m=audio %d RTP/AVP 8\r\n%s%s" % (port, direction, video)

    def assert_lines(self, message, audio, video):
        self.assertIsNotNone(message)
        lines = media_lines(message)
        self.assertEqual(len(lines), 2, message)
        self.assertTrue(lines[0].startswith(audio), message)
        self.assertEqual(lines[1], video, message)

    def test_the_switchs_offers_keep_every_stream_of_the_session_in_order(self):
        a, b = self.a, self.b
        offered = b"m=video 4400 RTP/AVP 96 97\r\n"
        rows = (
            # (case, 802's video in its answer and its hold, 801's in its answers and its hold, the
            #  video line 801 is sent, the one 802 is sent after its hold)
            ("802 refuses the video", b"m=video 0 RTP/AVP 96\r\n", b"m=video 0 RTP/AVP 96 97\r\n",
             b"m=video 0 RTP/AVP 96 97", b"m=video 0 RTP/AVP 96"),
            ("802 takes the video", b"m=video 5400 RTP/AVP 96\r\n", b"m=video 4400 RTP/AVP 96\r\n",
             b"m=video 5400 RTP/AVP 96", b"m=video 4400 RTP/AVP 96"),
        )
        for n, (name, b_video, a_video, to_a, to_b) in enumerate(rows):
            with self.subTest(name):
                callid = b"keep%d" % n
                a.start(a.request(b"INVITE", callid, b"802", 1, self.sdp(4000, offered)))
                invite = b.take(b"INVITE", new_call=True, timeout=10)
                self.assertIsNotNone(invite, b.inbox)
                leg = header(invite, b"Call-ID")[9:]
                self.assert_lines(invite, b"m=audio 4000 ", offered.strip())
                b.respond(invite, b"200 OK", self.sdp(5000, b_video))
                ok = a.final(callid)
                self.assert_lines(ok, b"m=audio 5000 ", to_a)
                self.assertIsNotNone(b.take(b"ACK", leg), b.inbox)
                to_tag = tag_of(header(ok, b"To"))

                # 802 holds: 801 is offered both streams, the audio sendonly.
                b.start(self.in_dialog(b, invite, 2, self.sdp(5000, b_video, b"a=sendonly\r\n")))
                self.assertEqual(first_line(b.final(leg)), b"SIP/2.0 200 OK")
                relayed = a.take(b"INVITE", callid, timeout=5)
                self.assert_lines(relayed, b"m=audio 5000 ", to_a)
                self.assertEqual(direction(relayed), b"sendonly", relayed)
                a.respond(relayed, b"200 OK", self.sdp(4000, a_video, b"a=recvonly\r\n"))
                self.assertIsNotNone(a.take(b"ACK", callid), a.inbox)

                # 801 holds: 802 is offered both streams.
                a.start(a.request(b"INVITE", callid, b"802", 2, self.sdp(4000, a_video, b"a=sendonly\r\n"),
                                  to_tag=to_tag))
                self.assert_lines(a.final(callid), b"m=audio 5000 ", to_a)
                relayed = b.take(b"INVITE", leg, timeout=5, fresh=True)
                self.assert_lines(relayed, b"m=audio 4000 ", to_b)
                self.assertEqual(direction(relayed), b"sendonly", relayed)
                b.respond(relayed, b"200 OK", self.sdp(5000, b_video, b"a=recvonly\r\n"))
                self.assertIsNotNone(b.take(b"ACK", leg, cseq_number=cseq_of(relayed)[0]), b.inbox)

                # 801 asks for an offer: the one in the 200 has both streams too.
                a.start(a.request(b"INVITE", callid, b"802", 3, to_tag=to_tag),
                        ack_body=self.sdp(4000, a_video, b"a=sendonly\r\n"))
                self.assert_lines(a.final(callid), b"m=audio 5000 ", to_a)
                self.hang_up(callid, ok, 4)

    def call_with_video(self, callid):
        """801 calls 802 with audio and video, and 802 takes both: 802's INVITE and 801's 200."""
        a, b = self.a, self.b
        video = b"m=video %d RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
        a.start(a.request(b"INVITE", callid, b"802", 1, self.sdp(4000, video % 4400)))
        invite = b.take(b"INVITE", new_call=True, timeout=10)
        self.assertIsNotNone(invite, b.inbox)
        b.respond(invite, b"200 OK", self.sdp(5000, video % 5400))
        ok = a.final(callid)
        self.assertEqual(first_line(ok), b"SIP/2.0 200 OK", ok)
        self.assertIsNotNone(b.take(b"ACK", header(invite, b"Call-ID")[9:]), b.inbox)
        return invite, ok

    def test_every_stream_of_an_answer_takes_the_direction_that_answers_its_offer(self):
        # RFC 3264 6.1: a stream offered sendonly is answered recvonly, recvonly sendonly,
        # inactive inactive; the video as the audio, whether the offer gives the direction for
        # each stream or for the session.
        a, b = self.a, self.b
        session = lambda d: self.HEAD + b"a=%s\r\nm=audio 4000 RTP/AVP 8\r\nm=video 4400 RTP/AVP 96\r\n" % d
        each = lambda d: (self.HEAD + b"m=audio 4000 RTP/AVP 8\r\na=%s\r\nm=video 4400 RTP/AVP 96\r\n"
                          b"a=rtpmap:96 H264/90000\r\na=%s\r\n" % (d, d))
        rows = ((b"sendonly", b"recvonly"), (b"inactive", b"inactive"), (b"recvonly", b"sendonly"))
        invite, ok = self.call_with_video(b"dirs")
        leg = header(invite, b"Call-ID")[9:]
        to_tag = tag_of(header(ok, b"To"))
        cseq = 2
        for offered, answered in rows:
            for form, offer in (("session", session(offered)), ("each stream", each(offered))):
                with self.subTest(offered=offered, form=form):
                    a.start(a.request(b"INVITE", b"dirs", b"802", cseq, offer, to_tag=to_tag))
                    answer = a.final(b"dirs")
                    self.assertEqual(first_line(answer), b"SIP/2.0 200 OK", answer)
                    self.assertEqual(stream_directions(answer), [answered, answered], answer)
                    relayed = b.take(b"INVITE", leg, timeout=5, fresh=True)
                    if relayed is not None:
                        b.respond(relayed, b"200 OK", self.sdp(5000, b"m=video 5400 RTP/AVP 96\r\n",
                                                               b"a=%s\r\n" % answered))
                        self.assertIsNotNone(b.take(b"ACK", leg, cseq_number=cseq_of(relayed)[0]), b.inbox)
                    cseq += 1
        self.hang_up(b"dirs", ok, cseq)

    def test_a_session_level_hold_reaches_the_other_party_on_every_stream(self):
        # 801 holds with one a=sendonly for the session: 802 is offered both its streams
        # sendonly, the video too, which would otherwise go on being sent to 801.
        a, b = self.a, self.b
        invite, ok = self.call_with_video(b"sesshold")
        leg = header(invite, b"Call-ID")[9:]
        held = self.HEAD + b"a=sendonly\r\nm=audio 4000 RTP/AVP 8\r\nm=video 4400 RTP/AVP 96\r\n"
        a.start(a.request(b"INVITE", b"sesshold", b"802", 2, held, to_tag=tag_of(header(ok, b"To"))))
        self.assertEqual(first_line(a.final(b"sesshold")), b"SIP/2.0 200 OK")
        relayed = b.take(b"INVITE", leg, timeout=5, fresh=True)
        self.assertIsNotNone(relayed, b.inbox)
        self.assertEqual(stream_directions(relayed), [b"sendonly", b"sendonly"], relayed)
        b.respond(relayed, b"200 OK", self.HEAD + b"a=recvonly\r\nm=audio 5000 RTP/AVP 8\r\nm=video 5400 RTP/AVP 96\r\n")
        self.assertIsNotNone(b.take(b"ACK", leg, cseq_number=cseq_of(relayed)[0]), b.inbox)
        self.hang_up(b"sesshold", ok, 3)

    def test_a_stream_goes_on_with_its_address_and_the_lines_of_its_formats(self):
        # 801's video has an address of its own and two dynamic formats: 802 is offered it with
        # its c= line and the rtpmap and fmtp of each format; 802 takes one, and 801's answer has
        # that format with its lines, at 802's video address, and no line of the other.
        a, b = self.a, self.b
        offer = (self.HEAD + b"m=audio 4000 RTP/AVP 8\r\nm=video 4400 RTP/AVP 96 97\r\nc=IN IP4 127.0.0.7\r\n"
                 b"a=rtpmap:96 H264/90000\r\na=fmtp:96 profile-level-id=42e01f\r\na=rtpmap:97 VP8/90000\r\n")
        answer = (self.HEAD + b"m=audio 5000 RTP/AVP 8\r\nm=video 5400 RTP/AVP 97\r\nc=IN IP4 127.0.0.8\r\n"
                  b"a=rtpmap:97 VP8/90000\r\n")
        a.start(a.request(b"INVITE", b"vlines", b"802", 1, offer))
        invite = b.take(b"INVITE", new_call=True, timeout=10)
        self.assertIsNotNone(invite, b.inbox)
        self.assertIn(b"\r\nm=video 4400 RTP/AVP 96 97\r\nc=IN IP4 127.0.0.7\r\na=rtpmap:96 H264/90000\r\n"
                      b"a=fmtp:96 profile-level-id=42e01f\r\na=rtpmap:97 VP8/90000\r\n", invite)
        b.respond(invite, b"200 OK", answer)
        ok = a.final(b"vlines")
        self.assertEqual(first_line(ok), b"SIP/2.0 200 OK", ok)
        self.assertIsNotNone(b.take(b"ACK", header(invite, b"Call-ID")[9:]), b.inbox)
        video = ok.split(b"\r\nm=video ", 1)[1]
        self.assertEqual(video, b"5400 RTP/AVP 97\r\nc=IN IP4 127.0.0.8\r\na=rtpmap:97 VP8/90000\r\n", ok)
        # 801's re-INVITE with the video's lines is answered with them, as in the call's 200.
        a.start(a.request(b"INVITE", b"vlines", b"802", 2, offer, to_tag=tag_of(header(ok, b"To"))))
        again = a.final(b"vlines")
        self.assertEqual(again.split(b"\r\nm=video ", 1)[1], video, again)
        self.hang_up(b"vlines", ok, 3)


def stream_directions(message):
    """The direction of each stream of a message's description, in order: its own a= direction
    line, else the session's, else sendrecv."""
    dirs = (b"a=sendrecv", b"a=sendonly", b"a=recvonly", b"a=inactive")
    session, streams = b"sendrecv", []
    for line in message.split(b"\r\n\r\n", 1)[1].split(b"\r\n"):
        if line.startswith(b"m="):
            streams.append(None)
        elif line in dirs:
            if streams:
                streams[-1] = line[2:]
            else:
                session = line[2:]
    return [d or session for d in streams]


def direction(message):
    """The direction of a message's description: its a= direction line, sendrecv without one."""
    m = re.search(rb"\r\na=(sendrecv|sendonly|recvonly|inactive)\r\n", message)
    return m.group(1) if m else b"sendrecv"


class AnswersThatMove(TwoPhones):
    """An answer may move its party's media as an offer may (RFC 3264 8.3.1): 801 holds, and 802
    answers the hold the switch passes on with its audio at another address and port. 801, whose
    re-INVITE the switch answered at once with 802's old address, is offered the new one, in the
    direction 802 answered; 801's answer to that moves nothing, and nothing more goes out. Both
    phones resend as RFC 3261 phones do."""
    phone = ResendingPhone
    sdp = Glare.sdp
    talk = Glare.talk
    hang_up = MediaTheBoardCannotCarry.hang_up

    def held(self, callid):
        """801 calls 802 and holds it: 802's INVITE, 801's 200, 802's leg and the hold 802 got."""
        a, b = self.a, self.b
        invite, ok = self.talk(callid)
        leg = header(invite, b"Call-ID")[9:]
        a.start(a.request(b"INVITE", callid, b"802", 2, self.sdp(4000, b"a=sendonly\r\n"),
                          to_tag=tag_of(header(ok, b"To"))))
        self.assertEqual(first_line(a.final(callid)), b"SIP/2.0 200 OK")
        relayed = b.take(b"INVITE", leg, timeout=5, fresh=True)
        self.assertIsNotNone(relayed, b.inbox)
        return invite, ok, leg, relayed

    def test_an_answer_that_moves_the_media_reaches_the_other_party(self):
        a, b = self.a, self.b
        callid = b"answer-moves"
        invite, ok, leg, relayed = self.held(callid)
        b.respond(relayed, b"200 OK", b"v=0\r\no=- 5 6 IN IP4 127.0.0.3\r\ns=-\r\nc=IN IP4 127.0.0.3\r\nt=0 0\r\n"
                  b"m=audio 5050 RTP/AVP 8\r\na=recvonly\r\n")
        told = a.take(b"INVITE", callid, timeout=5, fresh=True)
        self.assertIsNotNone(told, a.inbox)
        self.assertIn(b"\r\nc=IN IP4 127.0.0.3\r\n", told)
        self.assertEqual(media_lines(told)[0], b"m=audio 5050 RTP/AVP 8")
        self.assertEqual(direction(told), b"recvonly")
        a.respond(told, b"200 OK", self.sdp(4000, b"a=sendonly\r\n"))
        self.assertIsNotNone(a.take(b"ACK", callid, cseq_number=cseq_of(told)[0]), a.inbox)
        self.assertTrue(b.none(b"INVITE", leg, seconds=1.0), "801's answer moved nothing")
        self.hang_up(callid, ok, 3)


class HoldsKeptInAnswers(AnswersThatMove):
    """801 holds 802. While the hold stands, 802's own offers are answered for 801 with what 801
    still does: it sends and takes nothing (RFC 3264 6.1: the answer's direction agrees with the
    offer's and the answerer's). 802 moving its media is answered sendonly, 802 holding too
    inactive; once 801 resumes, 802's offer is answered sendrecv again. Both phones resend as
    RFC 3261 phones do."""
    in_dialog = Glare.in_dialog
    test_an_answer_that_moves_the_media_reaches_the_other_party = None

    def answered(self, phone, told, answer_direction):
        """phone answers the switch's re-INVITE told in answer_direction, and gets its ACK."""
        phone.respond(told, b"200 OK", self.sdp(4000 if phone is self.a else 5000, answer_direction))
        self.assertIsNotNone(phone.take(b"ACK", header(told, b"Call-ID")[9:], cseq_number=cseq_of(told)[0]),
                             phone.inbox)
        return told

    def relayed_change(self, phone, leg, answer_direction):
        """The switch's re-INVITE that passes a change on to phone, answered in answer_direction."""
        told = phone.take(b"INVITE", leg, timeout=5, fresh=True)
        self.assertIsNotNone(told, phone.inbox)
        return self.answered(phone, told, answer_direction)

    def test_the_other_partys_hold_stands_in_the_answers_to_a_partys_offers(self):
        a, b = self.a, self.b
        callid = b"holds-kept"
        invite, ok, leg, held = self.held(callid)
        self.answered(b, held, b"a=recvonly\r\n")
        self.assertEqual(direction(held), b"sendonly")

        rows = [  # (802's offer: port, direction line; the answer's direction; passed on to 801 as)
            (5010, b"", b"sendonly", b"sendrecv"),
            (5010, b"a=sendonly\r\n", b"inactive", b"sendonly"),
            (5010, b"", b"sendonly", b"sendrecv"),
        ]
        cseq = 10
        for port, offered, answered, passed in rows:
            with self.subTest(offered=offered, port=port):
                request = self.in_dialog(b, invite, cseq, self.sdp(port, offered))
                b.start(request)
                answer = b.take(b"SIP/2.0 200", leg, cseq_number=cseq, timeout=5)
                self.assertIsNotNone(answer, b.inbox)
                self.assertEqual(direction(answer), answered, answer)
                told = self.relayed_change(a, callid, b"a=sendonly\r\n" if passed != b"sendonly" else b"a=inactive\r\n")
                self.assertEqual(direction(told), passed)
                cseq += 1

        # 801 resumes: 802 hears of it, and its next offer is answered sendrecv.
        a.start(a.request(b"INVITE", callid, b"802", 3, self.sdp(4000), to_tag=tag_of(header(ok, b"To"))))
        self.assertEqual(first_line(a.final(callid)), b"SIP/2.0 200 OK")
        self.assertEqual(direction(self.relayed_change(b, leg, b"")), b"sendrecv")
        b.start(self.in_dialog(b, invite, cseq, self.sdp(5020)))
        answer = b.take(b"SIP/2.0 200", leg, cseq_number=cseq, timeout=5)
        self.assertEqual(direction(answer), b"sendrecv", answer)
        self.relayed_change(a, callid, b"")
        self.hang_up(callid, ok, 4)


class OfferlessInvites(TwoPhones):
    """An INVITE without an offer gets the offer in its 2xx, and the ACK brings the answer (RFC
    3264 5, RFC 3261 13.2.2.4, 13.3.1.4). 801's offerless re-INVITE is answered with a fresh offer
    whose direction is what 802 is willing to do, and the answer in 801's ACK reaches 802 when it
    changes anything; offerless, 801's first INVITE reaches 802 without an offer, and 802's ACK
    waits for 801's answer and carries it. An answer the board cannot carry, or none, ends the
    call on both legs. Both phones resend as RFC 3261 phones do."""
    phone = ResendingPhone
    SRTP = MediaTheBoardCannotCarry.SRTP
    in_dialog = Glare.in_dialog
    hang_up = MediaTheBoardCannotCarry.hang_up

    def sdp(self, port, direction=b"", ip=b"127.0.0.1"):
        return b"v=0\r\no=- 5 5 IN IP4 %s\r\ns=-\r\nc=IN IP4 %s\r\nt=0 0\r\nm=audio %d RTP/AVP 8\r\n%s" % (
            ip, ip, port, direction)

    def re_invite(self, phone, request, body):
        """The other phone takes the switch's re-INVITE and answers it with body."""
        relayed = phone.take(b"INVITE", header(request, b"Call-ID")[9:], timeout=5, fresh=True)
        self.assertIsNotNone(relayed, phone.inbox)
        phone.respond(relayed, b"200 OK", body)
        ack = phone.take(b"ACK", header(relayed, b"Call-ID")[9:], cseq_number=cseq_of(relayed)[0], timeout=5)
        self.assertIsNotNone(ack, phone.inbox)
        return relayed

    def ended(self, callid, leg):
        """Both parties get a BYE, and answer it."""
        a, b = self.a, self.b
        bye = a.take(b"BYE", callid, timeout=5)
        self.assertIsNotNone(bye, a.inbox)
        a.respond(bye, b"200 OK")
        bye = b.take(b"BYE", leg, timeout=5)
        self.assertIsNotNone(bye, b.inbox)
        b.respond(bye, b"200 OK")

    def test_an_offerless_re_invite_gets_an_offer_and_its_ack_the_answer(self):
        a, b = self.a, self.b
        rows = (
            # (case, who holds first, 801's answer in its ACK, the direction 801 is offered, the
            #  direction 802 then hears of (None: 802 hears nothing), the call ends)
            ("resume after 801's hold", b"801", self.sdp(4000), b"sendrecv", b"sendrecv", False),
            ("refresh of a talking call", None, self.sdp(4000), b"sendrecv", None, False),
            ("802 holds", b"802", self.sdp(4000, b"a=recvonly\r\n"), b"sendonly", b"recvonly", False),
            ("an answer the board cannot carry", None, self.SRTP % 4000, b"sendrecv", None, True),
            ("an ACK without the answer", None, None, b"sendrecv", None, True),
        )
        for n, (name, holder, answer, offered, heard, ends) in enumerate(rows):
            with self.subTest(name):
                callid = b"olr%d" % n
                invite, ok = Glare.talk(self, callid)
                leg = header(invite, b"Call-ID")[9:]
                to_tag = tag_of(header(ok, b"To"))
                last = ok   # the last description 801 got
                if holder == b"801":
                    a.start(a.request(b"INVITE", callid, b"802", 2, self.sdp(4000, b"a=sendonly\r\n"), to_tag=to_tag))
                    last = a.final(callid)
                    self.re_invite(b, invite, self.sdp(5000, b"a=recvonly\r\n"))
                elif holder == b"802":
                    hold = self.in_dialog(b, invite, 2, self.sdp(5000, b"a=sendonly\r\n"))
                    b.start(hold)
                    self.assertIsNotNone(b.final(leg), b.inbox)
                    last = self.re_invite(a, ok, self.sdp(4000, b"a=recvonly\r\n"))

                request = a.request(b"INVITE", callid, b"802", 3, to_tag=to_tag)
                a.start(request, ack_body=answer)
                offer = a.final(callid)
                self.assertEqual(first_line(offer), b"SIP/2.0 200 OK", offer)
                self.assertIn(b"c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 5000 RTP/AVP 8\r\n", offer)
                self.assertEqual(direction(offer), offered, offer)
                # 801's session; a new version only when the description says something new.
                same = offer.split(b"\r\ns=", 1)[1] == last.split(b"\r\ns=", 1)[1]
                self.assertEqual(origin(offer), (origin(last)[0], origin(last)[1] + (0 if same else 1)))
                if ends:
                    self.ended(callid, leg)
                    continue
                # A copy of the re-INVITE gets the same 200 again.
                a.send(request)
                self.assertEqual(a.take(b"SIP/2.0 200", callid, timeout=5), offer)
                if heard is None:
                    self.assertTrue(b.none(b"INVITE", leg, seconds=0.5), "no change for 802")
                else:
                    held = b"a=sendonly\r\n" if holder == b"802" else b""
                    relayed = self.re_invite(b, invite, self.sdp(5000, held))
                    self.assertIn(b"c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 8\r\n", relayed)
                    self.assertEqual(direction(relayed), heard, relayed)
                self.hang_up(callid, ok, 4)

    def test_an_offerless_invite_is_answered_in_the_callees_ack(self):
        a, b = self.a, self.b
        rows = (
            # (case, 801's answer in its ACK (None: none), the answer reaches 802, a stream 802
            #  offers after its audio, which the answer in its ACK refuses)
            ("801 answers", self.sdp(4002, ip=b"127.0.0.9"), True, b""),
            ("802 also offers text", self.sdp(4002, ip=b"127.0.0.9"), True, b"m=text 5002 RTP/AVP 98\r\n"),
            ("an answer the board cannot carry", self.SRTP % 4002, False, b""),
            ("an ACK without the answer", None, False, b""),
        )
        for n, (name, answer, reaches, more) in enumerate(rows):
            with self.subTest(name):
                callid = b"oli%d" % n
                a.start(a.request(b"INVITE", callid, b"802", 1), ack_body=answer)
                invite = b.take(b"INVITE", new_call=True, timeout=5)
                self.assertIsNotNone(invite, b.inbox)
                self.assertTrue(invite.endswith(TAIL), invite)
                leg = header(invite, b"Call-ID")[9:]
                # 801 takes its time over the 200; meanwhile 802 sends its 200 again.
                a.hold(True)
                b.respond(invite, b"200 OK", self.sdp(5000) + more)
                b.respond(invite, b"200 OK", self.sdp(5000) + more)
                self.assertTrue(b.none(b"ACK", leg, seconds=0.5), "802's ACK waits for 801's answer")
                a.hold(False)
                ok = a.final(callid)
                self.assertEqual(first_line(ok), b"SIP/2.0 200 OK", ok)
                self.assertIn(b"c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 5000 RTP/AVP 8\r\n", ok)
                ack = b.take(b"", leg, timeout=5)   # the first the switch sends 802 after its INVITE
                self.assertIsNotNone(ack, b.inbox)
                self.assertEqual(cseq_of(ack), (1, b"ACK"), ack)
                if not reaches:
                    self.assertTrue(ack.endswith(TAIL), ack)
                    self.ended(callid, leg)
                    continue
                self.assertIn(b"c=IN IP4 127.0.0.9\r\nt=0 0\r\nm=audio 4002 RTP/AVP 8\r\n", ack)
                self.assertEqual(direction(ack), b"sendrecv", ack)
                self.assertTrue(ack.endswith(b"\r\n" + more.replace(b" 5002 ", b" 0 ")), ack)
                # A later copy of 802's 200 is acknowledged with the same answer.
                b.respond(invite, b"200 OK", self.sdp(5000) + more)
                self.assertEqual(b.take(b"ACK", leg, timeout=5), ack)
                self.hang_up(callid, ok, 2)


if __name__ == "__main__":
    main()
