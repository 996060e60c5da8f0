"""The registrar against the running switch: SIPp and a plain UDP phone register, are
challenged, answer (against the password a user's database row holds), move to new addresses
and expire."""
import hashlib
import os
import re
import socket
import sqlite3
import subprocess
import unittest

import harness
from call_parties import T1
from harness import PORT_ARG, SOURCE_DIR, free_port, gbk, main, run_sipp, sipp_messages, wait_for

SIPP_DIR = os.path.join(SOURCE_DIR, "tests", "sipp")
TAIL = b"Content-Length: 0\r\n\r\n"
# A phone gives its REGISTER up 64 T1 after first sending it (Timer F), having sent it again ten
# times by then (T1 doubling to T2); SIPp stops after nine unless told, half a second short.
TIMER_F = 64 * T1
SIPP_RESENDS = ["-max_retrans", "10", "-max_non_invite_retrans", "10"]


def notice(number):
    """The 30-byte notice a number's old address gets when it registers from a new one."""
    return b"D\x01\x04\x00\x19" + number + b"\0" * (25 - len(number))


def md5(text):
    return hashlib.md5(text).hexdigest().encode()


def digest(number, nonce, password=b"", uri=b"sip:127.0.0.1", realm=b"127.0.0.1"):
    ha1 = md5(number + b":" + realm + b":" + password)
    ha2 = md5(b"REGISTER:" + uri)
    return md5(ha1 + b":" + nonce + b":" + ha2)


class Switch(harness.Switch):
    """The switch, logging; runs SIPp phones against it."""

    def __init__(self, settings="", prepare=None):
        super().__init__(settings, debug=1, prepare=prepare)
        self.runs = 0

    def log(self):
        return self.board.read("tmp/log/softswitch.log") if self.board.exists("tmp/log/softswitch.log") else b""

    def sipp(self, scenario, number, ip="127.0.0.1", port=None, expires=60, keys=(), password=None):
        """Runs one SIPp call; returns its exit code and the messages it sent and received."""
        self.runs += 1
        users = self.board.path("var/users%d.csv" % self.runs)
        trace = self.board.path("var/sipp%d.log" % self.runs)
        with open(users, "w") as f:
            f.write("SEQUENTIAL\n%s;\n" % number)
        args = ["sipp", "127.0.0.1:%d" % self.port, "-sf", os.path.join(SIPP_DIR, scenario),
                "-inf", users, "-key", "expires", str(expires), "-m", "1", "-i", ip,
                "-p", PORT_ARG, "-nostdin", "-trace_msg", "-message_file", trace,
                # The call's two REGISTERs each end by 64 T1, answered or failed: SIPp's own limit
                # lies beyond both, a net for SIPp itself.
                "-timeout", "%ds" % (3 * TIMER_F), "-timeout_error"] + SIPP_RESENDS
        for k, v in keys:
            args += ["-key", k, v]
        if password is not None:
            args += ["-au", number, "-ap", password]
        r = run_sipp(args, port, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=4 * TIMER_F,
                     cwd=self.board.path("var"))
        return r.returncode, sipp_messages(trace)


def header(message, name):
    for line in message.split(b"\r\n"):
        if line.lower().startswith(name.lower() + b":"):
            return line
    return None


class Phone:
    """A plain UDP phone on a loopback address; its Via names it, so answers come here."""

    def __init__(self, sw, ip="127.0.0.1", port=0):
        self.sw = sw
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((ip, port))
        self.ip, self.port = self.sock.getsockname()
        self.cseq = 0

    def register(self, number, extra=b"", expires=60, binding=None):
        """binding: the Contact and Expires lines (each with its CRLF) in place of this phone's."""
        self.cseq += 1
        at = b"%s:%d" % (self.ip.encode(), self.port)
        if binding is None:
            binding = b"Contact: <sip:" + number + b"@" + at + b">\r\nExpires: %d\r\n" % expires
        self.sock.sendto(b"REGISTER sip:127.0.0.1 SIP/2.0\r\n"
                         b"Via: SIP/2.0/UDP " + at + b";branch=z9hG4bK%d\r\n" % self.cseq +
                         b"From: <sip:" + number + b"@127.0.0.1>;tag=9\r\n"
                         b"To: <sip:" + number + b"@127.0.0.1>\r\n"
                         b"Call-ID: r" + number + b"@" + at + b"\r\n"
                         b"CSeq: %d REGISTER\r\n" % self.cseq + binding + extra + TAIL, ("127.0.0.1", self.sw.port))
        return self.recv()

    def answer(self, number, nonce, response, proxy=False):
        name = b"Proxy-Authorization" if proxy else b"Authorization"
        return self.register(number, name + b': Digest username="' + number + b'",realm="127.0.0.1",nonce="' + nonce +
                             b'",uri="sip:127.0.0.1",response="' + response + b'",algorithm=MD5\r\n')

    def recv(self, timeout=5.0):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(65535)
        except socket.timeout:
            return None

    def pending(self):
        """Whatever is waiting now, without waiting for more."""
        return self.recv(timeout=0.05)

    def close(self):
        self.sock.close()


def status(message):
    return int(message.split(b" ")[1]) if message else None


def nonce_of(challenge):
    m = re.search(rb'nonce="(\d+)"', challenge or b"")
    return m.group(1) if m else None


class AuthOff(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sw = Switch()

    @classmethod
    def tearDownClass(cls):
        assert cls.sw.close() == 0

    def test_200_echoes_the_register_lines_and_lists_the_binding(self):
        rc, msgs = self.sw.sipp("register.xml", "1001", expires=60)
        self.assertEqual(rc, 0)
        (_, sent), (_, got) = msgs
        # The Contact comes back as the binding the registrar now holds, with its lifetime; the
        # phone's own lines (Expires, User-Agent) do not.
        binding = header(sent, b"Contact") + b";expires=60"
        want = (b"SIP/2.0 200 OK\r\n" + b"".join((binding if n == b"Contact" else header(sent, n)) + b"\r\n" for n in (
            b"Via", b"From", b"To", b"Call-ID", b"Contact", b"CSeq")) + TAIL)
        # The To line carries the registrar's tag, as every answer but a 100 does.
        tag = re.search(rb";tag=(\d{20})\r\n", header(got, b"To") + b"\r\n")
        self.assertIsNotNone(tag, got)
        self.assertEqual(got.replace(b";tag=" + tag.group(1), b"", 1), want)

    def test_unreadable_and_contradictory_registers_get_400_and_change_nothing(self):
        phone = Phone(self.sw)
        try:
            self.assertEqual(status(phone.register(b"1006", expires=600)), 200)
            binding = b"Contact: <sip:1006@127.0.0.1:%d>;expires=" % phone.port
            cases = (("no closing >", b"Contact: <sip:1006@127.0.0.1:5090\r\nExpires: 3600\r\n"),
                     ("an empty Contact", b"Contact: \r\nExpires: 3600\r\n"),
                     ("* with a lifetime", b"Contact: *\r\nExpires: 3600\r\n"),
                     ("* without Expires", b"Contact: *\r\n"),
                     ("* beside another Contact", b"Contact: *, <sip:1006@127.0.0.1:5090>\r\nExpires: 0\r\n"),
                     ("* above another Contact line", b"Contact: *\r\nContact: <sip:1006@127.0.0.1:5090>\r\nExpires: 0\r\n"),
                     ("* below another Contact line", b"Contact: <sip:1006@127.0.0.1:5090>\r\nContact: *\r\nExpires: 0\r\n"),
                     ("* with an Expires that is no number", b"Contact: *\r\nExpires: abc\r\n"),
                     ("* with a negative Expires", b"Contact: *\r\nExpires: -1\r\n"),
                     ("* with an Expires in exponent form", b"Contact: *\r\nExpires: 1e3\r\n"))
            for what, lines in cases:
                with self.subTest(what):
                    self.assertEqual(status(phone.register(b"1006", binding=lines)), 400)
                    # A REGISTER without Contact asks what is bound: still the phone's own.
                    bound = header(phone.register(b"1006", binding=b""), b"Contact") or b""
                    self.assertTrue(bound.startswith(binding), bound)
            # The one removal there is still removes.
            self.assertEqual(status(phone.register(b"1006", binding=b"Contact: *\r\nExpires: 0\r\n")), 200)
            expired = re.escape(b"] tel=[1006] " + gbk("注册超时,注销!\n"))
            self.assertTrue(wait_for(lambda: re.search(expired, self.sw.log()), timeout=10))
        finally:
            phone.close()

    def test_the_contacts_expires_parameter_outweighs_the_expires_header(self):
        phone = Phone(self.sw)
        try:
            uri = b"<sip:1008@127.0.0.1:%d>" % phone.port
            # (what, the binding lines, the Contact the 200 lists: None once the binding is gone)
            # A phone with GRUU and an instance id writes a Contact of some 250 characters, its
            # lifetime last.
            gruu = (b"<sip:1008@127.0.0.1:%d;transport=udp;gr=urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6;ob>"
                    b";+sip.instance=\"<urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6>\";reg-id=1"
                    b";+org.linphone.specs=\"lime,groupchat/1.1,ephemeral\"" % phone.port)
            cases = (("a lifetime beside Expires: 0", uri + b";expires=120\r\nExpires: 0\r\n", uri + b";expires=120"),
                     ("0 beside Expires: 3600", uri + b";expires=0\r\nExpires: 3600\r\n", None),
                     ("0 named in capitals", uri + b";EXPIRES=0\r\nExpires: 3600\r\n", None),
                     ("0 at the end of a long Contact", gruu + b";expires=0\r\nExpires: 3600\r\n", None))
            for what, lines, listed in cases:
                with self.subTest(what):
                    self.assertEqual(status(phone.register(b"1008", expires=600)), 200)
                    got = phone.register(b"1008", binding=b"Contact: " + lines)
                    self.assertEqual(status(got), 200)
                    self.assertEqual(header(got, b"Contact"), listed and b"Contact: " + listed)
                    # Asked again, the binding is listed with what is left of its lifetime.
                    bound = header(phone.register(b"1008", binding=b""), b"Contact")
                    if listed is None:
                        self.assertIsNone(bound)
                    else:
                        self.assertTrue(bound.startswith(b"Contact: " + uri + b";expires="), bound)
        finally:
            phone.close()

    def test_a_removed_binding_takes_no_call_placed_at_once(self):
        callee, caller = Phone(self.sw), Phone(self.sw)
        try:
            for what, removal in (("Expires: 0", b"Contact: <sip:1012@127.0.0.1:%d>\r\nExpires: 0\r\n" % callee.port),
                                  ("Contact: *", b"Contact: *\r\nExpires: 0\r\n")):
                with self.subTest(what):
                    self.assertEqual(status(callee.register(b"1012")), 200)
                    self.assertEqual(status(caller.register(b"1013")), 200)
                    got = callee.register(b"1012", binding=removal)
                    self.assertEqual(status(got), 200)
                    self.assertIsNone(header(got, b"Contact"), "the 200 lists no binding")
                    # The caller dials as soon as the 200 is out: the number has no binding left.
                    callid = b"gone-%d@127.0.0.1" % callee.cseq
                    caller.sock.sendto(b"INVITE sip:1012@127.0.0.1 SIP/2.0\r\n"
                                       b"Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKi%d\r\n" % (caller.port, callee.cseq) +
                                       b"From: <sip:1013@127.0.0.1>;tag=c\r\nTo: <sip:1012@127.0.0.1>\r\n"
                                       b"Call-ID: " + callid + b"\r\nCSeq: 1 INVITE\r\n"
                                       b"Contact: <sip:1013@127.0.0.1:%d>\r\n" % caller.port +
                                       b"Content-Type: application/sdp\r\nContent-Length: 48\r\n\r\n"
                                       b"v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 8\r\n",
                                       ("127.0.0.1", self.sw.port))
                    final = caller.recv()
                    while final is not None and status(final) < 200:
                        final = caller.recv()
                    self.assertEqual(status(final), 404, final)
                    self.assertIsNone(callee.pending(), "the removed binding is not called")
                    caller.sock.sendto(b"ACK sip:1012@127.0.0.1 SIP/2.0\r\n"
                                       b"Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKi%d\r\n" % (caller.port, callee.cseq) +
                                       b"From: <sip:1013@127.0.0.1>;tag=c\r\n" + header(final, b"To") + b"\r\n"
                                       b"Call-ID: " + callid + b"\r\nCSeq: 1 ACK\r\n" + TAIL, ("127.0.0.1", self.sw.port))
        finally:
            callee.close()
            caller.close()

    def test_a_register_sent_again_gets_the_same_answer_and_tag(self):
        phone = Phone(self.sw)
        try:
            first = phone.register(b"1007")
            self.assertEqual(status(first), 200)
            phone.cseq -= 1   # the same REGISTER again, as if its 200 had been lost
            self.assertEqual(phone.register(b"1007"), first)
        finally:
            phone.close()

    def test_an_older_register_of_the_binding_s_call_id_is_refused_and_changes_nothing(self):
        phone = Phone(self.sw)
        try:
            binding = b"Contact: <sip:1014@127.0.0.1:%d>;expires=" % phone.port
            self.assertEqual(status(phone.register(b"1014", expires=60)), 200)
            self.assertEqual(status(phone.register(b"1014", expires=600)), 200)
            # (what, its CSeq number, its binding lines): each a REGISTER that came late, behind
            # the one of CSeq 2 that set the binding.
            removal = b"Contact: <sip:1014@127.0.0.1:%d>\r\nExpires: 0\r\n" % phone.port
            moved = b"Contact: <sip:1014@127.0.0.1:5090>\r\nExpires: 600\r\n"
            cases = (("a removal of a lower CSeq", 1, removal),
                     ("a removal of all of a lower CSeq", 1, b"Contact: *\r\nExpires: 0\r\n"),
                     ("another address of a lower CSeq", 1, moved),
                     ("another REGISTER of the same CSeq", 2, removal))
            for what, cseq, lines in cases:
                with self.subTest(what):
                    phone.cseq = cseq - 1
                    self.assertEqual(status(phone.register(b"1014", binding=lines)), 500)
                    phone.cseq = 10
                    bound = header(phone.register(b"1014", binding=b""), b"Contact") or b""
                    self.assertTrue(bound.startswith(binding), bound)
            # The same REGISTER of CSeq 2 again, its 200 lost, is answered as it was.
            phone.cseq = 1
            again = phone.register(b"1014", expires=600)
            self.assertEqual(status(again), 200)
            self.assertTrue(header(again, b"Contact").startswith(binding), again)
            # A newer removal removes.
            phone.cseq = 20
            self.assertEqual(header(phone.register(b"1014", binding=removal), b"Contact"), None)
            self.assertIsNone(header(phone.register(b"1014", binding=b""), b"Contact"))
        finally:
            phone.close()

    def test_new_address_hears_nothing_but_the_old_one_gets_the_notice_first(self):
        old_port = free_port()
        rc, _ = self.sw.sipp("register.xml", "1002", ip="127.0.0.1", port=old_port)
        self.assertEqual(rc, 0)
        old = Phone(self.sw, "127.0.0.1", old_port)
        try:
            new_port = free_port()
            rc, _ = self.sw.sipp("register.xml", "1002", ip="127.0.0.2", port=new_port)
            self.assertEqual(rc, 0)
            self.assertEqual(old.recv(), notice(b"1002"))
            log = self.sw.log()
            to_old = log.rfind(b"Send_Udp_Data remoteip = 127.0.0.1 remoteport = %d \n" % old_port)
            to_new = log.rfind(b"Send_Udp_Data remoteip = 127.0.0.2 remoteport = %d \n" % new_port)
            self.assertTrue(0 <= to_old < to_new)
            # Registering again from where it now is tells nobody.
            rc, _ = self.sw.sipp("register.xml", "1002", ip="127.0.0.2", port=new_port)
            self.assertEqual(rc, 0)
            self.assertIsNone(old.pending())
        finally:
            old.close()

    def test_expires_zero_and_lifetime_end_free_the_slot(self):
        for number, expires in ((b"1003", 0), (b"1004", 2)):
            with self.subTest(expires=expires):
                old = Phone(self.sw, "127.0.0.1")
                try:
                    if expires == 0:   # a lifetime of 0 ends a binding there is
                        self.assertEqual(status(old.register(number)), 200)
                    self.assertEqual(status(old.register(number, expires=expires)), 200)
                    expired = re.compile(re.escape(b"!!!reg[") + rb"\d+" + re.escape(b"] tel=[" + number + b"] " +
                                                                                gbk("注册超时,注销!\n")))
                    self.assertTrue(wait_for(lambda: expired.search(self.sw.log()), timeout=10))
                    # The slot is gone: a REGISTER from elsewhere is a new registration.
                    rc, _ = self.sw.sipp("register.xml", number.decode(), ip="127.0.0.2")
                    self.assertEqual(rc, 0)
                    self.assertIsNone(old.pending())
                finally:
                    old.close()


class TableFull(unittest.TestCase):
    def test_the_491st_number_is_refused(self):
        sw = Switch("sip_debug=0\n")
        phone = Phone(sw)
        try:
            for i in range(490):
                self.assertEqual(status(phone.register(b"%d" % (3000 + i))), 200, i)
            self.assertEqual(status(phone.register(b"9999")), 488)
            self.assertEqual(status(phone.register(b"3000")), 200)
        finally:
            phone.close()
            self.assertEqual(sw.close(), 0)


class AuthOn(unittest.TestCase):
    """Each authentication type on its own switch."""

    def run_type(self, body):
        for kind in (0, 1):
            with self.subTest(sip_authen_type=kind):
                sw = Switch("sip_authen_enable=1\nsip_authen_type=%d\n" % kind)
                try:
                    body(sw, kind)
                finally:
                    self.assertEqual(sw.close(), 0)

    def test_sipp_is_challenged_answers_and_is_registered(self):
        def body(sw, kind):
            rc, msgs = sw.sipp("register_auth.xml", "2001", password="")
            self.assertEqual(rc, 0)
            challenge = msgs[1][1]
            self.assertTrue(challenge.startswith(b"SIP/2.0 401 Unauthorized\r\n" if kind == 0 else
                                                 b"SIP/2.0 407 Proxy Authentication Required\r\n"))
            line = header(challenge, b"WWW-Authenticate" if kind == 0 else b"Proxy-Authenticate")
            self.assertEqual(line, (b'WWW-Authenticate: Digest realm="127.0.0.1",nonce="%s",stale=FALSE,algorithm=MD5'
                                    if kind == 0 else
                                    b'Proxy-Authenticate: Digest realm="127.0.0.1",nonce="%s",algorithm=MD5')
                             % nonce_of(challenge))
            self.assertTrue(msgs[3][1].startswith(b"SIP/2.0 200 OK\r\n"))
            # A wrong password is refused after the challenge.
            rc, _ = sw.sipp("register_auth_refused.xml", "2002", password="wrong")
            self.assertEqual(rc, 0)
        self.run_type(body)

    def test_refused_answers_leave_the_binding_untouched(self):
        def body(sw, kind):
            proxy = kind == 1
            home = free_port()
            rc, _ = sw.sipp("register_auth.xml", "2003", ip="127.0.0.1", port=home, password="")
            self.assertEqual(rc, 0)
            at_home = Phone(sw, "127.0.0.1", home)
            other = Phone(sw, "127.0.0.2")
            third = Phone(sw, "127.0.0.3")
            try:
                first = other.register(b"2003")
                self.assertEqual(status(first), 401 if kind == 0 else 407)
                n1 = nonce_of(first)
                self.assertEqual(status(other.answer(b"2003", n1, digest(b"2003", n1, b"wrong"), proxy)), 488)
                n2 = nonce_of(other.register(b"2003"))
                self.assertEqual(status(other.answer(b"2003", n1, digest(b"2003", n1), proxy)), 488)  # stale
                self.assertEqual(status(other.answer(b"2003", b"", digest(b"2003", b""), proxy)), 488)
                self.assertIsNone(at_home.pending())
                # The registration still stands at home: the right answer from a third address
                # moves it, and home hears of it.
                self.assertEqual(status(third.answer(b"2003", n2, digest(b"2003", n2), proxy)), 200)
                self.assertEqual(at_home.recv(), notice(b"2003"))
                self.assertIsNone(other.pending())
            finally:
                for p in (at_home, other, third):
                    p.close()
        self.run_type(body)

    def test_an_answer_without_a_challenge_is_refused(self):
        def body(sw, kind):
            phone = Phone(sw)
            try:
                for nonce in (b"", b"123"):
                    reply = phone.answer(b"2004", nonce, digest(b"2004", nonce), kind == 1)
                    self.assertEqual(status(reply), 488, nonce)
            finally:
                phone.close()
        self.run_type(body)


def password_rows(board):
    """Table softswitch of the switch's database: 5001 with a password, 5002 with an empty one
    (5003 has no row)."""
    con = sqlite3.connect(board.path("reg.db"))
    con.execute("create table softswitch (tel text, password text, status int)")
    con.executemany("insert into softswitch values (?, ?, 0)", [("5001", "s3cret"), ("5002", "")])
    con.commit()
    con.close()


class StoredPassword(unittest.TestCase):
    def test_only_the_rows_password_registers_the_number(self):
        # Each row: number, password it answers the challenge with, the answer's status. The
        # empty password, which every number once passed with, must not pass for 5001.
        cases = ((b"5001", b"", 488), (b"5001", b"S3CRET", 488), (b"5001", b"s3cret", 200),
                 (b"5002", b"s3cret", 488), (b"5002", b"", 200), (b"5003", b"", 200))
        for kind in (0, 1):
            sw = Switch("sip_authen_enable=1\nsip_authen_type=%d\ndb name = reg.db\n" % kind, prepare=password_rows)
            phone = Phone(sw)
            try:
                for number, password, want in cases:
                    with self.subTest(sip_authen_type=kind, number=number, password=password):
                        nonce = nonce_of(phone.register(number))
                        reply = phone.answer(number, nonce, digest(number, nonce, password), kind == 1)
                        self.assertEqual(status(reply), want)
            finally:
                phone.close()
                self.assertEqual(sw.close(), 0)


class Programs(unittest.TestCase):
    def test_service_and_conference_programs_take_slots_zero_and_one(self):
        sw = Switch("sip_authen_enable=1\n")
        phone = Phone(sw, "127.0.0.4")
        try:
            for info, number in (("service register", b"*"), ("conference register", b"#")):
                # Never challenged.
                rc, msgs = sw.sipp("register_program.xml", "prog", expires=120, keys=(("info", info),))
                self.assertEqual(rc, 0)
                (_, sent), (_, got) = msgs
                self.assertTrue(got.startswith(b"SIP/2.0 200 OK\r\n"))
                # Its 200 lists the binding as any registrar's does.
                self.assertEqual(header(got, b"Contact"), header(sent, b"Contact") + b";expires=120")
                # The slot now answers to its number, which no phone can take over.
                self.assertEqual(status(phone.register(number)), 488)
        finally:
            phone.close()
            self.assertEqual(sw.close(), 0)


if __name__ == "__main__":
    main()
