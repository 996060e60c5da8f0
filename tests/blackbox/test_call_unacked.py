"""A call that ends while the caller's ACK of the switch's 200 is still on its way: the INVITE
has its final answer, so no failure follows the 200, and the switch's BYE waits for the ACK, or
for the 200's last copy when no ACK comes (RFC 3261 13.3.1.4, 15). The caller is a plain phone
that acknowledges only when the test says so; the callee resends as RFC 3261 phones do."""
import unittest

from call_parties import TAIL, Phone, ResendingPhone, Switch, first_line, header, tag_of
from harness import main

SDP = b"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio %d RTP/AVP 8\r\n"
PROMPT = 5.0    # what the switch sends at once comes well within this under load
LAST_COPY = 45.0   # the 200's copies end within 64 x T1 (32 s), and the BYE follows


class EndedBeforeTheAck(unittest.TestCase):
    """801 (a) calls 802 (b), which answers and at once hangs up."""

    def setUp(self):
        self.sw = Switch()
        self.addCleanup(lambda: self.assertEqual(self.sw.close(), 0))
        self.a = Phone(self.sw, b"801")
        self.addCleanup(self.a.close)
        self.b = ResendingPhone(self.sw, b"802")
        self.addCleanup(self.b.close)

    def from_switch(self, callid, timeout):
        """The next datagram of the call that reaches a, or None."""
        while True:
            m = self.a.recv(timeout)
            if m is None or header(m, b"Call-ID") == b"Call-ID: " + callid:
                return m

    def test_the_bye_waits_for_the_ack_or_the_last_copy_of_the_200(self):
        a, b = self.a, self.b
        for n, acks in enumerate((True, False)):
            with self.subTest("the ACK comes" if acks else "no ACK comes"):
                callid = b"unacked%d" % n
                a.send(a.request(b"INVITE", callid, b"802", 1, SDP % 4000))
                invite = b.take(b"INVITE ", timeout=PROMPT, new_call=True)
                self.assertIsNotNone(invite, b.inbox)
                b_callid = header(invite, b"Call-ID")[len(b"Call-ID: "):]
                b.respond(invite, b"200 OK", SDP % 5000)
                ok = self.from_switch(callid, PROMPT)
                while ok is not None and first_line(ok).startswith(b"SIP/2.0 1"):
                    ok = self.from_switch(callid, PROMPT)
                self.assertEqual(first_line(ok), b"SIP/2.0 200 OK", ok)
                self.assertIsNotNone(b.take(b"ACK ", b_callid, timeout=PROMPT), b.inbox)
                b.start(b.request(b"BYE", b_callid, b"801", 2, to_tag=tag_of(header(invite, b"From"))))
                self.assertEqual(first_line(b.final(b_callid, b"BYE", timeout=PROMPT)), b"SIP/2.0 200 OK")

                # Until the 200 comes again, a hears nothing else of its call: no failure to an
                # INVITE answered already, no BYE before its ACK.
                again = self.from_switch(callid, LAST_COPY)
                self.assertEqual(again, ok)
                if acks:
                    a.send(b"ACK sip:802@127.0.0.1 SIP/2.0\r\n" + a.via(b"z9hG4bKack%d" % n) +
                           b"\r\nFrom: <sip:801@127.0.0.1>;tag=p\r\n" + header(ok, b"To") +
                           b"\r\nCall-ID: " + callid + b"\r\nCSeq: 1 ACK\r\n" + TAIL)
                bye = self.from_switch(callid, PROMPT if acks else LAST_COPY)
                while bye is not None and not acks and bye == ok:
                    bye = self.from_switch(callid, LAST_COPY)
                self.assertIsNotNone(bye, "a is told")
                self.assertTrue(first_line(bye).startswith(b"BYE "), bye)
                a.reply(bye, b"200 OK")
                self.assertIsNone(self.from_switch(callid, 0.5), "the BYE is answered, nothing more comes")


if __name__ == "__main__":
    main()
