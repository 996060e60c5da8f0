"""The radio lines' host switch is a stock SIP proxy and registrar: the distribution's Kamailio,
with digest authentication (qop=auth) of registrations and calls and, as an operator sets it up,
record_route() on every call. Two linphone phones register with it. A line's radio calls one
phone by keys while the other phone calls the second line; both calls carry voice both ways, are
held and resumed by their phones and talk both ways again, go
on past the phones' own 64 x T1 wait for an ACK, carry the first line's floor INFOs to its phone
through the proxy, and end from either side with the other side hearing the BYE. The same again
with the proxy recording no route. The lines' state is read in the shared memory, tones and PTT in
the simulated board's record, what the phones got in their own logs."""
import re
import time
import types
import unittest

import phones
from gate import DB, LineWatch, gate_board, line_rtp_port, log, make_qvd_db
from harness import main, start_gate, start_kamailio, wait_for
from simboard import SimBoard
from test_radio_calls import BUSY_TONE, SHORT_TIMERS, TALKING, TEL, RadioLines
from webcfg import Segment

REALM = "127.0.0.1"
PHONE_A, PHONE_B = "8003", "8004"
# The phones' own T1 is 500 ms: a 2xx whose ACK never reaches them is given up 32 s after.
PHONE_64_T1 = 32.0


def password(number):
    """Every user's password, as the lines' default rows have theirs."""
    return "pw" + number


def kamailio_config(record_route, edge_to=None, relay_in_dialog=True, digest=True):
    """A registrar and proxy as the stock configuration has it: digest for REGISTER (www) and for
    a new INVITE (proxy), each user's password "pw" and the number; requests inside a dialog
    follow their Route headers, an ACK without one is dropped, anything else without one gets
    404. No GRUU: the phones' identities name the proxy's host without its test port, so a
    GRUU as a phone's Contact would lead nowhere.
    edge_to, when given, is the port of a switch on 127.0.0.1 the proxy stands in front of as an
    edge proxy, with no registrar: every new request of a phone goes to the switch, every one of
    the switch to its request URI; a proxy that records no route relays the requests inside a
    dialog as they come, unless relay_in_dialog is false: then, as the stock configuration, it
    answers them 404 (an ACK: dropped). Without digest the registrar takes every REGISTER and
    INVITE as it comes."""
    rr = 'if (is_method("INVITE")) {\n        record_route();\n    }' if record_route else ""
    new_request, no_route = KAMAILIO_REGISTRAR, KAMAILIO_NO_ROUTE
    if not digest:
        new_request = re.sub(r"\n {8}if \(!pv_(www|proxy)_authenticate.*?consume_credentials\(\);", "", new_request,
                             flags=re.S).replace('    if (is_method("INVITE")) {\n    }\n', "")
    if edge_to is not None:
        new_request = ('RECORD_ROUTE\n    if ($sp != %d) {\n        $du = "sip:127.0.0.1:%d";\n    }\n'
                       '    if (!t_relay()) {\n        sl_reply_error();\n    }' % (edge_to, edge_to))
        if not record_route and relay_in_dialog:
            no_route = "t_relay();"
    return (KAMAILIO_CONFIG.replace("NEW_REQUEST", new_request).replace("NO_ROUTE", no_route)
            .replace("REALM", REALM).replace("RECORD_ROUTE", rr))


KAMAILIO_CONFIG = r"""#!KAMAILIO
debug=2
log_stderror=yes
children=1
auto_aliases=no
dns=no
rev_dns=no
udp_mtu=0

loadmodule "tm.so"
loadmodule "tmx.so"
loadmodule "sl.so"
loadmodule "rr.so"
loadmodule "pv.so"
loadmodule "maxfwd.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "textops.so"
loadmodule "siputils.so"
loadmodule "sanity.so"
loadmodule "auth.so"
loadmodule "xlog.so"

modparam("registrar", "max_expires", 120)
modparam("registrar", "gruu_enabled", 0)
modparam("rr", "append_fromtag", 1)

request_route {
    xlog("L_INFO", "got $rm from $si:$sp cseq $cs ru $ru\n");
    if (!mf_process_maxfwd_header("10")) {
        sl_send_reply("483", "Too Many Hops");
        exit;
    }
    if (!sanity_check()) {
        exit;
    }
    if (is_method("CANCEL")) {
        if (t_check_trans()) {
            t_relay();
        }
        exit;
    }
    if (!is_method("ACK")) {
        if (t_precheck_trans()) {
            t_check_trans();
            exit;
        }
        t_check_trans();
    }
    if (has_totag()) {
        route(WITHINDLG);
        exit;
    }
    if (is_method("ACK")) {
        exit;
    }
    NEW_REQUEST
}

route[WITHINDLG] {
    if (loose_route()) {
        if (is_method("ACK")) {
            forward();
            exit;
        }
        t_relay();
        exit;
    }
    NO_ROUTE
}
"""
# What the proxy does with a request inside a dialog that names no route: an ACK only ends its
# own transaction; anything else is not there.
KAMAILIO_NO_ROUTE = r"""if (is_method("ACK")) {
        if (t_check_trans()) {
            t_relay();
        }
        exit;
    }
    sl_send_reply("404", "Not here");"""
# What the registrar and proxy does with a new request (not an ACK).
KAMAILIO_REGISTRAR = r"""if (is_method("REGISTER")) {
        if (!pv_www_authenticate("REALM", "pw$au", "0")) {
            www_challenge("REALM", "1");
            exit;
        }
        consume_credentials();
        if (!save("location")) {
            sl_reply_error();
        }
        exit;
    }
    if (is_method("INVITE")) {
        if (!pv_proxy_authenticate("REALM", "pw$au", "0")) {
            proxy_challenge("REALM", "1");
            exit;
        }
        consume_credentials();
    }
    remove_hf("Route");
    RECORD_ROUTE
    if (!lookup("location")) {
        sl_send_reply("404", "Not Found");
        exit;
    }
    if (!t_relay()) {
        sl_reply_error();
    }"""


class ThroughProxy(LineWatch, unittest.TestCase):
    """Lines 8001 and 8002 registered with Kamailio as their host switch; phones 8003 and 8004
    registered there too, 8003 answering by itself."""
    record_route = True
    lines_end_radio_calls = True   # the line ends the call its radio placed, the phone its own

    # The line helpers of the calls between radio lines (keys, tones, PTT, the radio's carrier).
    key = RadioLines.key
    off_hook = RadioLines.off_hook
    tones = RadioLines.tones
    ptt = RadioLines.ptt
    talk = RadioLines.talk

    def setUp(self):
        why = phones.available()
        if why:
            self.skipTest(why)
        phones.give_network()
        self.kam = start_kamailio(kamailio_config(self.record_route))
        self.addCleanup(self.kam.close)
        self.board = gate_board()
        self.addCleanup(self.board.close)
        make_qvd_db.make_db(self.board.path(DB), key_and_time=SHORT_TIMERS,
                            ini={"IP_SWITCH_0": "127.0.0.1", "PORT_SWITCH_0": self.kam.port})
        self.gate = start_gate(self.board)
        self.assertTrue(self.gate.wait_ready(), self.gate.out[-2000:])
        self.seg = Segment()
        self.addCleanup(self.seg.remove)
        self.sim = SimBoard(self.board, lines=2, card_type=1)
        self.addCleanup(self.sim.close)
        self.assertTrue(self.sim.wait_ready())
        for line in (0, 1):
            self.assertTrue(self.wait_line(line, register_result=1), (self.kam.log()[-3000:], log(self.board)[-3000:]))
        switch = types.SimpleNamespace(port=self.kam.port)
        self.a = phones.Linphone(switch, PHONE_A, password(PHONE_A), realm=REALM)
        self.addCleanup(self.a.close)
        self.b = phones.Linphone(switch, PHONE_B, password(PHONE_B), realm=REALM)
        self.addCleanup(self.b.close)
        for p in (self.a, self.b):
            p.generic("soundcard use files")
        self.a.generic("autoanswer enable")

    def tearDown(self):
        self.assertEqual(self.gate.stop()[0], 0)

    # ---- what the test looks at

    def sip_messages(self, phone, start):
        """The SIP messages a phone's log shows, with start the first line ("INFO sip:", "SIP/2.0 "):
        each message's text up to its empty line, in the order the log has them."""
        text = phone.log()
        return [m.group(0) for m in re.finditer(rb"^" + re.escape(start) + rb"[^\n]*\n(?:[^\n]+\n)*?\r?\n", text, re.M)]

    def cseqs(self, messages, method):
        return [int(m.group(1)) for msg in messages for m in [re.search(rb"^CSeq: *(\d+) " + method, msg, re.M | re.I)] if m]

    def voice_both_ways(self, line, phone):
        """The line's radio voice reaches the phone (what the phone records is loud), and the
        phone's voice reaches the line's DSP channel."""
        ch = self.sim.dsp(line)
        recording = phone.home + "/heard-%d.wav" % line
        phone.generic("record %s" % recording)
        sent = self.sim.chan(ch)["tx"]
        self.sim.ok("chan %d source tone" % ch)
        self.assertTrue(wait_for(lambda: self.sim.chan(ch)["tx"] > sent + 100, timeout=20), self.sim.chan(ch))
        self.sim.ok("chan %d source silence" % ch)
        heard = self.sim.chan(ch)["rx"]
        phone.generic("play %s" % phone.tone_file())
        self.assertTrue(wait_for(lambda: self.sim.chan(ch)["peak"] > 5000 and self.sim.chan(ch)["rx"] > heard + 10,
                                 timeout=20), self.sim.chan(ch))
        phone.generic("record off")
        phone.generic("play off")
        self.assertGreater(phone.loudest(recording), 5000, self.sim.chan(ch))

    def test_calls_both_ways_stand_carry_floor_infos_and_end_from_either_side(self):
        # Line 0's radio calls phone A by keys; phone B calls line 1, which answers at once.
        tones = {n: len(self.tones(n)) for n in (0, 1)}
        self.off_hook(0)
        self.key(0, PHONE_A)
        self.assertTrue(self.a.wait_state("StreamsRunning", timeout=20), (self.a.calls(), self.line(0), self.kam.log()[-3000:]))
        self.assertTrue(self.wait_line(0, status_line=TALKING, caller_id=PHONE_A.encode(), local_port=line_rtp_port(0)),
                        self.line(0))
        self.b.dial(types.SimpleNamespace(number=TEL[1]))
        self.assertTrue(self.b.wait_state("StreamsRunning", timeout=20), (self.b.calls(), self.line(1), self.kam.log()[-3000:]))
        self.assertTrue(self.wait_line(1, status_line=TALKING, local_port=line_rtp_port(1)), self.line(1))
        answered = time.time()   # the later answer of the two: both calls must outlive it

        self.voice_both_ways(0, self.a)
        self.voice_both_ways(1, self.b)

        # Each phone holds its call and resumes it: the line answers both re-INVITEs, the call
        # stands through the hold and talks both ways again after it.
        for line, phone in ((0, self.a), (1, self.b)):
            with self.subTest(held_by=phone.number):
                phone.pause()
                self.assertTrue(phone.wait_state("Paused", timeout=20), (phone.calls(), self.kam.log()[-3000:]))
                self.assertEqual(self.line(line)["status_line"], TALKING, self.line(line))
                phone.resume()
                self.assertTrue(phone.wait_state("StreamsRunning", timeout=20), (phone.calls(), self.kam.log()[-3000:]))
                self.assertEqual(self.line(line)["status_line"], TALKING, self.line(line))
                self.voice_both_ways(line, phone)

        # Line 0's radio carrier: the line asks phone A for the floor through the proxy; the phone
        # gets the INFOs in the order the line handed them over. Without floor control the phone
        # refuses them, and the line asks again only after its one-second wait.
        since = len(self.sip_messages(self.a, b"INFO sip:"))
        self.talk(0, True)
        self.assertTrue(wait_for(lambda: len(self.sip_messages(self.a, b"INFO sip:")) >= since + 4, timeout=10),
                        self.kam.log()[-3000:])
        carrier = time.time()
        time.sleep(3)
        self.talk(0, False)
        held = time.time() - carrier
        infos = self.sip_messages(self.a, b"INFO sip:")[since:]
        numbers = self.cseqs(infos, b"INFO")
        self.assertEqual(numbers, sorted(set(numbers)), infos[:8])
        answers = [m for m in self.sip_messages(self.a, b"SIP/2.0 ") if re.search(rb"^CSeq: *\d+ INFO", m, re.M | re.I)]
        self.assertNotIn(b"SIP/2.0 500", b"".join(answers))
        # A seize is four INFOs; one goes at the carrier, and one more at most each second after.
        self.assertLessEqual(len(numbers), 4 * (int(held) + 2), numbers)

        # Both calls go on past the phones' wait for an ACK.
        left = answered + PHONE_64_T1 + 4 - time.time()
        if left > 0:
            time.sleep(left)
        self.assertEqual((self.a.state(), self.b.state()), ("StreamsRunning", "StreamsRunning"))
        for line in (0, 1):
            self.assertEqual(self.line(line)["status_line"], TALKING, line)

        # One call ends by the line's hang-up key (its phone hears the BYE), the other by its
        # phone's hang-up (the line hears it); the other class ends each call from the other side.
        ends = ((0, self.a, self.lines_end_radio_calls), (1, self.b, not self.lines_end_radio_calls))
        for line, phone, by_line in ends:
            with self.subTest(line=line, ended_by="line" if by_line else "phone"):
                byes = len(self.sip_messages(phone, b"BYE sip:"))
                if by_line:
                    self.key(line, "##")
                else:
                    phone.hang_up()
                self.assertTrue(phone.wait_state(None, timeout=20), phone.calls())
                if by_line:
                    self.assertGreater(len(self.sip_messages(phone, b"BYE sip:")), byes, phone.log()[-3000:])
                self.assertTrue(wait_for(lambda: ("dsp_tone", BUSY_TONE) in self.tones(line)[tones[line]:]),
                                self.tones(line))
                self.assertTrue(self.line_freed(line), self.line(line))
        # Neither phone ever had to say the line's requests were out of order or unknown.
        for p in (self.a, self.b):
            self.assertNotIn(b"SIP/2.0 481", p.log())
        self.assertNotIn(b"Not here", self.kam.log())


class ThroughProxyWithoutRecordRoute(ThroughProxy):
    """The same with the proxy recording no route: the phones' requests inside a call come
    straight to the lines, the lines' own still go through the proxy they came through. Phone A
    ends the radio's call, and line 1's hang-up key the call phone B placed."""
    record_route = False
    lines_end_radio_calls = False


if __name__ == "__main__":
    main()
