"""Valid requests of every form RFC 3261's grammar (its section 25) allows, generated from a seed,
through the running switch: compact and long header names in any case, blanks and folded lines
around every separator, quoted display names with escapes, tokens of every token character,
escaped URI users, parameters of any case, comma-joined and repeated Vias and Record-Routes, host
names and addresses (a Via's sent-by a name that begins with the sender's own address), paths
of up to 120 Record-Routes, CSeq
numbers with hundreds of leading zeros and extension methods of hundreds of characters, headers
the switch does not use of up to 20 KB, offers of any number of streams and formats, key presses
whose dtmf-relay Signal stands after lines of any length. Each request must be answered where RFC 3261 18.2.2 and RFC 3581 send it,
with every header it copies whole; each INVITE reaches its callee with every offered stream, is
set up and ended. The seed is printed; SIP_GRAMMAR_SEED sets it ("random": a new one each run,
to look for faults the usual seed does not reach), SIP_GRAMMAR_SECONDS the time the requests are
sent for (SIP_GRAMMAR_COUNT stops after that many requests). Without it the seed is always the
same, so that a run that fails can be played again. A failure prints the seed and the whole
message."""
import itertools
import os
import random
import re
import select
import socket
import threading
import time
import unittest

from call_parties import ResendingPhone, Switch, first_line, header, register
from harness import add_host, main
from test_calls import user_rows

CRLF = b"\r\n"
T1, T2, TIMER_B = 0.5, 4.0, 32.0
_SEED = os.environ.get("SIP_GRAMMAR_SEED") or "3261"
SEED = random.SystemRandom().randrange(1 << 32) if _SEED == "random" else int(_SEED)
SECONDS = float(os.environ.get("SIP_GRAMMAR_SECONDS") or 20)
COUNT = int(os.environ.get("SIP_GRAMMAR_COUNT") or 0)
DATAGRAM = 65507
SERIALS = itertools.count()
ALPHANUM = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
TOKEN = ALPHANUM + b"-.!%*_+`'~"
WORD = TOKEN + b"()<>:\\\"/[]?{}"
# Characters of a URI's user part that need no escape (unreserved and user-unreserved).
USER = ALPHANUM + b"-_.!~*'()&=+$,;?/"
# Host names the switch may have to resolve: all of them name the loopback.
NAMES = [b"pbx.example.test", b"Proxy-1.Example.Test", b"sip.%s.example.test" % (b"l" * 63),
         b".".join([b"n" * 60] * 4) + b".test"]
COMPACT = {b"Via": b"v", b"From": b"f", b"To": b"t", b"Call-ID": b"i", b"Contact": b"m",
           b"Content-Length": b"l", b"Content-Type": b"c", b"Supported": b"k", b"Subject": b"s",
           b"Content-Encoding": b"e", b"Event": b"o", b"Allow-Events": b"u", b"Refer-To": b"r",
           b"Referred-By": b"b"}
LONG = {v: k for k, v in COMPACT.items()}


# --- Reading what the switch sends -------------------------------------------------------------

def unfold(text):
    return re.sub(rb"\r\n([ \t])", rb"\1", text)


def one_form(value):
    """A header value as any reader takes it: folds joined, each run of blanks and tabs outside
    quoted strings one blank, none at either end."""
    value = unfold(value)
    out, i, blank = b"", 0, False
    while i < len(value):
        c = value[i:i + 1]
        if c in b" \t":
            blank, i = True, i + 1
            continue
        if blank and out:
            out += b" "
        blank = False
        if c == b'"':
            j = i + 1
            while j < len(value) and value[j:j + 1] != b'"':
                j += 2 if value[j:j + 1] == b"\\" else 1
            out += value[i:j + 1]
            i = j + 1
        else:
            out += c
            i += 1
    return out


def fields(message):
    """The header fields of a message, in order: (long name in lower case, value as written)."""
    head = message.split(b"\r\n\r\n", 1)[0]
    out = []
    for line in unfold(head).split(CRLF)[1:]:
        name, _, value = line.partition(b":")
        name = name.strip(b" \t")
        out.append((LONG.get(name.lower(), name).lower(), value))
    return out


def values(message, name):
    """Every value of a header that lists values with commas, in order, in one form each."""
    out = []
    for n, v in fields(message):
        if n == name.lower():
            out += [one_form(x) for x in split_commas(v)]
    return out


def value(message, name):
    """The one-form value of the last header of that name; None when the message has none."""
    got = [one_form(v) for n, v in fields(message) if n == name.lower()]
    return got[-1] if got else None


def split_commas(text):
    """Values parted by commas outside quoted strings and "<...>"."""
    out, start, quoted, angle, i = [], 0, False, False, 0
    while i < len(text):
        c = text[i:i + 1]
        if c == b"\\" and quoted:
            i += 1
        elif c == b'"' and not angle:
            quoted = not quoted
        elif c == b"<" and not quoted:
            angle = True
        elif c == b">" and not quoted:
            angle = False
        elif c == b"," and not quoted and not angle:
            out.append(text[start:i])
            start = i + 1
        i += 1
    out.append(text[start:])
    return [x for x in out if x.strip(b" \t\r\n")]


def via_parts(via):
    """A Via value (one form) as (sent-protocol, host, port, [(param name lower, value)])."""
    m = re.match(rb"(\S+ ?/ ?\S+ ?/ ?[^ ;]+) (\[[^\]]*\]|[^ :;]+)(?: ?: ?(\d+))?(.*)$", via)
    assert m, via
    params = []
    for p in split_params(m.group(4)):
        name, eq, val = p.partition(b"=")
        params.append((name.strip().lower(), val.strip() if eq else None))
    return re.sub(rb" ", b"", m.group(1)), m.group(2), m.group(3), params


def split_params(text):
    """The ";"-parted parameters of text, quoted strings kept whole."""
    out, cur, quoted, i = [], None, False, 0
    while i < len(text):
        c = text[i:i + 1]
        if c == b";" and not quoted:
            if cur is not None:
                out.append(cur)
            cur = b""
        else:
            if c == b'"':
                quoted = not quoted
            elif c == b"\\" and quoted:
                c = text[i:i + 2]
                i += 1
            cur = (cur or b"") + c
        i += 1
    if cur is not None:
        out.append(cur)
    return out


def top_branch(message):
    vias = values(message, b"via")
    if not vias:
        return None
    for name, val in via_parts(vias[0])[3]:
        if name == b"branch":
            return val
    return None


def cseq_method(message):
    v = value(message, b"cseq")
    return v.split()[-1] if v else None


def media_lines(body):
    return [l for l in body.split(b"\r\n") if l.startswith(b"m=")]


def refused(line):
    """An m= line refused: port 0, its media, transport and formats, one blank between them."""
    words = line[2:].split()
    return b"m=%s 0 %s" % (words[0], b" ".join(words[2:]))


def body_of(message):
    return message.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in message else b""


# --- The generator -----------------------------------------------------------------------------

class Gen:
    """Pieces of requests by RFC 3261's ABNF, drawn from one random source."""

    def __init__(self, rng):
        self.r = rng

    def chance(self, p):
        return self.r.random() < p

    def pick(self, seq):
        return self.r.choice(seq)

    def length(self, short=12, long=300, huge=0):
        """Mostly short, sometimes long, rarely huge."""
        x = self.r.random()
        if huge and x < 0.03:
            return self.r.randint(long, huge)
        if x < 0.2:
            return self.r.randint(short, long)
        return self.r.randint(1, short)

    def chars(self, alphabet, n):
        return bytes(self.r.choice(alphabet) for _ in range(n))

    def token(self, short=12, long=300):
        return self.chars(TOKEN, self.length(short, long))

    def case(self, text):
        """Text in any mix of capitals, as names that are matched without regard to case."""
        if self.chance(0.6):
            return text
        return bytes(c ^ 0x20 if chr(c).isalpha() and self.chance(0.5) else c for c in text)

    def wsp(self):
        return b"".join(self.pick([b" ", b"\t"]) for _ in range(self.pick([1, 1, 1, 2, 3])))

    def lws(self):
        """LWS = [*WSP CRLF] 1*WSP: blanks, or a fold."""
        if self.chance(0.25):
            return (self.wsp() if self.chance(0.5) else b"") + CRLF + self.wsp()
        return self.wsp()

    def sws(self):
        return self.lws() if self.chance(0.3) else b""

    def sep(self, c):
        """SLASH, COLON, SEMI, EQUAL, COMMA: the character with SWS on each side."""
        return self.sws() + c + self.sws()

    def host(self, names=True):
        if names and self.chance(0.3):
            return self.case(self.pick(NAMES))
        return b"127.0.0.1"

    def user(self, number):
        """A URI user part: the number with any of its characters escaped (RFC 3261 19.1.4)."""
        out = b""
        for c in number:
            if self.chance(0.15):
                out += (b"%%%02X" if self.chance(0.5) else b"%%%02x") % c
            else:
                out += bytes([c])
        return out

    def uri_params(self, most=3):
        out = b""
        for _ in range(self.r.randint(0, most)):
            kind = self.r.randint(0, 3)
            if kind == 0:
                out += b";" + self.case(b"transport") + b"=" + self.case(b"udp")
            elif kind == 1:
                out += b";" + self.case(b"lr")
            elif kind == 2:
                out += b";" + self.case(b"user") + b"=" + self.case(b"phone")
            else:
                # other-param: pname [ "=" pvalue ], paramchars unreserved or escaped
                out += b";x-" + self.chars(ALPHANUM + b"-_.!~*'()", self.length(8, 60))
                if self.chance(0.6):
                    out += b"=" + self.chars(ALPHANUM + b"-_.!~*'()[]/:&+$", self.length(8, 60))
        return out

    def port(self, number):
        """port = 1*DIGIT: zeros in front, now and then as many as a number's digits and more."""
        return b"0" * (self.r.randint(1, 16) if self.chance(0.15) else 0) + b"%d" % number

    def uri(self, number, host=None, port=None, params=True):
        scheme = b"sip:"   # the scheme is matched without regard to case
        text = scheme + self.user(number) + b"@" + (host or self.host())
        if port:
            text += b":" + self.port(port)
        return text + (self.uri_params() if params else b"")

    def quoted(self, long=200):
        """quoted-string: qdtext, quoted-pairs (a backslash and any character but CR and LF)."""
        qd = bytes(range(0x23, 0x5c)) + bytes(range(0x5d, 0x7f)) + b" !\t"
        out = b""
        for _ in range(self.length(12, long)):
            x = self.r.random()
            if x < 0.08:
                out += b"\\" + bytes([self.pick(list(range(0x20, 0x7f)) + [0x09])])
            elif x < 0.1:
                out += "дисп".encode()   # UTF8-NONASCII
            else:
                out += bytes([self.pick(qd)])
        return self.sws() + b'"' + out + b'"'

    def display(self):
        if self.chance(0.5):
            return self.quoted()
        return b"".join(self.token(10, 40) + self.lws() for _ in range(self.r.randint(1, 3)))

    def generic_params(self, most=2):
        """*( SEMI generic-param ): token [ EQUAL ( token / host / quoted-string ) ]."""
        out = b""
        for _ in range(self.r.randint(0, most)):
            out += self.sep(b";") + self.case(b"x") + self.token(10, 40)
            if self.chance(0.7):
                out += self.sep(b"=") + self.pick([lambda: self.token(10, 60), lambda: self.host(),
                                                    lambda: self.quoted(60)])()
        return out

    def name_addr(self, uri, display=True):
        """name-addr, or an addr-spec where its URI has no parameters (they would be the header's)."""
        if b";" not in uri and self.chance(0.2):
            return uri
        return (self.display() if display and self.chance(0.6) else b"") + self.sws() + b"<" + uri + b">" + self.sws()

    def from_to(self, number, tag=None, long_uri=False):
        return self.render(self.address(number, tag, long_uri))

    def address(self, number, tag=None, long_uri=False):
        """A From or To: its name-addr and its parameters, (name, value or None) each."""
        host = self.host()
        uri = self.uri(number, host)
        if long_uri and self.chance(0.3):
            uri += b";x-long=" + self.chars(ALPHANUM, self.r.randint(40, 400))
        params = [(b"x" + self.token(10, 40), self.token(10, 60) if self.chance(0.7) else None)
                  for _ in range(self.r.randint(0, 1))]
        if tag is not None:
            params.append((b"tag", tag))
        return self.name_addr(uri), params

    def render(self, address):
        """The address written with separators and parameter names of its own, its parameters in
        any order: every rendering is the same From or To (RFC 3261 19.3, 20.20)."""
        head, params = address
        params = list(params)
        self.r.shuffle(params)
        return head + b"".join(self.sep(b";") + self.case(n) + (self.sep(b"=") + v if v is not None else b"")
                               for n, v in params)

    def tag(self):
        return self.token(12, 400)

    def unique(self):
        """A suffix no other branch or Call-ID of the run has: copies of earlier answers come late."""
        return b".%d" % next(SERIALS)

    def branch(self):
        return b"z9hG4bK" + self.token(12, 300) + self.unique()

    def callid(self):
        v = self.chars(WORD, self.length(20, 400)) + self.unique()
        if self.chance(0.5):
            v += b"@" + self.chars(WORD, self.length(12, 80))
        return v

    def via(self, host, port, branch, rport=False, received=None):
        proto = b"SIP" + self.sep(b"/") + b"2.0" + self.sep(b"/") + self.pick([b"UDP", b"udp", b"Udp"])
        v = proto + self.lws() + host
        if port is not None:
            v += self.sep(b":") + self.port(port)
        params = [self.sep(b";") + self.case(b"branch") + self.sep(b"=") + branch]
        if rport:
            params.append(self.sep(b";") + self.case(b"rport"))
        if received:
            params.append(self.sep(b";") + self.case(b"received") + self.sep(b"=") + received)
        if self.chance(0.2):
            params.append(self.sep(b";") + self.case(b"ttl") + self.sep(b"=") + b"%d" % self.r.randint(0, 255))
        if self.chance(0.2):
            params.append(self.sep(b";") + self.case(b"maddr") + self.sep(b"=") + self.host())
        params.append(self.generic_params(2))
        self.r.shuffle(params)
        return v + b"".join(params)

    def proxy_via(self):
        host = self.pick([lambda: self.host(), lambda: b"192.0.2.%d" % self.r.randint(1, 254),
                          lambda: b"[2001:db8::%x]" % self.r.randint(1, 0xffff), lambda: self.token(10, 60) + b".test"])()
        port = self.pick([None, self.r.randint(1, 65535)])
        return self.via(host, port, self.branch(), rport=self.chance(0.2),
                        received=b"192.0.2.%d" % self.r.randint(1, 254) if self.chance(0.3) else None)

    def joined(self, name, vals):
        """Values of one header as lines: each alone, or several joined by commas on a line."""
        lines, i = [], 0
        while i < len(vals):
            n = self.r.randint(1, len(vals) - i)
            lines.append((name, self.sep(b",").join(vals[i:i + n])))
            i += n
        return lines

    def route(self):
        return self.name_addr(b"sip:" + self.host() + (b":%d" % self.r.randint(1, 65535) if self.chance(0.5) else b"")
                              + b";lr" + self.uri_params(1), display=False) + self.generic_params(1)

    def product(self):
        v = self.token(10, 40)
        if self.chance(0.5):
            v += self.sep(b"/") + self.token(8, 30)
        return v

    def comment(self, depth=0):
        ctext = bytes(range(0x21, 0x28)) + bytes(range(0x2a, 0x5c)) + bytes(range(0x5d, 0x7f))
        out = b"("
        for _ in range(self.length(10, 200)):
            x = self.r.random()
            if x < 0.05 and depth < 2:
                out += self.comment(depth + 1)
            elif x < 0.1:
                out += b"\\" + bytes([self.pick(list(range(0x21, 0x7f)))])
            elif x < 0.2:
                out += self.lws()
            else:
                out += bytes([self.pick(ctext)])
        return out + b")"

    def user_agent(self, size=None):
        """server-val *( LWS server-val ), to about size bytes."""
        parts = [self.product()]
        target = size or 0
        while sum(len(p) for p in parts) < target or self.chance(0.3):
            parts.append(self.pick([self.product, self.comment])())
        return self.lws().join(parts)

    def text(self, size):
        """header-value: TEXT-UTF8char and LWS."""
        printable = bytes(range(0x21, 0x7f))
        out = bytearray()
        while len(out) < size:
            x = self.r.random()
            if x < 0.05:
                out += self.lws()
            elif x < 0.07:
                out += "ключ".encode()
            else:
                out += bytes([self.pick(printable)])
        return bytes(out).strip(b" \t\r\n")

    def extension_name(self):
        # Also names that begin with the name of a header the switch reads.
        if self.chance(0.3):
            return self.pick([b"Via", b"From", b"To", b"Call-ID", b"CSeq", b"Contact", b"Require",
                              b"Content-Length", b"Max-Forwards", b"Record-Route"]) + self.token(4, 10)
        return b"X-" + self.token(8, 40)

    def other_headers(self, room, method):
        """Headers the switch does not use, known and unknown, filling up to about room bytes."""
        out = []
        makers = [
            lambda: (b"Subject", self.text(self.length(20, 400))),
            lambda: (b"Organization", self.text(self.length(20, 400))),
            lambda: (b"Supported", self.sep(b",").join(self.token(8, 30) for _ in range(self.r.randint(0, 4)))),
            lambda: (b"Allow", self.sep(b",").join(self.pick([b"INVITE", b"ACK", b"BYE", b"CANCEL", b"OPTIONS",
                                                              b"INFO", b"REFER", b"NOTIFY", self.token(8, 20)])
                                                  for _ in range(self.r.randint(1, 8)))),
            lambda: (b"Accept", self.sep(b",").join(self.case(b"application") + self.sep(b"/") + self.case(b"sdp")
                                                   + self.generic_params(1) for _ in range(self.r.randint(1, 3)))),
            lambda: (b"Allow-Events", self.sep(b",").join(self.token(8, 20) for _ in range(self.r.randint(1, 3)))),
            lambda: (b"Date", b"Sat, 13 Nov 2010 23:29:00 GMT"),
            lambda: (b"Timestamp", b"%d.%d" % (self.r.randint(0, 10 ** 9), self.r.randint(0, 999))
                     + (self.lws() + b"0.5" if self.chance(0.3) else b"")),
            lambda: (b"User-Agent", self.user_agent(self.length(30, 600, 3000))),
            lambda: (b"Call-Info", self.sws() + b"<http://" + self.host() + b"/photo.png>" + self.sws()
                     + self.sep(b";") + b"purpose" + self.sep(b"=") + b"icon"),
            lambda: (self.extension_name(), self.text(self.length(20, 600, 4000))),
        ]
        if method != b"INVITE":
            makers.append(lambda: (b"Priority", self.pick([b"normal", b"non-urgent", b"urgent", self.token(8, 20)])))
            makers.append(lambda: (b"Referred-By", self.name_addr(self.uri(b"803"))))
        used = 0
        while used < room and self.chance(0.7):
            name, v = self.pick(makers)()
            out.append((name, v))
            used += len(name) + len(v) + 4
        if self.chance(0.05) and room > 21000:
            # One big unknown header: 20 KB.
            out.append((b"X-" + self.token(8, 40), self.text(20000)))
        return out

    def sdp(self, ports):
        """An offer of any number of streams and formats: at least one audio stream the board
        carries (PCMA or PCMU); its streams' media types in order."""
        count = self.pick([1, 1, 1, 2, 2, 3, 4, 6, 9])
        media = [self.pick([b"audio", b"video", b"video", b"application", b"text", b"image"]) for _ in range(count)]
        media[self.r.randrange(count)] = b"audio"
        lines = [b"v=0", b"o=- %d %d IN IP4 127.0.0.1" % (self.r.randint(1, 10 ** 9), self.r.randint(1, 10 ** 9)),
                 b"s=" + self.pick([b"-", b"call", b"Talk"]), b"c=IN IP4 127.0.0.1", b"t=0 0"]
        if self.chance(0.3):
            lines.append(b"a=" + self.pick([b"sendrecv", b"tool:grammar", b"group:BUNDLE 0 1"]))
        for n, m in enumerate(media):
            port = ports + 2 * n
            if m == b"audio":
                fmts = [self.pick([b"8", b"0"])] + [self.pick([b"0", b"8", b"18", b"3", b"4", b"9", b"13"])
                                                    for _ in range(self.r.randint(0, 6))]
                dyn = [b"%d" % p for p in self.r.sample(range(96, 128), self.r.randint(0, 8))]
                fmts = list(dict.fromkeys(fmts + dyn))
                self.r.shuffle(fmts)
                proto = b"RTP/AVP"
                attrs = [b"a=rtpmap:%s %s/8000" % (f, self.pick([b"telephone-event", b"opus", b"G729", b"iLBC"]))
                         for f in dyn]
                attrs += [b"a=rtpmap:8 PCMA/8000", b"a=rtpmap:0 PCMU/8000"]
            elif m == b"video":
                fmts = [b"%d" % p for p in self.r.sample(range(96, 128), self.r.randint(1, 6))]
                proto = self.pick([b"RTP/AVP", b"RTP/AVPF"])
                attrs = [b"a=rtpmap:%s H264/90000" % f for f in fmts]
            elif m == b"image":
                fmts, proto, attrs = [b"t38"], b"udptl", [b"a=T38FaxVersion:0"]
            elif m == b"text":
                fmts, proto, attrs = [b"98"], b"RTP/AVP", [b"a=rtpmap:98 t140/1000"]
            else:
                fmts, proto, attrs = [b"*"], b"UDP/BFCP", [b"a=floorctrl:c-s"]
            lines.append(b"m=%s %d %s %s" % (m, port, proto, b" ".join(fmts)))
            if self.chance(0.3):
                lines.append(b"b=AS:%d" % self.r.randint(8, 2000))
            lines += attrs
            for _ in range(self.r.randint(0, 2) if self.chance(0.2) else 0):
                lines.append(b"a=candidate:%d 1 UDP %d 127.0.0.1 %d typ host" % (n, 2130706431 - n, port))
        return CRLF.join(lines) + CRLF, media


class Request:
    """A generated request: its datagram and what its answers must carry."""

    def __init__(self, method, ruri, headers, body=b"", gen=None):
        self.method, self.ruri = method, ruri
        out = [b"%s %s SIP/2.0" % (method, ruri)]
        for name, v in headers:
            out.append(self.line(gen, name, v))
        out.append(self.line(gen, b"Content-Length", (b"0" * gen.r.randint(0, 3) if gen.chance(0.2) else b"")
                             + b"%d" % len(body)))
        self.datagram = CRLF.join(out) + CRLF + CRLF + body
        self.headers = headers

    @staticmethod
    def line(gen, name, v):
        """name HCOLON value: the long or compact name in any case, blanks before the colon."""
        if name in COMPACT and gen.chance(0.4):
            name = gen.case(COMPACT[name])
        else:
            name = gen.case(name)
        hcolon = (gen.wsp() if gen.chance(0.2) else b"") + b":" + gen.sws()
        # No line of blanks alone: a fold right after a fold.
        return re.sub(rb"\r\n[ \t]+(?=\r\n)", b"", name + hcolon + v)

    def expect(self, name):
        """The one-form values of that header as sent."""
        out = []
        for n, v in self.headers:
            if n.lower() == name.lower():
                out += [one_form(x) for x in split_commas(v)]
        return out


def text_of(data):
    return data.decode("utf-8", "backslashreplace")


# --- The parties -------------------------------------------------------------------------------

class GrammarPhone:
    """A party on host that sends generated requests from one socket (its source) and listens on
    another (the port its Vias name when it does not ask for rport). In a thread of its own it
    resends each request as RFC 3261 phones over UDP do, acknowledges every final answer to its
    INVITEs, and keeps everything the switch sends with the socket it came to."""

    def __init__(self, sw, host="127.0.0.1", number=None):
        self.sw, self.host = sw, host
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.listen.bind((host, 0))
        for s in (self.sock, self.listen):
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.port, self.listen_port = self.sock.getsockname()[1], self.listen.getsockname()[1]
        if number is not None:
            answer = register(sw, number, self.port, self.sock)
            assert first_line(answer) == b"SIP/2.0 200 OK", answer
        self.cond = threading.Condition()
        self.inbox = []     # (datagram, "source" or "listen")
        self.client = {}    # branch -> [request, next send, interval, give up, INVITE]
        self.acks = {}      # Call-ID -> the ACK sent for the last 2xx
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def send(self, data):
        self.sock.sendto(data, ("127.0.0.1", self.sw.port))

    def start(self, req, branch):
        with self.cond:
            now = time.time()
            self.client[branch] = [req, now + T1, T1, now + TIMER_B, req.method == b"INVITE"]
        self.send(req.datagram)

    def final(self, branch, timeout=10.0):
        """Every answer kept to the request of that branch, up to and with its final one, each
        with the socket it came to; taken out. None when no final answer comes in time."""
        end = time.time() + timeout
        with self.cond:
            while True:
                got = [(m, at) for m, at in self.inbox if top_branch(m) == branch]
                if any(not first_line(m).startswith(b"SIP/2.0 1") for m, _ in got):
                    self.inbox = [(m, at) for m, at in self.inbox if top_branch(m) != branch]
                    return got
                if time.time() >= end:
                    return None
                self.cond.wait(end - time.time())

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()
        self.listen.close()

    def _ack(self, req, answer):
        """ACK of a final answer: in the INVITE's transaction for a failure, a request of its own
        for a 2xx, with the answer's From, To and Call-ID."""
        success = first_line(answer).startswith(b"SIP/2.0 2")
        number = value(answer, b"cseq").split()[0]
        branch = b"z9hG4bKack%d" % random.getrandbits(48) if success else top_branch(req.datagram)
        ack = (b"ACK %s SIP/2.0\r\nVia: SIP/2.0/UDP %s:%d;branch=%s\r\nFrom: %s\r\nTo: %s\r\nCall-ID: %s\r\n"
               b"CSeq: %s ACK\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n"
               % (req.ruri, self.host.encode(), self.listen_port, branch, value(answer, b"from"),
                  value(answer, b"to"), value(answer, b"call-id"), number))
        self.send(ack)
        if success:
            self.acks[value(answer, b"call-id")] = ack

    def _received(self, m, at):
        if not m.startswith(b"SIP/2.0 "):
            self.inbox.append((m, at))
            return
        entry = self.client.get(top_branch(m))
        final = not first_line(m).startswith(b"SIP/2.0 1")
        if entry is not None:
            if entry[4]:
                entry[1] = float("inf")   # any answer ends an INVITE's resending
                if final:
                    self._ack(entry[0], m)
            elif final:
                del self.client[top_branch(m)]
        elif final and cseq_method(m) == b"INVITE" and first_line(m).startswith(b"SIP/2.0 2"):
            # A copy of a 2xx whose INVITE is done: its ACK again.
            ack = self.acks.get(value(m, b"call-id"))
            if ack:
                self.send(ack)
        self.inbox.append((m, at))

    def _run(self):
        names = {self.sock: "source", self.listen: "listen"}
        while self.running:
            ready, _, _ = select.select(list(names), [], [], 0.02)
            with self.cond:
                for s in ready:
                    try:
                        m = s.recv(65535)
                    except OSError:
                        return
                    self._received(m, names[s])
                now = time.time()
                for key, entry in list(self.client.items()):
                    req, due, interval, give_up, invite = entry
                    if now >= give_up:
                        del self.client[key]
                    elif now >= due:
                        self.send(req.datagram)
                        interval = interval * 2 if invite else min(interval * 2, T2)
                        entry[1], entry[2] = now + interval, interval
                self.cond.notify_all()


# --- The test ----------------------------------------------------------------------------------

class Grammar(unittest.TestCase):
    """801 (a generated phone) calls 802 (an RFC 3261 phone); a second generated phone on another
    loopback address of the longest form (15 characters) sends OPTIONS and registers 803."""

    @classmethod
    def setUpClass(cls):
        for name in NAMES:
            add_host(name.decode(), "127.0.0.1")
        cls.sw = Switch("db name = users.db\n", prepare=user_rows)
        cls.callee = ResendingPhone(cls.sw, b"802")
        cls.caller = GrammarPhone(cls.sw, number=b"801")
        cls.other = GrammarPhone(cls.sw, "127.100.100.100")

    @classmethod
    def tearDownClass(cls):
        cls.caller.close()
        cls.other.close()
        cls.callee.close()
        assert cls.sw.close() == 0

    def test_generated_requests(self):
        print("SIP_GRAMMAR_SEED=%d" % SEED, flush=True)
        rng = random.Random(SEED)
        end, n = time.time() + SECONDS, 0
        kinds = [self.invite_call, self.invite_call, self.options, self.register, self.extension]
        while time.time() < end and (COUNT == 0 or n < COUNT):
            self.serial = n
            rng.choice(kinds)(Gen(random.Random(rng.getrandbits(64))))
            n += 1
        print("%d requests of seed %d" % (n, SEED), flush=True)

    # Each exchange: a request of a party, its answers at the right socket with every copied
    # header whole.

    def top_via(self, g, party, branch):
        """The party's own Via: its address or a name, the listening port unless it asks for
        rport (then any or no port). Whether its answers come to the source socket."""
        rport = g.chance(0.4)
        host = party.host.encode() if g.chance(0.5) else g.host()
        if g.chance(0.1):
            host = party.host.encode() + b"." + g.case(b"sip.example.test")   # not the address: a name
        port = party.listen_port if not rport else g.pick([None, party.listen_port, 5060])
        return g.via(host, port, branch, rport=rport), rport

    def vias(self, g, party, branch):
        top, rport = self.top_via(g, party, branch)
        below = [g.proxy_via() for _ in range(g.pick([0, 0, 0, 1, 2, 5, 12]))]
        return g.joined(b"Via", [top] + below), rport

    def common(self, g, party, method, number, to_number, cseq=None, tag=None, to_tag_value=None):
        branch = g.branch()
        via_lines, rport = self.vias(g, party, branch)
        callid = g.callid()
        cseq = cseq if cseq is not None else g.r.randint(1, 2 ** 31 - 2)
        self.sender = g.address(number, tag or g.tag(), long_uri=True)
        headers = via_lines + [
            (b"From", g.render(self.sender)),
            (b"To", to_tag_value or g.from_to(to_number, long_uri=method != b"REGISTER")),
            (b"Call-ID", callid),
            (b"CSeq", b"%s%d" % (b"0" * g.pick([0, 1, 2, 300]) if g.chance(0.2) else b"", cseq) + g.lws() + method),
            (b"Max-Forwards", b"%d" % g.r.randint(5, 255)),
        ]
        return headers, branch, rport, callid, cseq

    def shuffle(self, g, headers):
        """Header lines in any order, lines of one kind (Via, Record-Route) in theirs."""
        keyed = [(g.r.random(), i, h) for i, h in enumerate(headers)]
        order = {}
        for k, i, (name, _) in keyed:
            if name in (b"Via", b"Record-Route"):
                order.setdefault(name, []).append(k)
        for name in order:
            order[name].sort()
        out, seen = [], {}
        for k, i, (name, v) in keyed:
            if name in order:
                k = order[name][seen.get(name, 0)]
                seen[name] = seen.get(name, 0) + 1
            out.append((k, i, (name, v)))
        out.sort()
        return [h for _, _, h in out]

    def exchange(self, party, req, branch, rport, what):
        """Sends req until answered; its answers, checked to have come where they must and to
        carry every copied header whole. The final answer."""
        try:
            self.assertLessEqual(len(req.datagram), DATAGRAM)
            party.start(req, branch)
            got = party.final(branch, timeout=20)
            self.assertIsNotNone(got, "no final answer")
            want = "source" if rport else "listen"
            for answer, at in got:
                self.assertEqual(at, want, "answered at the wrong port:\n" + text_of(answer))
                self.check_copied(req, answer, rport, party)
            return got[-1][0]
        except AssertionError as e:
            raise AssertionError("seed %d, request %d (%s): %s\n--- request ---\n%s" %
                                 (SEED, self.serial, what, e, text_of(req.datagram))) from None

    def check_copied(self, req, answer, rport, party):
        head = text_of(answer)
        sent, got = req.expect(b"Via"), values(answer, b"via")
        self.assertEqual(len(got), len(sent), "Vias:\n" + head)
        self.assertEqual(got[1:], sent[1:], "Vias below the top:\n" + head)
        s_proto, s_host, s_port, s_params = via_parts(sent[0])
        g_proto, g_host, g_port, g_params = via_parts(got[0])
        self.assertEqual((g_proto, g_host, g_port), (s_proto, s_host, s_port), head)
        marks = {b"received", b"rport"}
        self.assertEqual([p for p in g_params if p[0] not in marks], [p for p in s_params if p[0] not in marks], head)
        got_marks = dict(p for p in g_params if p[0] in marks)
        if rport:
            self.assertEqual(got_marks.get(b"rport"), b"%d" % party.port, head)
        if rport or s_host != party.host.encode():
            self.assertEqual(got_marks.get(b"received"), party.host.encode(), head)
        self.assertEqual(value(answer, b"from"), req.expect(b"From")[0], head)
        self.assertEqual(value(answer, b"call-id"), req.expect(b"Call-ID")[0], head)
        self.assertEqual(value(answer, b"cseq"), req.expect(b"CSeq")[0], head)
        to, sent_to = value(answer, b"to"), req.expect(b"To")[0]
        if to != sent_to:
            # The switch's own tag, added where the request had none.
            self.assertTrue(to.startswith(sent_to), head)
            self.assertRegex(to[len(sent_to):], rb"^ ?; ?tag ?= ?[%s]+$" % re.escape(TOKEN), head)

    def options(self, g):
        headers, branch, rport, _, _ = self.common(g, self.other, b"OPTIONS", b"803", b"802")
        headers += g.other_headers(g.pick([200, 2000, 30000]), b"OPTIONS")
        if g.chance(0.3):
            headers.append((b"Accept", g.case(b"application") + g.sep(b"/") + g.case(b"sdp")))
        ruri = g.pick([b"sip:" + g.user(b"802") + b"@" + g.host(), b"sip:" + g.host()]) + g.uri_params()
        req = Request(b"OPTIONS", ruri, self.shuffle(g, headers), gen=g)
        answer = self.exchange(self.other, req, branch, rport, "OPTIONS")
        self.assertEqual(first_line(answer), b"SIP/2.0 200 OK", text_of(answer))

    def extension(self, g):
        """A request of a method the switch does not know (a token, which may begin with the
        name of one it knows): 501, with the methods it takes."""
        method = g.pick([g.pick([b"INVITE", b"OPTIONS", b"BYE", b"REGISTER", b"ACK", b"INFO"]) + g.chars(TOKEN, g.r.randint(1, 8)),
                         g.chars(TOKEN, g.r.randint(1, g.pick([30, 30, 400]))).upper()])
        if method in (b"INVITE", b"CANCEL", b"BYE", b"OPTIONS", b"REGISTER", b"ACK", b"INFO", b"MESSAGE", b"PRACK",
                      b"SUBSCRIBE", b"NOTIFY", b"REFER", b"UPDATE", b"PUBLISH"):
            method += b"X"
        headers, branch, rport, _, _ = self.common(g, self.other, method, b"803", b"802")
        headers += g.other_headers(g.pick([200, 2000]), method)
        req = Request(method, b"sip:" + g.user(b"802") + b"@" + g.host() + g.uri_params(), self.shuffle(g, headers), gen=g)
        answer = self.exchange(self.other, req, branch, rport, method.decode())
        self.assertEqual(first_line(answer), b"SIP/2.0 501 Not Implemented", text_of(answer) + "\n" + text_of(req.datagram))
        self.assertIsNotNone(value(answer, b"allow"), text_of(answer))

    def register(self, g):
        headers, branch, rport, _, _ = self.common(g, self.other, b"REGISTER", b"803", b"803")
        # To names the same address of record as From.
        headers[-4] = (b"To", g.from_to(b"803"))
        contacts = []
        if g.chance(0.1):
            contacts = [(b"Contact", g.sws() + b"*" + g.sws())]
            headers.append((b"Expires", b"0"))
        elif g.chance(0.9):
            vals = []
            for _ in range(g.pick([1, 1, 1, 2, 3])):
                uri = g.uri(b"803", g.host(), self.other.listen_port, params=g.chance(0.5))
                v = g.name_addr(uri)
                if g.chance(0.4):
                    v += g.sep(b";") + g.case(b"expires") + g.sep(b"=") + b"%d" % g.r.randint(60, 7200)
                if g.chance(0.3):
                    v += g.sep(b";") + g.case(b"q") + g.sep(b"=") + g.pick([b"1", b"0.5", b"0.123", b"1.000", b"0"])
                vals.append(v + g.generic_params(1))
            contacts = g.joined(b"Contact", vals)
            if g.chance(0.5):
                headers.append((b"Expires", b"%d" % g.r.randint(60, 7200)))
        headers += contacts + g.other_headers(g.pick([200, 2000, 30000]), b"REGISTER")
        ruri = b"sip:" + g.host() + g.uri_params(1)
        req = Request(b"REGISTER", ruri, self.shuffle(g, headers), gen=g)
        answer = self.exchange(self.other, req, branch, rport, "REGISTER")
        self.assertEqual(first_line(answer), b"SIP/2.0 200 OK", text_of(answer) + "\n" + text_of(req.datagram))

    def invite_call(self, g):
        caller, callee = self.caller, self.callee
        callee.forget()
        ports = 10000 + 40 * (self.serial % 1000)
        offer, media = g.sdp(ports)
        headers, branch, rport, callid, cseq = self.common(g, caller, b"INVITE", b"801", b"802")
        sender = self.sender
        contact = g.name_addr(g.uri(b"801", g.host(), caller.listen_port, params=g.chance(0.5)))
        headers += [(b"Contact", contact + g.generic_params(1)),
                    (b"Content-Type", g.case(b"application") + g.sep(b"/") + g.case(b"sdp") +
                     (g.sep(b";") + b"charset" + g.sep(b"=") + b"utf-8" if g.chance(0.1) else b""))]
        if g.chance(0.3):
            # A path of any length a datagram holds: a route set the dialog keeps whole.
            routes = g.r.randint(1, 6) if g.chance(0.8) else g.r.randint(17, 120)
            headers += g.joined(b"Record-Route", [g.route() for _ in range(routes)])
        headers += g.other_headers(g.pick([200, 1000, 8000]), b"INVITE")
        ruri = b"sip:" + g.user(b"802") + b"@127.0.0.1" + g.uri_params()
        req = Request(b"INVITE", ruri, self.shuffle(g, headers), offer, gen=g)
        what = "INVITE offering %s" % b" ".join(media).decode()
        try:
            caller.start(req, branch)
            relayed = self.take_invite(callee, ports, len(media))
            if relayed is None:
                with caller.cond:
                    got = "\n".join(text_of(m) for m, _ in caller.inbox if top_branch(m) == branch)
                self.fail("the INVITE did not reach the callee; the caller got:\n" + got)
            offered = media_lines(body_of(relayed))
            # Every offered stream reaches the callee, in order: the audio the switch takes (the
            # last, all can be carried) on a line of its own, at the caller's port where the
            # switch does not relay; another audio with port 0; every other stream as offered.
            sent = media_lines(offer)
            self.assertEqual(len(offered), len(sent), "the callee's offer:\n" + text_of(relayed))
            audio_at = max(n for n, m in enumerate(media) if m == b"audio")
            for n, (line, own) in enumerate(zip(offered, sent)):
                want = (b"m=audio %d RTP/AVP " % (ports + 2 * n) if n == audio_at
                        else refused(own) if media[n] == b"audio" else own)
                self.assertTrue(line.startswith(want) if n == audio_at else line == want,
                                "stream %d of the callee's offer:\n%s" % (n, text_of(relayed)))
            answer = self.answer_to(offered)
            callee.respond(relayed, b"200 OK", answer)
        except AssertionError as e:
            raise AssertionError("seed %d, request %d (%s): %s\n--- request ---\n%s" %
                                 (SEED, self.serial, what, e, text_of(req.datagram))) from None
        ok = self.exchange(caller, req, branch, rport, what)
        try:
            self.assertEqual(first_line(ok), b"SIP/2.0 200 OK", text_of(ok))
            # The caller's answer mirrors its offer: the callee's line where it took the stream,
            # port 0 and the offer's formats where it did not.
            answered = media_lines(body_of(ok))
            self.assertEqual([l.split()[0][2:] for l in answered], media, text_of(ok))
            for n, (line, took, own) in enumerate(zip(answered, media_lines(answer), sent)):
                if n != audio_at:
                    self.assertEqual(line, refused(own) if took.split()[1] == b"0" else took,
                                     "stream %d of the answer:\n%s" % (n, text_of(ok)))
            if req.expect(b"Record-Route"):
                self.assertEqual(values(ok, b"record-route"), req.expect(b"Record-Route"), text_of(ok))
            leg = header(relayed, b"Call-ID")[9:]
            self.assertIsNotNone(callee.take(b"ACK ", leg, timeout=10), "the callee got no ACK")
        except AssertionError as e:
            raise AssertionError("seed %d, request %d (%s): %s\n--- request ---\n%s" %
                                 (SEED, self.serial, what, e, text_of(req.datagram))) from None
        if g.chance(0.4):
            # The caller presses a key: its dtmf-relay body may put its Signal after lines of
            # hundreds of characters. The callee is sent that key.
            digit = bytes([g.pick(b"0123456789")])
            lines = [b"Duration" + (g.wsp() if g.chance(0.3) else b"") + b"=" + b"0" * g.pick([0, 0, 300]) + b"160"]
            lines += [b"X-Pad=" + g.chars(ALPHANUM, g.r.randint(100, 600)) for _ in range(g.pick([0, 0, 1, 2]))]
            g.r.shuffle(lines)
            cseq += 1
            self.in_dialog(g, b"INFO", sender, ok, callid, cseq, ruri, leg,
                           [(b"Content-Type", g.case(b"application") + g.sep(b"/") + g.case(b"dtmf-relay"))],
                           CRLF.join(lines + [b"Signal=" + digit]) + CRLF, b"Signal=" + digit + CRLF)
        # The caller hangs up, in a form of its own.
        self.in_dialog(g, b"BYE", sender, ok, callid, cseq + 1, ruri, leg, g.other_headers(200, b"BYE"))

    def in_dialog(self, g, method, sender, ok, callid, cseq, ruri, leg, more, body=b"", relayed_body=b""):
        """A request of the caller in its call, in a form of its own (its From written anew: the
        same address and tag, other blanks, parameters in another order): the callee gets it
        (with relayed_body) and answers it, and the caller gets that 200."""
        caller, callee = self.caller, self.callee
        headers, branch, rport, _, _ = self.common(g, caller, method, b"801", b"802")
        headers = [h for h in headers if h[0] not in (b"From", b"To", b"Call-ID", b"CSeq")]
        headers += [(b"From", g.render(sender)), (b"To", value(ok, b"to")), (b"Call-ID", callid),
                    (b"CSeq", b"%d" % cseq + g.lws() + method)] + more
        req = Request(method, value(ok, b"contact") and self.target(ok) or ruri, self.shuffle(g, headers), body, gen=g)
        caller.start(req, branch)
        try:
            relayed = callee.take(method + b" ", leg, timeout=10)
            self.assertIsNotNone(relayed, "the %s did not reach the callee" % method.decode())
            self.assertEqual(body_of(relayed), relayed_body, text_of(relayed))
            callee.respond(relayed, b"200 OK")
        except AssertionError as e:
            raise AssertionError("seed %d, request %d (%s): %s\n--- request ---\n%s" %
                                 (SEED, self.serial, method.decode(), e, text_of(req.datagram))) from None
        done = self.exchange(caller, req, branch, rport, method.decode())
        self.assertEqual(first_line(done), b"SIP/2.0 200 OK", text_of(done))

    @staticmethod
    def target(ok):
        m = re.search(rb"<([^>]*)>", value(ok, b"contact"))
        return m.group(1) if m else value(ok, b"contact")

    @staticmethod
    def take_invite(callee, ports, count):
        """The switch's INVITE for the call whose streams are on ports (none after 10 s)."""
        own = re.compile(rb"^m=\S+ (%s) " % b"|".join(b"%d" % (ports + 2 * n) for n in range(count)), re.M)
        end = time.time() + 10
        with callee.cond:
            while True:
                for i, m in enumerate(callee.inbox):
                    if first_line(m).startswith(b"INVITE ") and own.search(body_of(m)):
                        return callee.inbox.pop(i)
                if time.time() >= end:
                    return None
                callee.cond.wait(end - time.time())

    @staticmethod
    def answer_to(offered):
        """The callee's answer: the first audio stream it can carry taken, and every other stream
        but audio at an even place (on its own port, the first format), the rest refused."""
        lines, taken = [], False
        for n, line in enumerate(offered):
            words = line[2:].split()
            if not taken and words[0] == b"audio" and words[1] != b"0" and (b"8" in words[3:] or b"0" in words[3:]):
                lines.append(b"m=audio 5000 RTP/AVP %s" % (b"8" if b"8" in words[3:] else b"0"))
                taken = True
            elif words[0] != b"audio" and words[1] != b"0" and n % 2 == 0:
                lines.append(b"m=%s %d %s %s" % (words[0], 6000 + 2 * n, words[2], words[3]))
            else:
                lines.append(refused(line))
        return (b"v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                + CRLF.join(lines) + CRLF)


if __name__ == "__main__":
    main()
