"""Max-Forwards through the running switch, a back-to-back user agent (RFC 7332): the INVITE it
places for a caller carries one hop less than the caller's INVITE had, an INVITE with no hops
left is refused 483 and reaches no one, and a number that two such agents route to each other
ends in a refusal instead of going round for ever."""
import unittest

from call_parties import Phone, ResendingPhone, Switch, first_line, header, register
from harness import main
from test_calls import user_rows

SDP = b"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 8\r\n"


def hops(message):
    line = header(message, b"Max-Forwards")
    return int(line.split(b":", 1)[1]) if line else None


class Relay(ResendingPhone):
    """Another back-to-back agent that routes 802 back to the switch: registered as 802 and 803
    from one socket, it takes each INVITE for 802 as a call of its own and places it again, as
    803 calling 802, with one hop less (RFC 7332)."""

    def __init__(self, sw):
        Phone.__init__(self, sw, b"802")
        assert first_line(register(sw, b"803", self.port, self.sock)) == b"SIP/2.0 200 OK"
        self.number = b"803"   # what it places comes from 803
        self.keep()


class Hops(unittest.TestCase):
    def setUp(self):
        self.sw = Switch("db name = users.db\n", prepare=user_rows)
        self.caller = ResendingPhone(self.sw, b"801")
        self.addCleanup(self.caller.close)

    def tearDown(self):
        self.assertEqual(self.sw.close(), 0)

    def call(self, callid, max_forwards):
        extra = b"" if max_forwards is None else b"Max-Forwards: %d\r\n" % max_forwards
        self.caller.start(self.caller.request(b"INVITE", callid, b"802", 1, SDP, extra))

    def test_the_callee_gets_one_hop_less_and_none_at_zero(self):
        callee = ResendingPhone(self.sw, b"802")
        self.addCleanup(callee.close)
        # (Max-Forwards of the caller's INVITE, of the switch's INVITE to the callee; None: none
        # reaches it, the caller is refused 483.) None given leaves the switch's own 70; a value
        # past 255 counts as 70.
        for n, (given, placed) in enumerate([(0, None), (17, 16), (1, 0), (None, 70), (300, 69)]):
            with self.subTest(given=given):
                callid = b"hops-%d" % n
                self.call(callid, given)
                if placed is None:
                    final = self.caller.final(callid)
                    self.assertIsNotNone(final)
                    self.assertEqual(first_line(final), b"SIP/2.0 483 TooManyHops")
                    continue
                invite = callee.take(b"INVITE ", timeout=10, new_call=True)
                self.assertIsNotNone(invite)
                self.assertEqual(hops(invite), placed, invite)
                callee.respond(invite, b"486 Busy Here")
                final = self.caller.final(callid)
                self.assertIsNotNone(final)
                self.assertEqual(first_line(final)[:11], b"SIP/2.0 486")
        # Each INVITE the callee got was taken in turn: none came of the one with no hops left.
        self.assertIsNone(callee.take(b"INVITE ", timeout=0, fresh=True))

    def test_a_number_routed_back_and_forth_ends(self):
        relay = Relay(self.sw)
        self.addCleanup(relay.close)
        self.call(b"loop", 70)
        placed, invites = [], []
        while True:
            invite = relay.take(b"INVITE ", timeout=10, fresh=True)
            self.assertIsNotNone(invite, "the loop goes on until the switch refuses it: %r" % placed)
            invites.append(invite)
            n = hops(invite)
            placed.append(n)
            self.assertEqual(n, 69 - 2 * (len(placed) - 1), placed)
            relay.respond(invite, b"100 Trying")
            callid = b"again-%d" % len(placed)
            relay.start(relay.request(b"INVITE", callid, b"802", 1, SDP, b"Max-Forwards: %d\r\n" % (n - 1)))
            if n - 1 == 0:
                break
            self.assertIsNotNone(relay.take(b"SIP/2.0 100", callid), "the switch takes the relay's call")
        # The relay's INVITE with no hops left is refused, and the switch places no call for it.
        final = relay.final(callid)
        self.assertIsNotNone(final)
        self.assertEqual(first_line(final), b"SIP/2.0 483 TooManyHops")
        self.assertEqual(len(placed), 35)
        # The refusal goes back along the chain, and the caller hears the end.
        for invite in reversed(invites):
            relay.respond(invite, b"486 Busy Here")
        final = self.caller.final(b"loop", timeout=30)
        self.assertIsNotNone(final)
        self.assertTrue(first_line(final)[8:9] in b"456", final)
        self.assertIsNone(relay.take(b"INVITE ", timeout=0, fresh=True), "no call was placed after the refusal")


if __name__ == "__main__":
    main()
