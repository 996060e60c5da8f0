"""The switch reaches a host a route names by its name: the name is resolved by the system's
resolver (the script's hosts file, then its name server), never cut. A name that does not
resolve ends the call on both legs, and the party that can be reached is told; a name server
that is slow to answer holds only the requests that wait for that name, not the switch."""
from call_parties import ResendingPhone, SharedParties, first_line, header, tag_of
from harness import add_host, main
from name_server import NameServer
from test_switch_proxy import SDP_A, SDP_B, PhoneBehindProxy


class SwitchNames(SharedParties):
    parties = (("b", b"802"),)

    def phone_behind(self, route_host):
        a = PhoneBehindProxy(self.sw, route_host=route_host)
        self.addCleanup(a.close)
        self.assertEqual(first_line(a.register()), b"SIP/2.0 200 OK")
        return a

    def call_803(self, a, callid):
        """802 calls 803, who answers; the INVITE as it reached 803."""
        self.b.start(self.b.request(b"INVITE", callid, b"803", 1, SDP_B))
        to_a = a.take(b"INVITE", timeout=10)
        self.assertIsNotNone(to_a)
        a.respond(to_a, b"200 OK", SDP_A)
        return to_a

    def hang_up_802(self, callid, cseq, to_tag, a, a_callid):
        """802 hangs up: the switch's BYE reaches 803 at its proxy's route, and 803's answer
        ends 802's BYE."""
        self.b.start(self.b.request(b"BYE", callid, b"803", cseq, to_tag=to_tag))
        bye = a.take(b"BYE", a_callid, timeout=10)
        self.assertIsNotNone(bye)
        self.assertIn(bye, a.at_route)
        a.respond(bye, b"200 OK")
        self.assertEqual(first_line(self.b.final(callid, b"BYE")), b"SIP/2.0 200 OK")

    def acknowledged_then_hung_up(self, a, back, a_callid):
        """The switch's ACK of 803's answer reaches the proxy's route; 802, answered, hangs up."""
        ack = a.take(b"ACK", a_callid, timeout=10)
        self.assertIsNotNone(ack)
        self.assertIn(ack, a.at_route)
        ok = self.b.final(back)
        self.assertEqual(first_line(ok), b"SIP/2.0 200 OK")
        self.hang_up_802(back, 2, tag_of(header(ok, b"To")), a, a_callid)

    def test_requests_reach_a_proxy_named_by_host_name(self):
        add_host("edge-proxy.example.com", "127.0.0.1")
        a = self.phone_behind(b"edge-proxy.example.com")

        # 803 calls 802 through the proxy and 802 hangs up: the switch's BYE goes to the proxy.
        callid = b"named-out@10.1.1.9"
        a.start(a.request(b"INVITE", callid, b"802", 1, SDP_A))
        to_b = self.b.take(b"INVITE", timeout=10, new_call=True)
        self.assertIsNotNone(to_b)
        self.b.respond(to_b, b"200 OK", SDP_B)
        self.assertEqual(first_line(a.final(callid)), b"SIP/2.0 200 OK")
        self.hang_up_802(header(to_b, b"Call-ID")[9:], 1, tag_of(header(to_b, b"From")), a, callid)

        # 802 calls 803: the switch's ACK, and its BYE when 802 hangs up, go to the proxy.
        back = b"named-in@127.0.0.1"
        to_a = self.call_803(a, back)
        a_callid = header(to_a, b"Call-ID")[9:]
        self.acknowledged_then_hung_up(a, back, a_callid)

    def test_a_route_whose_name_does_not_resolve_ends_the_call(self):
        a = self.phone_behind(b"no-such-proxy.invalid")
        back = b"unresolved@127.0.0.1"
        to_a = self.call_803(a, back)
        # The switch cannot acknowledge 803's answer: 802, who can be reached, is told the call
        # is over, and the call is gone for 803 too.
        told = self.b.final(back)
        self.assertIsNotNone(told)
        if first_line(told).startswith(b"SIP/2.0 2"):
            self.assertIsNotNone(self.b.take(b"BYE", back, timeout=10))
        a_callid = header(to_a, b"Call-ID")[9:]
        a.start(a.request(b"BYE", a_callid, b"802", 1, to_tag=tag_of(header(to_a, b"From")), from_tag=b"q"))
        gone = a.final(a_callid, b"BYE")
        self.assertIsNotNone(gone)
        self.assertTrue(first_line(gone).startswith(b"SIP/2.0 481 "), gone)
        self.assertEqual(a.at_route, [])

    def test_a_slow_name_server_holds_no_other_call(self):
        ns = NameServer({"slow-proxy.example.com": "127.0.0.1"})
        self.addCleanup(ns.close)
        ns.hold("slow-proxy.example.com")
        a = self.phone_behind(b"slow-proxy.example.com")
        back = b"slow@127.0.0.1"
        to_a = self.call_803(a, back)
        a_callid = header(to_a, b"Call-ID")[9:]
        self.assertTrue(ns.wait_asked("slow-proxy.example.com"))

        # While the switch's ACK waits for the name, another call is set up and ended.
        c, d = ResendingPhone(self.sw, b"804"), ResendingPhone(self.sw, b"805")
        self.addCleanup(c.close)
        self.addCleanup(d.close)
        other = b"other@127.0.0.1"
        c.start(c.request(b"INVITE", other, b"805", 1, SDP_A))
        to_d = d.take(b"INVITE", timeout=10)
        self.assertIsNotNone(to_d)
        d.respond(to_d, b"200 OK", SDP_B)
        ok = c.final(other)
        self.assertEqual(first_line(ok), b"SIP/2.0 200 OK", ok)
        c.start(c.request(b"BYE", other, b"805", 2, to_tag=tag_of(header(ok, b"To"))))
        bye = d.take(b"BYE", header(to_d, b"Call-ID")[9:], timeout=10)
        self.assertIsNotNone(bye)
        d.respond(bye, b"200 OK")
        self.assertEqual(first_line(c.final(other, b"BYE")), b"SIP/2.0 200 OK")
        with a.cond:
            self.assertEqual(a.at_route, [])

        # The name's answer comes: the ACK goes, and the call ends as any other.
        ns.release("slow-proxy.example.com")
        self.acknowledged_then_hung_up(a, back, a_callid)


if __name__ == "__main__":
    main()
