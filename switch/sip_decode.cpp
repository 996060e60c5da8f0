#include "sip_decode.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "composer.h"
#include "settings.h"
#include "sip_text.h"
#include "swlog.h"

int g_rand_counter = 200277;

namespace {

// Where needle first stands in text, "a" to "z" folded to capitals; npos when nowhere.
std::size_t find_nocase(std::string_view text, std::string_view needle)
{
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i)
        if (Sip_Prefix(text.substr(i), needle)) return i;
    return std::string_view::npos;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Copies text into out (size bytes, terminated) with every "%" and two hex digits, in either
// case, turned into the character they stand for; a "%" without two hex digits stays as it is.
// Returns the length written; -1 when the text, its escapes undone, does not fit (out is then
// empty: a text cut short would be another).
long unescape(std::string_view text, char* out, std::size_t size)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (n + 1 >= size) {
            out[0] = '\0';
            return -1;
        }
        int hi = -1, lo = -1;
        if (text[i] == '%' && i + 2 < text.size() && (hi = hex_digit(text[i + 1])) >= 0 &&
            (lo = hex_digit(text[i + 2])) >= 0) {
            out[n++] = static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out[n++] = text[i];
        }
    }
    out[n] = '\0';
    return static_cast<long>(n);
}

// A user part into a number field, whole: false, and user empty, when it does not fit.
bool take_user(Text<50>& user, std::string_view text)
{
    user.clear();
    if (text.size() >= user.capacity) return false;
    copy_text(user, text);
    return true;
}

// Splits text at blanks (runs of blanks count as one); the next word or an empty view.
std::string_view next_word(std::string_view& rest)
{
    rest = skip_blanks(rest);
    std::size_t end = find_first_of_or_end(rest, " ");
    std::string_view word = rest.substr(0, end);
    rest = rest.substr(end);
    return word;
}

void Decode_StartLine(std::string_view line, SIP_MSG_T& msg)
{
    msg.msg_type = SIP_OTHER;
    msg.status_code = 0;
    if (Sip_Prefix(line, "SIP/")) {
        next_word(line);
        msg.status_code = Sip_Atoi(next_word(line));
        msg.reason = msg.arena.put(next_word(line));
        msg.msg_type = Sip_Status_Type(msg.status_code);
        return;
    }
    msg.msg_type = Decode_Method(next_word(line));
    msg.request_uri = msg.arena.put(next_word(line));
    msg.version = msg.arena.put(next_word(line));
}

void Decode_Via_Line(std::string_view line, SIP_MSG_T& msg)
{
    if (soft_inet_enable == 1) {
        // The reply address is already the datagram's source; the Via only says whether the
        // sender knows its own public address.
        std::string_view host;
        int port = 0;
        Decode_Via(line, host, port);
        msg.inet = host == msg.reply_ip.view() ? 1 : 0;
        return;
    }
    // Only an address is a reply address: a name, whatever its length, is none.
    std::string_view host;
    Decode_Via(line, host, msg.reply_port);
    msg.reply_ip.clear();
    if (host.size() < msg.reply_ip.capacity) copy_text(msg.reply_ip, host);
}

// Header names the switch keeps, and the slot of each. A name is matched whole, without regard
// to case; the decoder hands every line over in its long form.
enum class Slot { via, from, to, callid, cseq, contact, expires, ctype, clength, auth, proxy_auth,
                  user_agent, event, priority, kinfo, kcallid, refer_to, referred_by, max_forwards,
                  record_route, require };
struct HeaderName {
    std::string_view name;
    Slot slot;
};
constexpr HeaderName kHeaders[] = {
    {"Via", Slot::via},
    {"From", Slot::from},
    {"To", Slot::to},
    {"Call-ID", Slot::callid},
    {"CSeq", Slot::cseq},
    {"Contact", Slot::contact},
    {"Expires", Slot::expires},
    {"Content-Type", Slot::ctype},
    {"Content-Length", Slot::clength},
    {"Authorization", Slot::auth},
    {"Proxy-Authorization", Slot::proxy_auth},
    {"Proxy-Authenticate", Slot::proxy_auth},
    {"WWW-Authorization", Slot::auth},
    {"WWW-Authenticate", Slot::auth},
    {"User-Agent", Slot::user_agent},
    {"Event", Slot::event},
    {"Priority", Slot::priority},
    {"Kelvanor-Info", Slot::kinfo},
    {"Kelvanor-Callid", Slot::kcallid},
    {"Refer-To", Slot::refer_to},
    {"Referred-By", Slot::referred_by},
    {"Max-Forwards", Slot::max_forwards},
    {"Record-Route", Slot::record_route},
    {"Require", Slot::require},
};

// The one-letter names phones and proxies use for long ones (the SIP stacks of Debian know these).
struct CompactName {
    char letter;
    std::string_view name;
};
constexpr CompactName kCompactNames[] = {
    {'a', "Accept-Contact"}, {'b', "Referred-By"},    {'c', "Content-Type"},
    {'d', "Request-Disposition"}, {'e', "Content-Encoding"}, {'f', "From"},
    {'i', "Call-ID"},        {'j', "Reject-Contact"}, {'k', "Supported"},
    {'l', "Content-Length"}, {'m', "Contact"},        {'n', "Identity-Info"},
    {'o', "Event"},          {'r', "Refer-To"},       {'s', "Subject"},
    {'t', "To"},             {'u', "Allow-Events"},   {'v', "Via"},
    {'x', "Session-Expires"}, {'y', "Identity"},
};

bool same_name(std::string_view a, std::string_view b) { return a.size() == b.size() && Sip_Prefix(a, b); }

bool is_lws(char c) { return c == ' ' || c == '\t'; }

// The name of a header line: up to its colon, without the blanks and tabs before it; empty for
// a line without a colon.
std::string_view header_name(std::string_view line)
{
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && is_lws(name.back())) name.remove_suffix(1);
    return name;
}

// The long name of a header name as the switch spells it: a compact letter's long name, a kept
// header's own spelling, or the name as it came.
std::string_view long_name(std::string_view name)
{
    if (name.size() == 1) {
        for (const CompactName& c : kCompactNames)
            if (c.letter == name[0] || c.letter == (name[0] | 0x20)) return c.name;
    }
    for (const HeaderName& h : kHeaders)
        if (same_name(name, h.name)) return h.name;
    return name;
}

// Whether a Contact value is the "*" that stands for every binding (with or without
// parameters), not a display name that begins with one ("*79 <sip:...>", "* <sip:...>").
bool contact_star(std::string_view value)
{
    if (value.empty() || value[0] != '*') return false;
    const std::size_t next = value.find_first_not_of(" \t", 1);
    return next == std::string_view::npos || value[next] == ';';
}

// Where the quoted string that starts text (at its '"') ends: just after its closing quote,
// a backslash taking the character after it whatever it is; npos when it is not closed.
std::size_t quoted_end(std::string_view text)
{
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] == '\\') ++i;
        else if (text[i] == '"') return i + 1;
    }
    return std::string_view::npos;
}

// The URI of one name-addr or addr-spec value (between "<" and ">" after a display name,
// quoted or plain, else up to ";", "," or a blank) and, in params, what follows it: its
// parameters. Empty when there is none: an unclosed quote or "<", a display name with no "<".
std::string_view addr_uri(std::string_view value, std::string_view& params)
{
    params = {};
    value = skip_blanks(value);
    std::size_t name_end = 0;
    if (!value.empty() && value[0] == '"') {
        name_end = quoted_end(value);
        if (name_end == std::string_view::npos) return {};
    }
    const std::size_t open = value.find('<', name_end);
    if (open != std::string_view::npos && (name_end > 0 || open < find_first_of_or_end(value, ";,"))) {
        const std::size_t close = value.find('>', open);
        if (close == std::string_view::npos) return {};
        params = value.substr(close + 1);
        return value.substr(open + 1, close - open - 1);
    }
    if (name_end > 0) return {};
    const std::size_t end = find_first_of_or_end(value, ";, ");
    params = value.substr(end);
    return value.substr(0, end);
}


// Writes a header field, its folds already joined, as one line in the switch's one form: the
// long name (name), ": " and the value with every run of blanks and tabs outside quoted strings
// one blank, none at either end. The line written; empty when it does not fit out.
std::string_view one_form(std::string_view field, std::string_view name, char* out, std::size_t size)
{
    Composer m(out, size);
    m.raw(name).raw(":");
    std::string_view value = field.substr(field.find(':') + 1);
    while (!value.empty() && is_lws(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_lws(value.back())) value.remove_suffix(1);
    if (value.empty()) return m.view();
    // Most lines are in the one form already: taken whole, without a look at each character.
    bool plain = true;
    for (std::size_t i = 0; i < value.size() && plain; ++i)   // value ends in no blank: i + 1 is in it
        plain = value[i] != '\t' && value[i] != '"' && !(value[i] == ' ' && value[i + 1] == ' ');
    if (plain) return m.raw(" ").raw(value).view();
    bool blank = true;   // a blank before the value's first word is written as the one after ":"
    for (std::size_t i = 0; i < value.size();) {
        if (is_lws(value[i])) {
            blank = true;
            ++i;
            continue;
        }
        if (blank) m.raw(" ");
        blank = false;
        std::size_t end = 0;
        if (value[i] == '"') {
            const std::size_t q = quoted_end(value.substr(i));
            end = q == std::string_view::npos ? value.size() : i + q;
        } else {
            for (end = i + 1; end < value.size() && !is_lws(value[end]) && value[end] != '"'; ++end) {
            }
        }
        m.raw(value.substr(i, end - i));
        i = end;
    }
    return m.view();
}

// The slot of a header name as it came (compact or long, in any case); null for a header the
// switch does not use.
const HeaderName* kept_header(std::string_view name)
{
    // A name no kept header has the length of is passed over at once.
    const std::string_view full = name.size() == 1 ? long_name(name) : name;
    for (const HeaderName& h : kHeaders)
        if (same_name(full, h.name)) return &h;
    return nullptr;
}

// A header field (its folds joined) written in the one form into the message's memory: alone,
// or after the lines of block (the Vias or Record-Routes before it), CRLF between them. The
// text written: the line, or the block with the line; block as it was when nothing was written.
SipText keep_field(SipArena& arena, std::string_view field, std::string_view name, const SipText& block = {})
{
    const std::size_t bound = name.size() + 2 + field.size();
    if (block.empty()) {
        char* at = arena.open(bound);
        if (at == nullptr) return {};
        return arena.commit(one_form(field, name, at, bound + 1).size());
    }
    char* at = arena.reopen(block, 2 + bound);
    if (at == nullptr) return block;
    at[block.n] = '\r';
    at[block.n + 1] = '\n';
    const std::size_t n = one_form(field, name, at + block.n + 2, bound + 1).size();
    return arena.commit(n == 0 ? block.n : block.n + 2 + n);
}

// The option tags of a Require line, added to those of the lines before it.
void take_required(std::string_view line, SIP_MSG_T& msg)
{
    std::string_view value;
    if (Decode_HeaderValue(line, value) < 0 || value.empty()) return;
    char* at = msg.arena.open(msg.required.n + 2 + value.size());
    if (at == nullptr) return;
    Composer m(at, msg.required.n + 3 + value.size());
    m.raw(msg.required.view()).raw(msg.required.empty() ? "" : ", ").raw(value);
    msg.required = msg.arena.commit(m.size());
}

// One value of a Contact header. The value with the highest "q" is kept, the first among equals.
void take_contact_value(std::string_view value, std::string_view line, SIP_MSG_T& msg)
{
    const int q = Decode_Contact_Q(value);
    ++msg.contact_values;
    if (contact_star(value)) msg.contact_star = 1;
    if (msg.contact_values > 1 && q <= msg.contact_q) return;
    msg.contact_q = q;
    std::string_view uri;
    if (line.size() >= 9 && line.substr(9) == value) {
        // The line holds that value alone: it is kept as it stands.
        msg.contact_line = SipText{line.data(), line.size()};
    } else {
        char* at = msg.arena.open(9 + value.size());
        if (at == nullptr) return;
        Composer m(at, 10 + value.size());
        m.raw("Contact: ").raw(value);
        msg.contact_line = msg.arena.commit(m.size());
    }
    Decode_Contact_Uri(msg.contact_line.view(), uri);
    msg.contact_uri = msg.arena.put(uri);
}

// A header field the switch uses (its folds joined), kept whole in its slot.
void Decode_Header(const HeaderName& h, std::string_view field, SIP_MSG_T& msg)
{
    SipText* slot = nullptr;
    switch (h.slot) {
    case Slot::via: {
        // The top Via says where answers go; every one is sent back.
        const bool top = msg.via_line.empty();
        msg.via_line = keep_field(msg.arena, field, h.name, msg.via_line);
        if (top && !msg.via_line.empty()) Decode_Via_Line(msg.via_line.view(), msg);
        return;
    }
    case Slot::record_route: msg.record_route = keep_field(msg.arena, field, h.name, msg.record_route); return;
    case Slot::contact: {
        const SipText line = keep_field(msg.arena, field, h.name);
        std::string_view rest;
        Decode_HeaderValue(line.view(), rest);
        if (rest.empty()) take_contact_value(rest, line.view(), msg);   // a Contact with no URI at all is still one
        while (!rest.empty()) {
            const std::string_view value = Sip_Next_Value(rest);
            if (!value.empty()) take_contact_value(value, line.view(), msg);
        }
        return;
    }
    case Slot::require: take_required(keep_field(msg.arena, field, h.name).view(), msg); return;
    case Slot::from: slot = &msg.from_line; break;
    case Slot::to: slot = &msg.to_line; break;
    case Slot::callid: slot = &msg.callid_line; break;
    case Slot::cseq: slot = &msg.cseq_line; break;
    case Slot::expires: slot = &msg.expires_line; break;
    case Slot::ctype: slot = &msg.content_type_line; break;
    case Slot::clength: slot = &msg.content_length_line; break;
    case Slot::auth: slot = &msg.auth_line; break;
    case Slot::proxy_auth: slot = &msg.proxy_auth_line; break;
    case Slot::user_agent: slot = &msg.user_agent_line; break;
    case Slot::event: slot = &msg.event_line; break;
    case Slot::priority: slot = &msg.priority_line; break;
    case Slot::kinfo: slot = &msg.kelvanor_info_line; break;
    case Slot::kcallid: slot = &msg.kelvanor_callid_line; break;
    case Slot::refer_to: slot = &msg.refer_to_line; break;
    case Slot::referred_by: slot = &msg.referred_by_line; break;
    case Slot::max_forwards: slot = &msg.max_forwards_line; break;
    }
    *slot = keep_field(msg.arena, field, h.name);
}

// Visits the lines of a body (cut at CR; a last line without CR is taken too) until an empty
// line or the end, each without its leading blanks. fn returns false to stop (result -1).
template <typename Fn>
int for_each_body_line(std::string_view body, Fn fn)
{
    std::string_view rest = body;
    for (;;) {
        if (rest.empty()) return 0;
        CutLine c = Decode_GetLine(rest);
        if (c.line.empty()) return 0;
        if (!fn(skip_blanks(c.line))) return -1;
        if (!c.has_next) return 0;
        rest = c.next;
    }
}

// The payload number of an "a=rtpmap:" or "a=fmtp:" line (name gives which) and, in rest, the
// text after it; -1 for another line or a number that is no payload type (0 to 127).
int attribute_payload(std::string_view line, std::string_view name, std::string_view& rest)
{
    if (!Sip_Prefix(line, name)) return -1;
    std::string_view value = line.substr(name.size());
    const std::string_view number = next_word(value);
    if (number.empty() || number.size() > 3 || number.find_first_not_of("0123456789") != std::string_view::npos)
        return -1;
    const int payload = Sip_Atoi(number);
    rest = skip_blanks(value);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    return payload <= 127 ? payload : -1;
}

// True when the payload numbers of an audio line name payload.
bool lists_payload(std::string_view formats, int payload)
{
    for (std::string_view w = next_word(formats); !w.empty(); w = next_word(formats))
        if (w.find_first_not_of("0123456789") == std::string_view::npos && w.size() <= 3 && Sip_Atoi(w) == payload)
            return true;
    return false;
}

// One audio stream of a description as read so far: its media line's port, transport and
// payload numbers, and the lines after it that belong to it. A payload's fmtp line may stand
// before its rtpmap line, so the fmtp lines are kept until the stream ends.
struct AudioStream {
    int index = -1;                         // its place among the description's streams
    int port = 0;
    std::string_view proto;                 // as written
    std::string_view formats;               // its payload numbers
    std::string_view ip;                    // its own "c=" address; empty when it has none
    int dir = -1;                           // its own direction attribute; -1 when it gives none
    bool pcma = false, pcmu = false;        // by static number or by rtpmap name
    bool whole = true;                      // its line has a transport and formats
    SdpEvent event;
    // From its first attribute line to the end of its last: the fmtp of its events is looked
    // up there once the stream ends.
    const char* attrs_begin = nullptr;
    const char* attrs_end = nullptr;

    int codec() const { return pcma && pcmu ? 3 : pcmu ? 2 : pcma ? 1 : 0; }
};

// Why a stream of that port, transport and codec set cannot be carried (a Warning code), 0
// when it can: plain RTP, with or without the feedback extension (RFC 4585), carrying G.711
// on a port. Secure and other transports are not plain RTP.
int audio_refusal(int port, std::string_view proto, int codec)
{
    if (port < 1) return kWarnMediaType;
    if (proto != "RTP/AVP" && proto != "RTP/AVPF") return kWarnTransport;
    if (codec == 0) return kWarnFormat;
    return 0;
}

// The media line of an audio stream, from "audio": port, transport, and the static numbers
// of G.711 among its payloads.
AudioStream Decode_Sdp_Audio(std::string_view text)
{
    AudioStream s;
    text = text.substr(5 < text.size() ? 5 : text.size());   // "audio"
    s.port = Sip_Atoi_Port(next_word(text));
    s.proto = next_word(text);
    s.formats = text;
    for (std::string_view w = next_word(text); !w.empty(); w = next_word(text)) {
        int payload = Sip_Atoi(w);
        // Sip_Atoi also gives 0 for a word that is no number; only zeros name payload 0.
        if (payload == 0 && w.find_first_not_of('0') != std::string_view::npos) continue;
        if (payload == 0) s.pcmu = true;
        if (payload == 8) s.pcma = true;
    }
    return s;
}

// True when rest (an rtpmap value after its number) names encoding at 8000 Hz, mono: the
// name in any case (RFC 4855), the channel count left out or 1.
bool names_encoding(std::string_view rest, std::string_view encoding)
{
    if (!Sip_Prefix(rest, encoding)) return false;
    const std::string_view after = rest.substr(encoding.size());
    return after.empty() || after == "/1";
}

// The direction an "a=" line gives ("a=sendonly" and its kin); -1 for any other line.
int direction_of(std::string_view line)
{
    for (int dir : {SDP_SENDRECV, SDP_SENDONLY, SDP_RECVONLY, SDP_INACTIVE}) {
        const std::string_view want = dir == SDP_SENDRECV ? "sendrecv" : Sdp_Dir_Text(dir);
        if (line.substr(0, 2) == "a=" && line.substr(2) == want) return dir;
    }
    return -1;
}

// An attribute line within an audio stream: its direction, its fmtp lines, and the rtpmap
// lines that name G.711 on another number or its telephone events. Only telephone-event at
// the audio codecs' clock rate can go with them; the first listed wins.
void audio_attribute(AudioStream& s, std::string_view line)
{
    if (const int dir = direction_of(line); dir >= 0) s.dir = dir;
    std::string_view rest;
    if (attribute_payload(line, "a=fmtp:", rest) >= 0) return;   // taken once the stream ends
    const int payload = attribute_payload(line, "a=rtpmap:", rest);
    if (payload < 0 || !lists_payload(s.formats, payload)) return;
    if (names_encoding(rest, "PCMA/8000")) s.pcma = true;
    if (names_encoding(rest, "PCMU/8000")) s.pcmu = true;
    if (names_encoding(rest, "telephone-event/8000") && s.event.payload < 0) s.event.payload = payload;
}

// The fmtp value of the stream's event payload; one longer than the field is left out rather
// than cut, since a cut list of events names other events.
void event_fmtp(AudioStream& s)
{
    if (s.event.payload < 0 || s.attrs_begin == nullptr) return;
    const std::string_view lines(s.attrs_begin, static_cast<std::size_t>(s.attrs_end - s.attrs_begin));
    for_each_body_line(lines, [&s](std::string_view line) {
        std::string_view rest;
        if (attribute_payload(line, "a=fmtp:", rest) != s.event.payload) return true;
        if (rest.size() < sizeof s.event.fmtp.s) copy_text(s.event.fmtp, rest);
        return false;
    });
}

// The audio streams of a description, as they end, and the one whose media the switch takes:
// the last it can carry, or, when it can carry none, the last audio stream, which then tells
// why. So a stream the board cannot carry never hides one it can, wherever it stands.
struct AudioChoice {
    AudioStream open, taken;
    bool in_audio = false, any = false, carried = false;

    void end_stream()
    {
        if (!in_audio) return;
        in_audio = false;
        event_fmtp(open);
        const bool can = audio_refusal(open.port, open.proto, open.codec()) == 0;
        if (can || !carried) {
            taken = open;
            carried = can;
            any = true;
        }
    }
};

// The transport of the stream taken, kept only when it is a token (RFC 4566) that fits: it
// is quoted back in a Warning.
void take_proto(std::string_view proto, SIP_MSG_T& msg)
{
    constexpr std::string_view kProtoChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/.+-_";
    if (proto.size() < sizeof msg.sdp_proto.s && proto.find_first_not_of(kProtoChars) == std::string_view::npos)
        copy_text(msg.sdp_proto, proto);
    else
        msg.sdp_proto.clear();
}

// False when a media line lacks its transport or formats, so that no answer can repeat it.
bool whole_stream(std::string_view line)
{
    next_word(line);   // the media, which the line starts with
    next_word(line);   // the port: an answer writes its own
    return !next_word(line).empty() && !next_word(line).empty();
}

int Decode_Sdp(std::string_view body, SIP_MSG_T& msg)
{
    AudioChoice audio;
    SdpShape& shape = msg.sdp_shape;
    const char* media_begin = nullptr;   // the first m= line
    const char* media_end = nullptr;     // the end of the last one read
    bool broken = false;                 // a stream other than audio lacks words
    int broken_audios = 0;               // audio streams that lack them
    std::string_view session_ip;   // the session's "c=" address, before any media line
    int session_dir = SDP_SENDRECV;
    bool in_media = false;         // a media line was read: what follows belongs to it
    // The whole description is read, however long and however many streams it has: phones with
    // ICE write a kilobyte of candidates, video phones list dozens of formats, and a stream
    // passed over would be missing from the answer.
    const int r = for_each_body_line(body, [&](std::string_view line) {
        if (line.empty()) return true;
        if (in_media) media_end = line.data() + line.size();   // a stream's lines are kept with it
        switch (line[0]) {
        case 'c': {
            std::size_t blank = line.rfind(' ');
            if (blank == std::string_view::npos) return false;
            if (!in_media) session_ip = line.substr(blank + 1);
            else if (audio.in_audio) audio.open.ip = line.substr(blank + 1);
            return true;
        }
        case 'm': {
            std::size_t eq = line.find('=');
            if (eq == std::string_view::npos) return false;
            std::string_view media = skip_blanks(line.substr(eq + 1));
            if (media.empty()) return false;
            audio.end_stream();
            in_media = true;
            if (media_begin == nullptr) media_begin = line.data();
            media_end = line.data() + line.size();
            const int index = shape.count++;
            const bool whole = whole_stream(media);
            if (media.substr(0, 5) == "audio") {
                audio.open = Decode_Sdp_Audio(media);
                audio.open.index = index;
                audio.open.whole = whole;
                audio.in_audio = true;
                if (!whole) ++broken_audios;
            } else {
                broken = broken || !whole;
            }
            return true;
        }
        case 'a':
            if (audio.in_audio) {
                if (audio.open.attrs_begin == nullptr) audio.open.attrs_begin = line.data();
                audio.open.attrs_end = line.data() + line.size();
                audio_attribute(audio.open, line);
            } else if (const int dir = direction_of(line); !in_media && dir >= 0) {
                session_dir = dir;   // a hold may be the session's direction; the last given wins
            }
            return true;
        default:
            return true;   // all other lines carry nothing the switch uses
        }
    });
    audio.end_stream();
    const AudioStream& s = audio.taken;
    if (media_begin != nullptr) shape.lines = std::string_view(media_begin, static_cast<std::size_t>(media_end - media_begin));
    // Only the audio taken need not have every word: the switch writes that line from its own media.
    shape.audio = audio.any ? s.index : -1;
    shape.session_dir = session_dir;
    msg.sdp_shape_broken = broken || broken_audios > (audio.any && !s.whole ? 1 : 0) ? 1 : 0;
    if (audio.any) {
        msg.sdp_port = s.port;
        take_proto(s.proto, msg);
        msg.sdp_codec = s.codec();
        msg.sdp_event = s.event;
    }
    // A stream's own address and direction stand over the session's (RFC 4566 5.7, 6).
    copy_text(msg.sdp_ip, audio.any && !s.ip.empty() ? s.ip : session_ip);
    msg.sdp_dir = audio.any && s.dir >= 0 ? s.dir : session_dir;
    return r;
}

int Decode_DtmfRelay(std::string_view body, SIP_MSG_T& msg)
{
    int r = for_each_body_line(body, [&msg](std::string_view line) {
        if (!Sip_Prefix(line, "Signal")) return true;
        std::size_t eq = line.rfind('=');
        if (eq == std::string_view::npos) return false;
        msg.dtmf_signal = msg.arena.put(skip_blanks(line.substr(eq + 1)));
        return true;
    });
    return r < 0 ? -1 : 1;
}

void Decode_Body(std::string_view body, SIP_MSG_T& msg)
{
    if (body.empty()) return;
    switch (Decode_ContentType(msg)) {
    case 1:
        msg.has_sdp = 1;
        msg.sdp_body = msg.arena.put(body);
        Decode_Sdp(msg.sdp_body.view(), msg);
        break;
    case 2:
        msg.has_dtmf = 1;
        msg.dtmf_body = msg.arena.put(body);
        Decode_DtmfRelay(msg.dtmf_body.view(), msg);
        break;
    case 3:
        msg.has_text = 1;
        msg.text_body = msg.arena.put(body);
        break;
    default:
        break;   // a body of another type is not kept
    }
}

// A digest parameter's quoted value (between its quotes), its quoted-pairs undone, into out,
// whole.
void take_quoted(std::string_view inside, SipLine& out)
{
    if (inside.find('\\') == std::string_view::npos) {
        out.assign(inside);
        return;
    }
    SipLineComposer m(out, inside.size());
    for (std::size_t i = 0; i < inside.size(); ++i) {
        if (inside[i] == '\\' && i + 1 < inside.size()) ++i;
        m.raw(inside.substr(i, 1));
    }
}

// Digest parameters, read as comma-separated name=value pairs, each value whole.
int Decode_Digest(std::string_view line, DigestParams& out)
{
    std::string_view value;
    if (Decode_HeaderValue(line, value) < 0) return -1;
    std::size_t blank = value.find(' ');
    if (blank == std::string_view::npos) return -1;
    std::string_view rest = value.substr(blank + 1);

    struct Field { std::string_view name; SipLine* out; };
    const Field fields[] = {
        {"username", &out.username}, {"realm", &out.realm},         {"nonce", &out.nonce},
        {"uri", &out.uri},           {"response", &out.response},   {"algorithm", &out.algorithm},
    };

    for (;;) {
        std::size_t start = rest.find_first_not_of(" ,");
        if (start == std::string_view::npos) break;
        rest = rest.substr(start);
        std::size_t name_end = find_first_of_or_end(rest, "=, ");
        std::string_view name = rest.substr(0, name_end);
        rest = skip_blanks(rest.substr(name_end));
        if (rest.empty() || rest[0] != '=') {   // a bare token carries no value
            std::size_t comma = find_first_of_or_end(rest, ",");
            rest = rest.substr(comma);
            continue;
        }
        rest = skip_blanks(rest.substr(1));
        SipLine* to = nullptr;
        for (const Field& f : fields) {
            if (same_name(name, f.name)) to = f.out;
        }
        std::string_view plain;   // the value as written, without its quotes
        if (!rest.empty() && rest[0] == '"') {
            // Up to the closing quote, a backslash taking the character after it; an unclosed
            // one runs to the end.
            const std::size_t end = quoted_end(rest);
            const std::string_view inside = rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 2);
            if (to != nullptr) take_quoted(inside, *to);
            plain = inside;
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        } else {
            std::size_t comma = find_first_of_or_end(rest, ",");
            plain = rest.substr(0, comma);
            while (!plain.empty() && plain.back() == ' ') plain.remove_suffix(1);
            if (to != nullptr) to->assign(plain);
            rest = rest.substr(comma);
        }
        // Skip whatever stands between the value and the next comma.
        rest = rest.substr(find_first_of_or_end(rest, ","));

        if (same_name(name, "stale")) {
            if (same_name(plain, "FALSE")) out.stale = 0;
            if (same_name(plain, "TRUE")) out.stale = 1;
        }
    }
    return 1;
}

}  // namespace

std::string_view Decode_Param_Value(std::string_view params, std::string_view name, bool& found)
{
    found = false;
    while (!params.empty()) {
        const std::size_t semi = params.find(';');
        if (semi == std::string_view::npos) return {};
        params = skip_blanks(params.substr(semi + 1));
        const std::size_t name_end = find_first_of_or_end(params, "=; ,");
        if (!same_name(params.substr(0, name_end), name)) continue;
        found = true;
        std::string_view rest = skip_blanks(params.substr(name_end));
        if (rest.empty() || rest[0] != '=') return {};
        rest = skip_blanks(rest.substr(1));
        return rest.substr(0, find_first_of_or_end(rest, "; ,"));
    }
    return {};
}

int Decode_Method(std::string_view text)
{
    struct Method { std::string_view name; int type; };
    constexpr Method kMethods[] = {
        {"INVITE", SIP_INVITE}, {"CANCEL", SIP_CANCEL},   {"BYE", SIP_BYE},
        {"OPTIONS", SIP_OPTIONS}, {"REGISTER", SIP_REGISTER}, {"ACK", SIP_ACK},
        {"INFO", SIP_INFO},     {"MESSAGE", SIP_MESSAGE}, {"PRACK", SIP_PRACK},
        {"SUBSCRIBE", SIP_SUBSCRIBE}, {"NOTIFY", SIP_NOTIFY}, {"REFER", SIP_REFER},
    };
    for (const Method& m : kMethods) {
        if (text == m.name) return m.type;   // a method is a token, matched whole: INVITEX is none
    }
    return SIP_OTHER;
}

int Sip_Status_Type(int code)
{
    if (code == 100) return SIP_RES_100;
    if (code == 180 || code == 182 || code == 183) return SIP_RES_180;
    if (code == 200) return SIP_RES_200;
    constexpr int kFailures[] = {300, 301, 302, 305, 410, 413, 414, 415, 416, 420, 421, 423, 491, 493,
                                 513, 600, 603, 604, 606};
    if ((code >= 400 && code <= 408) || (code >= 480 && code <= 488) || (code >= 500 && code <= 505))
        return SIP_RES_ERROR;
    for (int f : kFailures) {
        if (code == f) return SIP_RES_ERROR;
    }
    return SIP_OTHER;
}

int Decode_ContentType(const SIP_MSG_T& msg)
{
    std::string_view value;
    if (Decode_HeaderValue(msg.content_type_line.view(), value) < 0) return -1;
    if (Sip_Media_Type_Is(value, "application", "sdp")) return 1;
    if (Sip_Media_Type_Is(value, "application", "dtmf-relay")) return 2;
    if (Sip_Media_Type_Is(value, "application", "text") || Sip_Media_Type_Is(value, "text", "plain")) return 3;
    return 0;
}

int Decode_Via(std::string_view line, std::string_view& host, int& port)
{
    std::string_view value;
    if (Decode_HeaderValue(line, value) < 0) return -1;
    port = 5060;
    std::size_t slash1 = value.find('/');
    if (slash1 == std::string_view::npos) return -1;
    std::size_t slash2 = value.find('/', slash1 + 1);
    if (slash2 == std::string_view::npos) return -1;
    // "SIP / 2.0 / UDP host : port": blanks may stand around each slash and colon.
    std::string_view transport = skip_blanks(value.substr(slash2 + 1));
    std::size_t blank = transport.find(' ');
    if (transport.empty() || blank == std::string_view::npos) return -1;
    std::string_view sent_by = skip_blanks(transport.substr(blank + 1));
    // The top value ends at a comma or at the end of its line.
    std::size_t host_end = find_first_of_or_end(sent_by, ": ;,\r\t");
    host = sent_by.substr(0, host_end);
    std::string_view after = skip_blanks(sent_by.substr(host_end));
    if (!after.empty() && after[0] == ':') {
        std::string_view rest = skip_blanks(after.substr(1));
        port = Sip_Atoi_Port(rest.substr(0, find_first_of_or_end(rest, " ;,\r\t")));
    }
    return 1;
}

int Decode_Header_Values(std::string_view block, std::string_view* values, int max)
{
    int n = 0;
    for (CutLine c{{}, block, !block.empty()}; c.has_next;) {
        c = Decode_GetLine(c.next);
        std::string_view value;
        if (Decode_HeaderValue(c.line, value) < 0) continue;
        while (!value.empty()) {
            // A comma inside a quoted display name or a URI parts nothing.
            std::size_t end = 0;
            for (bool quoted = false, angle = false; end < value.size(); ++end) {
                const char ch = value[end];
                if (ch == '"' && !angle) quoted = !quoted;
                else if (ch == '\\' && quoted) ++end;
                else if (ch == '<' && !quoted) angle = true;
                else if (ch == '>' && !quoted) angle = false;
                else if (ch == ',' && !quoted && !angle) break;
            }
            std::string_view one = skip_blanks(value.substr(0, std::min(end, value.size())));
            while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
            value = end < value.size() ? value.substr(end + 1) : std::string_view();
            if (one.empty()) continue;
            if (values == nullptr) {
                ++n;
                continue;
            }
            if (n == max) return -1;
            values[n++] = one;
        }
    }
    return n;
}

int Decode_Route(std::string_view value, SipHost& host, int& port, bool& loose)
{
    const std::size_t sip = find_nocase(value, "sip:");
    if (sip == std::string_view::npos) return -1;
    std::string_view uri = value.substr(sip + 4);
    uri = uri.substr(0, find_first_of_or_end(uri, ">"));
    const std::size_t at = uri.find('@');
    if (at != std::string_view::npos) uri = uri.substr(at + 1);
    const std::size_t host_end = find_first_of_or_end(uri, ":;?");
    host.clear();
    if (host_end >= host.capacity) return -2;
    copy_text(host, uri.substr(0, host_end));
    port = 5060;
    std::string_view params = uri.substr(host_end);
    if (!params.empty() && params[0] == ':') {
        params = params.substr(1);
        const std::size_t port_end = find_first_of_or_end(params, ";?");
        port = Sip_Atoi_Port(params.substr(0, port_end));
        params = params.substr(port_end);
    }
    loose = false;
    while (!params.empty() && params[0] == ';') {
        params = params.substr(1);
        const std::size_t end = find_first_of_or_end(params, ";?");
        const std::string_view name = params.substr(0, find_first_of_or_end(params.substr(0, end), "="));
        if (name.size() == 2 && Sip_Prefix(name, "lr")) loose = true;
        params = params.substr(end);
    }
    return 1;
}

int Sip_Decode(const char* buffer, std::size_t length, SIP_MSG_T& msg)
{
    if (buffer == nullptr) return -1;
    // The datagram is a text: it ends at its first NUL, and never beyond what arrived.
    std::string_view text(buffer, strnlen(buffer, length));
    msg.digest = Sip_Digest(text);
    // Room for what a datagram usually writes: its kept lines in their one form and its body.
    msg.arena.reserve(text.size() + text.size() / 2 + 256);

    CutLine start = Decode_GetLine(text);
    Decode_StartLine(start.line, msg);
    if (!start.has_next) return 1;

    // A header field goes on over the lines that start with a blank or a tab: the field is the
    // text from its name to the end of its last such line, each fold one blank.
    std::string_view rest = start.next;
    for (;;) {
        const CutLine cur = Decode_GetLine(rest);
        if (!cur.has_next) return 1;   // no empty line: no body; a last line without CR is not decoded
        if (cur.line.empty()) {
            Decode_Body(cur.next, msg);
            return 1;
        }
        // A header the switch does not use is passed over, folds and all, whatever its length.
        const HeaderName* kept = kept_header(header_name(cur.line));
        std::string_view whole = cur.line;   // a field on one line is read where it stands
        const char* raw_end = cur.line.data() + cur.line.size();
        std::size_t folds = 0;
        rest = cur.next;
        while (!rest.empty() && is_lws(rest[0])) {
            const CutLine fold = Decode_GetLine(rest);
            if (!fold.has_next) break;
            ++folds;
            raw_end = fold.line.data() + fold.line.size();
            rest = fold.next;
        }
        if (kept == nullptr) continue;
        if (folds > 0) {
            // Its lines joined, each fold one blank, in the message's memory (the datagram's CR
            // and LF may stand for each other, so the folds are cut as the lines were).
            const std::string_view raw(cur.line.data(), static_cast<std::size_t>(raw_end - cur.line.data()));
            char* at = msg.arena.open(raw.size());
            if (at == nullptr) continue;
            Composer field(at, raw.size() + 1);
            for (CutLine c{{}, raw, true}; c.has_next;) {
                c = Decode_GetLine(c.next);
                field.raw(field.size() > 0 ? " " : "").raw(c.line);
            }
            whole = msg.arena.commit(field.size()).view();
        }
        Decode_Header(*kept, whole, msg);
    }
}

int Decode_FromTo(std::string_view line, std::string_view& uri, std::string_view& tag)
{
    uri = {};
    tag = {};
    std::string_view value;
    if (Decode_HeaderValue(line, value) < 0) return -1;
    std::string_view params;
    const std::string_view u = addr_uri(value, params);
    if (Sip_Prefix(u, "sip:")) uri = u.substr(0, find_first_of_or_end(u, ";> "));
    // Only the parameters after the URI: a display name may read "tag=" too, and so may the
    // value of another parameter.
    bool found = false;
    tag = Decode_Param_Value(params, "tag", found);
    return 0;
}

std::string_view Decode_Uri_User(std::string_view uri)
{
    const std::size_t colon = uri.find(':');
    if (colon == std::string_view::npos) return {};
    const std::string_view rest = uri.substr(colon + 1);
    return rest.substr(0, find_first_of_or_end(rest, "@"));
}

int Decode_Uri(std::string_view uri, Text<50>& user, std::string_view& host, int& port)
{
    std::size_t colon = uri.find(':');
    if (colon == std::string_view::npos) return -1;
    std::string_view rest = uri.substr(colon + 1);
    std::size_t at = rest.find('@');
    if (at == std::string_view::npos) return take_user(user, rest) ? 1 : -2;
    // "%38%30%32" is the user 802: users are compared with their escapes undone.
    if (unescape(rest.substr(0, at), user.s, user.capacity) < 0) return -2;
    std::string_view hostport = rest.substr(at + 1);
    std::size_t hcolon = hostport.find(':');
    if (hcolon != std::string_view::npos) {
        host = hostport.substr(0, hcolon);
        std::string_view p = hostport.substr(hcolon + 1);
        port = Sip_Atoi_Port(p.substr(0, find_first_of_or_end(p, ";> ")));
    } else {
        host = hostport.substr(0, find_first_of_or_end(hostport, ";> "));
    }
    return 1;
}

int Decode_CSeq(std::string_view line, int& number, int& method)
{
    std::string_view value;
    if (Decode_HeaderValue(line, value) < 0) return -1;
    std::size_t blank = value.find(' ');
    if (blank == std::string_view::npos) return -1;
    number = Sip_Atoi_Max(value.substr(0, blank), kSipCSeqMax);
    method = Decode_Method(value.substr(blank + 1));
    return number < 0 ? -2 : 0;
}

int Decode_CSeq_Number(const SIP_MSG_T& msg)
{
    int number = -1, method = 0;
    return Decode_CSeq(msg.cseq_line.view(), number, method) == 0 ? number : -1;
}

int Decode_Contact_Uri(std::string_view line, std::string_view& uri)
{
    uri = {};
    std::string_view value;
    if (Decode_HeaderValue(line, value) < 0) return 0;
    value = Sip_Next_Value(value);
    if (contact_star(value)) {
        uri = value.substr(0, 1);
        return 1;
    }
    std::string_view params;
    uri = addr_uri(value, params);
    return uri.empty() ? 0 : 1;
}

std::string_view Sip_Next_Value(std::string_view& rest)
{
    bool in_angle = false;
    std::size_t end = 0;
    for (; end < rest.size(); ++end) {
        const char c = rest[end];
        if (c == '"') {
            const std::size_t q = quoted_end(rest.substr(end));
            if (q == std::string_view::npos) {
                end = rest.size();
                break;
            }
            end += q - 1;
        } else if (c == '<') {
            in_angle = true;
        } else if (c == '>') {
            in_angle = false;
        } else if (c == ',' && !in_angle) {
            break;
        }
    }
    std::string_view value = skip_blanks(rest.substr(0, end));
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    rest = end < rest.size() ? rest.substr(end + 1) : std::string_view();
    return value;
}

int Decode_Contact_Q(std::string_view value)
{
    std::string_view params;
    addr_uri(value, params);
    bool found = false;
    const std::string_view q = Decode_Param_Value(params, "q", found);
    const std::size_t dot = find_first_of_or_end(q, ".");
    const std::string_view whole = q.substr(0, dot);
    const std::string_view fraction = dot < q.size() ? q.substr(dot + 1) : std::string_view();
    // A q of 0 to 1 with up to three decimals; any other text is no q, and counts as none.
    if (whole.size() != 1 || (whole[0] != '0' && whole[0] != '1') || fraction.size() > 3 ||
        fraction.find_first_not_of("0123456789") != std::string_view::npos)
        return 1000;
    int thousandths = (whole[0] - '0') * 1000;
    for (std::size_t i = 0, scale = 100; i < fraction.size(); ++i, scale /= 10)
        thousandths += (fraction[i] - '0') * static_cast<int>(scale);
    return thousandths > 1000 ? 1000 : thousandths;
}

int Decode_Contact(std::string_view line, Text<50>& user)
{
    std::string_view u;
    if (Decode_Contact_Uri(line, u) <= 0) return -1;
    std::size_t colon = u.find(':');
    if (colon == std::string_view::npos) return -1;
    std::string_view rest = skip_blanks(u.substr(colon + 1));
    std::size_t at = rest.find('@');
    if (at == std::string_view::npos) return -1;
    return take_user(user, rest.substr(0, at)) ? 1 : -2;
}

int Decode_Contact_Expires(std::string_view line, Text<10>& text)
{
    // The binding's own parameter, after its address, in any case and however long the Contact
    // (a GRUU and an instance id put it past 200 characters); an "expires" in the URI, the
    // display name or another parameter's value is not it, nor is one without a value.
    std::string_view value, params;
    if (Decode_HeaderValue(line, value) < 0) return -1;
    addr_uri(value, params);
    bool found = false;
    const std::string_view expires = Decode_Param_Value(params, "expires", found);
    if (expires.empty()) return -1;
    copy_text(text, expires);
    return 1;
}

int Decode_Expires(std::string_view line, Text<10>& text)
{
    std::size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) return -1;
    std::string_view value = skip_blanks(line.substr(colon + 1));
    // Leading zeros say nothing ("0000003600" is an hour), however many a peer writes: all but
    // the last before the first other character go.
    const std::size_t first = std::min(value.find_first_not_of('0'), value.size());
    if (first > 1) value = value.substr(first - 1);
    if (value.size() > 1 && value[0] == '0' && value[1] >= '1' && value[1] <= '9') value = value.substr(1);
    copy_text(text, value);
    return 1;
}

int Decode_Priority(std::string_view line, int& priority)
{
    std::string_view value;
    if (Decode_HeaderValue(line, value) < 0) return -1;
    struct Level { std::string_view name; int value; };
    constexpr Level kLevels[] = {
        {"normal", 0}, {"non-urgent", 1}, {"urgent", 2}, {"emergency", 3}, {"listen_urgent", 4},
    };
    for (const Level& l : kLevels) {
        if (Sip_Prefix(value, l.name)) {
            priority = l.value;
            return 1;
        }
    }
    return 0;
}

int Decode_Authorization(std::string_view line, DigestParams& out)
{
    return Decode_Digest(line, out);
}

int Decode_Proxy_Authorization(std::string_view line, DigestParams& out)
{
    return Decode_Digest(line, out);
}

int Decode_ReferTo(std::string_view line, Text<50>& user, SipLine& callid, SipLine& from_tag, SipLine& to_tag)
{
    if (line.empty()) return -1;
    std::string_view value;
    Decode_HeaderValue(line, value);
    if (value.empty()) return -2;
    std::size_t sip = value.find("sip:");
    if (sip == std::string_view::npos) return -3;
    std::string_view rest = skip_blanks(value.substr(sip + 4));
    std::size_t at = rest.find('@');
    if (at == std::string_view::npos) return -4;
    if (!take_user(user, rest.substr(0, at))) return -5;
    rest = rest.substr(at + 1);

    // A Replaces header makes the transfer an attended one whatever its value looks like: a
    // Call-ID without "@", escapes in small or capital letters, the tags in either order. Taken
    // for a blind transfer, it would have the switch call the target the phone has called itself.
    std::size_t rep = find_nocase(rest, "Replaces");
    if (rep == std::string_view::npos) return 1;
    rest = rest.substr(rep + 8);
    rest = rest.substr(std::min(rest.find_first_not_of(" ="), rest.size()));
    rest = rest.substr(0, find_first_of_or_end(rest, ">&"));   // the URI, or its next header, ends it

    // Unescaped, never longer than the text it comes from: the Call-ID and tags whole.
    const std::unique_ptr<char[]> replaces(new (std::nothrow) char[rest.size() + 1]);
    if (replaces == nullptr) return 1;
    std::string_view params(replaces.get(), static_cast<std::size_t>(unescape(rest, replaces.get(), rest.size() + 1)));
    std::size_t end = find_first_of_or_end(params, ";");
    callid.assign(params.substr(0, end));
    while (end < params.size()) {
        params = params.substr(end + 1);
        end = find_first_of_or_end(params, ";");
        const std::string_view param = params.substr(0, end);
        if (Sip_Prefix(param, "to-tag=")) to_tag.assign(param.substr(7));
        if (Sip_Prefix(param, "from-tag=")) from_tag.assign(param.substr(9));
    }
    Write_Logf("Get from tag=%s\n", from_tag.s);
    return 2;
}

namespace {

// Fills out from the kernel's random source. A clock and a counter would let anyone who saw one
// tag or Call-ID of the switch work out the next ones.
void kernel_random(void* out, std::size_t size)
{
    auto* at = static_cast<unsigned char*>(out);
    while (size > 0) {
        const ssize_t n = getrandom(at, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // No getrandom on this kernel: the library's device source stands in.
            std::random_device device;
            for (; size > 0; --size) *at++ = static_cast<unsigned char>(device());
            return;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The kernel's bytes are drawn a block at a time: a call takes a dozen draws (tags, branches,
// its Call-ID), and a system call for each cost more than building the message. Each byte is
// handed out once.
std::array<unsigned char, 512> g_random_pool;
std::size_t g_random_left = 0;

void system_random(void* out, std::size_t size)
{
    auto* at = static_cast<unsigned char*>(out);
    while (size > 0) {
        if (g_random_left == 0) {
            kernel_random(g_random_pool.data(), g_random_pool.size());
            g_random_left = g_random_pool.size();
        }
        const std::size_t n = std::min(size, g_random_left);
        unsigned char* from = g_random_pool.data() + (g_random_pool.size() - g_random_left);
        std::memcpy(at, from, n);
        std::memset(from, 0, n);   // a byte handed out is not kept where a later fault could show it
        g_random_left -= n;
        at += n;
        size -= n;
    }
}

}  // namespace

int Sip_Get_Random()
{
    // The counter only counts the draws: after INT_MAX it wraps on instead of overflowing.
    g_rand_counter = static_cast<int>(static_cast<unsigned>(g_rand_counter) + 1u);
    uint32_t value = 0;
    system_random(&value, sizeof value);
    return static_cast<int>(value & 0x7FFFFFFFu);
}

void Sip_Random_Text(char (&out)[kSipRandomText])
{
    uint64_t value = 0;
    system_random(&value, sizeof value);
    std::snprintf(out, sizeof out, "%020llu", static_cast<unsigned long long>(value));
}

std::string_view Sdp_Next_Media(std::string_view& rest)
{
    while (!rest.empty()) {
        const CutLine c = Decode_GetLine(rest);
        rest = c.has_next ? c.next : std::string_view();
        const std::string_view line = skip_blanks(c.line);
        if (line.empty() || line[0] != 'm') continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view value = skip_blanks(line.substr(eq + 1));
        if (!value.empty()) return value;
    }
    return {};
}

std::string_view Sdp_Next_Line(std::string_view& rest)
{
    while (!rest.empty()) {
        const CutLine c = Decode_GetLine(rest);
        rest = c.has_next ? c.next : std::string_view();
        const std::string_view line = skip_blanks(c.line);
        if (!line.empty()) return line;
    }
    return {};
}

std::string_view Sdp_Next_Section(std::string_view& rest, std::string_view& lines)
{
    const std::string_view value = Sdp_Next_Media(rest);
    lines = rest;
    std::string_view ahead = rest;
    while (!ahead.empty()) {
        const std::string_view before = ahead;
        const std::string_view line = Sdp_Next_Line(ahead);
        if (!line.empty() && line[0] == 'm') {
            lines = rest.substr(0, static_cast<std::size_t>(before.data() - rest.data()));
            rest = before;
            return value;
        }
    }
    rest = {};
    return value;
}

int Sdp_Direction_Line(std::string_view line) { return direction_of(line); }

int Sdp_Section_Dir(std::string_view lines, int session_dir)
{
    int dir = session_dir;
    for (std::string_view line = Sdp_Next_Line(lines); !line.empty(); line = Sdp_Next_Line(lines))
        if (const int d = direction_of(line); d >= 0) dir = d;
    return dir;
}

SdpMedia Sdp_Media_Words(std::string_view value)
{
    SdpMedia w;
    w.media = next_word(value);
    w.port = next_word(value);
    w.proto = next_word(value);
    w.formats = skip_blanks(value);
    return w;
}

std::string_view Sdp_Next_Word(std::string_view& rest)
{
    return next_word(rest);
}

bool Sdp_Media_Refused(std::string_view value)
{
    const std::string_view port = Sdp_Media_Words(value).port;
    return port.empty() || (port[0] == '0' && (port.size() == 1 || port[1] == '/'));
}

std::string_view Sdp_Dir_Text(int dir)
{
    switch (dir) {
    case SDP_SENDONLY: return "sendonly";
    case SDP_RECVONLY: return "recvonly";
    case SDP_INACTIVE: return "inactive";
    default: return {};
    }
}

int Sdp_Dir_Answer(int offered)
{
    switch (offered) {
    case SDP_SENDONLY: return SDP_RECVONLY;
    case SDP_RECVONLY: return SDP_SENDONLY;
    case SDP_INACTIVE: return SDP_INACTIVE;
    default: return SDP_SENDRECV;
    }
}

int Sdp_Dir_Both(int a, int b)
{
    // Each value but sendrecv says what is off: sendonly no receiving, recvonly no sending,
    // inactive both; what either leaves off stays off.
    const auto off = [](int dir) { return dir >= SDP_SENDONLY && dir <= SDP_INACTIVE ? dir : SDP_SENDRECV; };
    return off(a) | off(b);
}

bool Sdp_Held_Address(std::string_view ip) { return ip == "0.0.0.0"; }

int Sdp_Dir_At(int dir, std::string_view ip)
{
    if (!Sdp_Held_Address(ip)) return dir;
    return dir == SDP_SENDRECV || dir == SDP_SENDONLY ? SDP_SENDONLY : SDP_INACTIVE;
}

int Sdp_Audio_Refusal(const SIP_MSG_T& msg)
{
    return audio_refusal(msg.sdp_port, msg.sdp_proto.view(), msg.sdp_codec);
}
