"""Media that moves in a call the packet forwarder carries (public-network mode): after the call
is set up a party's re-INVITE, or its answer to the switch's re-INVITE, names a new address or
port. The forwarder is asked again for that party under the call's relay id, so the other
party's voice reaches the new address, and the other party's description keeps naming the
forwarder. A hold written as c=IN IP4 0.0.0.0 (RFC 2543; RFC 3264 8.4) reaches the other party as
a direction, as a=sendonly does, since the forwarder's address stands where the held one would;
the resume reaches both."""
import re
import struct
import threading
import unittest

from call_parties import ResendingPhone, cseq_of, first_line, header, sdp_of, tag_of
from harness import main
from link_peers import TcpPeer
from test_links_relay import RelayedCalls, hangoff, relay_request


class Forwarder(TcpPeer):
    """The packet forwarder, which gives the switch a sign of life each second: ten silent
    seconds close the link, and a test on a loaded machine may run longer than that."""

    def __init__(self, port):
        super().__init__(port)
        self.stopped = threading.Event()
        self.beat = threading.Thread(target=self._beat, daemon=True)
        self.beat.start()

    def _beat(self):
        while not self.stopped.wait(1.0):
            try:
                self.sock.send(b"\0")   # no frame: the switch reads it and drops it
            except OSError:
                return

    def close(self):
        self.stopped.set()
        self.beat.join()
        super().close()


def sdp(ip, port, direction=b""):
    return b"v=0\r\no=- 5 5 IN IP4 %s\r\ns=-\r\nc=IN IP4 %s\r\nt=0 0\r\nm=audio %d RTP/AVP 8\r\n%s" % (
        ip, ip, port, direction)


def audio(message):
    """Where a description says to send the audio: its c= address and audio port."""
    ip = re.search(rb"\r\nc=IN IP4 ([^\r]+)\r\n", message)
    port = re.search(rb"\r\nm=audio (\d+) ", message)
    return (ip.group(1), int(port.group(1))) if ip and port else None


def direction(message):
    m = re.search(rb"\r\na=(sendrecv|sendonly|recvonly|inactive)\r\n", message)
    return m.group(1) if m else b"sendrecv"


def relay_port(frame):
    return struct.unpack(">H", frame[206:208])[0]


class MovingMedia(RelayedCalls, unittest.TestCase):
    """851 calls 852; both phones resend as RFC 3261 phones do."""
    phone = ResendingPhone
    forwarder = Forwarder

    def talk(self):
        a, b = self.a, self.b
        self.callid = b"moves"
        a.start(a.request(b"INVITE", self.callid, b"852", 1, sdp(b"127.0.0.1", 4000)))
        self.invite = b.take(b"INVITE", new_call=True, timeout=5)
        self.assertIsNotNone(self.invite, b.inbox)
        self.leg = header(self.invite, b"Call-ID")[9:]
        b.respond(self.invite, b"200 OK", sdp(b"127.0.0.2", 5000))
        self.ok = a.take(b"SIP/2.0 200", self.callid, timeout=5)
        self.assertIsNotNone(self.ok, a.inbox)
        self.assertIsNotNone(b.take(b"ACK", self.leg, timeout=5), b.inbox)
        callee, caller = self.fwd.read(240), self.fwd.read(240)
        self.relay_id = callee[6:206].rstrip(b"\0")
        self.assertEqual(callee, relay_request(0, 1, self.relay_id, relay_port(callee), 5000, b"127.0.0.2"))
        self.assertEqual(caller, relay_request(1, 1, self.relay_id, relay_port(caller), 4000, b"127.0.0.1"))
        self.seq = 2
        # Each party sends to the forwarder, at the port it is asked to receive that party's channel.
        self.relayed = {a: audio(self.ok), b: audio(self.invite)}
        self.assertEqual((self.relayed[a][1], self.relayed[b][1]), (relay_port(caller), relay_port(callee)))
        self.cseq = {a: 1, b: 0}

    def re_invite(self, phone, body):
        """The phone's re-INVITE in its dialog; the switch's 200 to it."""
        self.cseq[phone] += 1
        if phone is self.a:
            request = phone.request(b"INVITE", self.callid, b"852", self.cseq[phone], body,
                                    to_tag=tag_of(header(self.ok, b"To")))
        else:
            # In the dialog of the switch's INVITE: From and To change places.
            request = (b"INVITE %s SIP/2.0\r\n" % re.search(rb"<([^>]+)>", header(self.invite, b"Contact")).group(1) +
                       phone.via(b"z9hG4bK-own-%d" % self.cseq[phone]) + b"\r\nFrom: " +
                       header(self.invite, b"To")[3:].strip() + b";tag=q\r\nTo: " +
                       header(self.invite, b"From")[5:].strip() + b"\r\n" + header(self.invite, b"Call-ID") +
                       b"\r\nCSeq: %d INVITE\r\nContact: <sip:852@127.0.0.1:%d>\r\n" % (self.cseq[phone], phone.port) +
                       sdp_of(body))
        phone.start(request)
        answer = phone.final(header(request, b"Call-ID")[9:])
        self.assertEqual(first_line(answer), b"SIP/2.0 200 OK", answer)
        self.assertEqual(audio(answer), self.relayed[phone], answer)
        return answer

    def told(self, phone, answer_body):
        """The switch's re-INVITE to the phone, which still names the forwarder; the phone
        answers it with answer_body."""
        callid = self.callid if phone is self.a else self.leg
        relayed = phone.take(b"INVITE", callid, timeout=5, fresh=True)
        self.assertIsNotNone(relayed, phone.inbox)
        self.assertEqual(audio(relayed), self.relayed[phone], relayed)
        phone.respond(relayed, b"200 OK", answer_body)
        self.assertIsNotNone(phone.take(b"ACK", callid, cseq_number=cseq_of(relayed)[0], timeout=5), phone.inbox)
        return relayed

    def asked(self, phone, ip, port):
        """The forwarder's next frame: the relay request for the phone's channel, now at ip:port."""
        self.assertEqual(self.fwd.read(240), relay_request(self.seq, 1, self.relay_id, self.relayed[phone][1], port, ip))
        self.seq += 1

    def hang_up(self):
        a, b = self.a, self.b
        self.cseq[a] += 1
        a.start(a.request(b"BYE", self.callid, b"852", self.cseq[a], to_tag=tag_of(header(self.ok, b"To"))))
        self.assertEqual(self.fwd.read(217), hangoff(self.seq, self.relay_id))
        bye = b.take(b"BYE", self.leg, timeout=5)
        self.assertIsNotNone(bye, b.inbox)
        b.respond(bye, b"200 OK")

    def test_a_party_whose_media_moves_is_relayed_at_its_new_address(self):
        a, b = self.a, self.b
        self.talk()
        # 851's re-INVITE moves its audio: the forwarder learns where 851 is now, and 852, told of
        # the change, still sends to the forwarder.
        self.re_invite(a, sdp(b"127.0.0.3", 4100))
        self.asked(a, b"127.0.0.3", 4100)
        self.told(b, sdp(b"127.0.0.2", 5000))
        # 852's answer to the hold the switch passes on moves its audio: likewise the other way.
        self.re_invite(a, sdp(b"127.0.0.3", 4100, b"a=sendonly\r\n"))
        relayed = self.told(b, sdp(b"127.0.0.4", 5100, b"a=recvonly\r\n"))
        self.assertEqual(direction(relayed), b"sendonly")
        self.asked(b, b"127.0.0.4", 5100)
        self.assertEqual(direction(self.told(a, sdp(b"127.0.0.3", 4100, b"a=sendonly\r\n"))), b"recvonly")
        # 852's own re-INVITE moves it back.
        self.re_invite(b, sdp(b"127.0.0.2", 5000))
        self.asked(b, b"127.0.0.2", 5000)
        self.assertEqual(direction(self.told(a, sdp(b"127.0.0.3", 4100))), b"sendrecv")
        self.hang_up()

    def test_a_hold_by_the_address_reaches_the_other_party(self):
        a, b = self.a, self.b
        self.talk()
        rows = (
            # (the held description's direction line, the direction 852 is offered)
            (b"", b"sendonly"),
            (b"a=sendrecv\r\n", b"sendonly"),
            (b"a=sendonly\r\n", b"sendonly"),
            (b"a=recvonly\r\n", b"inactive"),
            (b"a=inactive\r\n", b"inactive"),
        )
        for held, heard in rows:
            with self.subTest(held=held):
                # The held address is nowhere to send to: the forwarder is not asked to, and 852
                # hears of the hold by the direction.
                self.re_invite(a, sdp(b"0.0.0.0", 4000, held))
                answer = b"a=recvonly\r\n" if heard == b"sendonly" else b"a=inactive\r\n"
                self.assertEqual(direction(self.told(b, sdp(b"127.0.0.2", 5000, answer))), heard)
                # The resume: the forwarder sends to 851 again, and 852 hears of it.
                self.re_invite(a, sdp(b"127.0.0.1", 4000))
                self.asked(a, b"127.0.0.1", 4000)
                self.assertEqual(direction(self.told(b, sdp(b"127.0.0.2", 5000))), b"sendrecv")
        self.hang_up()


if __name__ == "__main__":
    main()
