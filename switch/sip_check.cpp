#include "sip_check.h"

#include <array>
#include <climits>
#include <cstddef>

#include "sip_response.h"
#include "sip_text.h"
#include "swlog.h"

namespace {

constexpr std::size_t npos = std::string_view::npos;

// The header fields the checks count or read, by index.
enum Field { kVia, kFrom, kTo, kCallId, kCSeq, kMaxForwards, kContentLength, kContentType, kContact, kAccept, kFields };
struct FieldName {
    std::string_view name;
    char compact;   // its one-letter form; 0 none
    std::string_view missing;    // the phrase of a request without it; empty: it may be left out
    std::string_view multiple;   // the phrase of a request with two of it; empty: it may come again
};
constexpr FieldName kFieldNames[kFields] = {
    {"Via", 'v', "Missing Via", ""},
    {"From", 'f', "Missing From", "Multiple From"},
    {"To", 't', "Missing To", "Multiple To"},
    {"Call-ID", 'i', "Missing Call-ID", "Multiple Call-ID"},
    {"CSeq", 0, "Missing CSeq", "Multiple CSeq"},
    {"Max-Forwards", 0, "", "Multiple Max-Forwards"},
    {"Content-Length", 'l', "", "Multiple Content-Length"},
    {"Content-Type", 'c', "", "Multiple Content-Type"},
    {"Contact", 'm', "", ""},
    {"Accept", 0, "", ""},
};
// The order in which a request's missing fields are named.
constexpr Field kRequired[] = {kCallId, kFrom, kTo, kCSeq};

// Faults in the values of Via, From, To and Contact, by index; the phrases name them.
enum Fault { kNoFault = -1, kOpenQuote, kEmptyParam, kEmptyValue, kBlankInUri, kDisplayName, kUnbracketed, kFaults };
constexpr std::string_view kFaultPhrases[kFaults] = {
    "Unterminated Quoted String", "Empty Header Parameter", "Empty Header Value", "Blank in URI",
    "Bad Display Name", "URI Headers Outside Angle Brackets",
};

// What one pass over the datagram's header section found.
struct Scan {
    std::string_view start;                          // the start line as written
    std::array<int, kFields> count{};                // fields of each kind; Via and Contact: values
    std::array<std::string_view, kFields> value{};   // the first field of each kind, trimmed
    bool ended = false;                              // the empty line that ends the header section came
    std::size_t body = 0;                            // bytes after it
    bool blank_body = true;                          // they are line ends and blanks only, or none
    bool accepts_sdp = false;                        // an Accept range holds application/sdp
    int fault = kNoFault;                            // the first fault in a value
};

// Blanks, tabs and the line ends of folds: what may stand around the parts of a value.
bool lws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view t)
{
    while (!t.empty() && lws(t.front())) t.remove_prefix(1);
    while (!t.empty() && lws(t.back())) t.remove_suffix(1);
    return t;
}

// RFC 3261's token characters. Bytes from 0x80 are let through: phones write display names in
// UTF-8 without quotes, and nothing is ambiguous about them.
// Looked up in a table: every character of every display name and method passes here.
constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> t{};
    for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = true;
    for (char c = 'a'; c <= 'z'; ++c) t[static_cast<unsigned char>(c)] = true;
    for (char c = 'A'; c <= 'Z'; ++c) t[static_cast<unsigned char>(c)] = true;
    for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = true;
    for (char c : std::string_view("-.!%*_+`'~")) t[static_cast<unsigned char>(c)] = true;
    return t;
}();

bool token_char(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

bool is_token(std::string_view t)
{
    if (t.empty()) return false;
    for (char c : t)
        if (!token_char(c) || static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool digits_only(std::string_view t) { return !t.empty() && t.find_first_not_of("0123456789") == npos; }

// Just after the quote that closes the quoted string opened at t[at]; npos when it stays open.
std::size_t quote_end(std::string_view t, std::size_t at)
{
    for (std::size_t i = at + 1; i < t.size(); ++i) {
        if (t[i] == '\\') ++i;
        else if (t[i] == '"') return i + 1;
    }
    return npos;
}

// The parameters after a URI or a sent-by: ";name[=value]" each, blanks around ";" and "=", a
// value perhaps quoted. Whatever else follows them is not looked at.
int params_fault(std::string_view p)
{
    p = trim(p);
    while (!p.empty() && p[0] == ';') {
        p = trim(p.substr(1));
        if (p.empty() || p[0] == ';' || p[0] == '=' || p[0] == ',') return kEmptyParam;
        std::size_t i = 0;
        for (; i < p.size() && p[i] != ';'; ++i) {
            if (p[i] != '"') continue;
            const std::size_t e = quote_end(p, i);
            if (e == npos) return kOpenQuote;
            i = e - 1;
        }
        p = p.substr(i);
    }
    return kNoFault;
}

// One value of From, To or Contact: a name-addr (a display name, quoted or of tokens, and a URI
// in angle brackets) or an addr-spec (a URI without brackets, which then has no headers), and
// its parameters.
int address_fault(std::string_view v)
{
    if (v.empty()) return kEmptyValue;
    if (v == "*") return kNoFault;   // the Contact of a REGISTER that removes every binding
    std::size_t name_end = 0;
    if (v[0] == '"') {
        name_end = quote_end(v, 0);
        if (name_end == npos) return kOpenQuote;
        const std::size_t open = v.find_first_not_of(" \t\r\n", name_end);
        if (open == npos || v[open] != '<') return kDisplayName;
    }
    const std::size_t open = v.find('<', name_end);
    if (open != npos && (name_end > 0 || open < find_first_of_or_end(v, ";"))) {
        for (std::size_t i = 0; name_end == 0 && i < open; ++i)
            if (!lws(v[i]) && !token_char(v[i])) return kDisplayName;
        const std::size_t close = v.find('>', open);
        if (close == npos) return kNoFault;   // what the URI is, the handlers decide
        for (std::size_t i = open + 1; i < close; ++i)
            if (lws(v[i])) return kBlankInUri;
        return params_fault(v.substr(close + 1));
    }
    const std::size_t end = find_first_of_or_end(v, "; \t\r\n");
    if (v.substr(0, end).find('?') != npos) return kUnbracketed;
    return params_fault(v.substr(end));
}

// One Via value: the sent-protocol and sent-by, then its parameters.
int via_fault(std::string_view v) { return params_fault(v.substr(find_first_of_or_end(v, ";"))); }

// Calls fn with each comma-separated value of a field, trimmed; commas inside quoted strings and
// angle brackets part nothing. The first fault, kEmptyValue for an empty value.
template <typename Fn>
int each_value(std::string_view v, Fn fn)
{
    std::size_t from = 0;
    bool angle = false;
    for (std::size_t i = 0; i <= v.size(); ++i) {
        if (i < v.size()) {
            const char c = v[i];
            if (c == '"') {
                const std::size_t e = quote_end(v, i);
                if (e == npos) return kOpenQuote;
                i = e - 1;
                continue;
            }
            if (c == '<') angle = true;
            if (c == '>') angle = false;
            if (c != ',' || angle) continue;
        }
        const std::string_view one = trim(v.substr(from, i - from));
        if (one.empty()) return kEmptyValue;
        if (const int f = fn(one); f != kNoFault) return f;
        from = i + 1;
    }
    return kNoFault;
}

void note_accept(std::string_view v, Scan& s)
{
    while (!v.empty()) {
        const std::size_t comma = find_first_of_or_end(v, ",");
        const std::string_view range = v.substr(0, comma);
        if (Sip_Media_Type_Is(range, "application", "sdp") || Sip_Media_Type_Is(range, "application", "*") ||
            Sip_Media_Type_Is(range, "*", "*"))
            s.accepts_sdp = true;
        v = comma < v.size() ? v.substr(comma + 1) : std::string_view();
    }
}

int field_of(std::string_view name)
{
    if (name.empty()) return -1;
    const char first = static_cast<char>(name[0] | 0x20);   // a letter in small: most names part here
    for (int f = 0; f < kFields; ++f) {
        const FieldName& n = kFieldNames[f];
        if (name.size() == 1 ? first == n.compact
                             : name.size() == n.name.size() && first == (n.name[0] | 0x20) && Sip_Prefix(name, n.name))
            return f;
    }
    return -1;
}

void take_field(std::string_view field, Scan& s)
{
    const std::size_t colon = field.find(':');
    if (colon == npos) return;
    std::string_view name = field.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    const int f = field_of(name);
    if (f < 0) return;
    const std::string_view value = trim(field.substr(colon + 1));
    if (s.count[f] == 0) s.value[f] = value;
    int fault = kNoFault;
    switch (f) {
    case kVia:
    case kContact:
        fault = each_value(value, [&s, f](std::string_view one) {
            ++s.count[f];
            return f == kVia ? via_fault(one) : address_fault(one);
        });
        break;
    case kFrom:
    case kTo:
        ++s.count[f];
        fault = address_fault(value);
        break;
    case kAccept:
        ++s.count[f];
        note_accept(value, s);
        break;
    default:
        ++s.count[f];
        break;
    }
    if (s.fault == kNoFault) s.fault = fault;
}

// One pass over the header section: each field with its folds, up to the empty line.
Scan scan(std::string_view datagram)
{
    Scan s;
    // The decoder reads the text up to its first NUL; so do the checks.
    const std::string_view text = datagram.substr(0, datagram.find('\0'));
    CutLine c = Decode_GetLine(text);
    s.start = c.line;
    std::string_view rest = c.next;
    for (bool more = c.has_next; more;) {
        c = Decode_GetLine(rest);
        if (!c.has_next) break;   // a last line without its CR ends no header section
        if (c.line.empty()) {
            s.ended = true;
            s.body = datagram.size() - static_cast<std::size_t>(c.next.data() - datagram.data());
            s.blank_body = trim(datagram.substr(datagram.size() - s.body)).empty();
            break;
        }
        const char* end = c.line.data() + c.line.size();
        rest = c.next;
        while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) {
            const CutLine fold = Decode_GetLine(rest);
            if (!fold.has_next) break;
            end = fold.line.data() + fold.line.size();
            rest = fold.next;
        }
        take_field(std::string_view(c.line.data(), static_cast<std::size_t>(end - c.line.data())), s);
    }
    return s;
}

struct Facts {
    const Scan& s;
    const SIP_MSG_T& msg;
    std::string_view method, uri, version;   // a request line's parts, as split by request_line
};

constexpr int kBadRequest = 400;

SipVerdict bad(std::string_view phrase) { return {kBadRequest, phrase, {}}; }

// A request whose Via cannot be read has nowhere its answer could go.
SipVerdict via_readable(Facts& f)
{
    std::string_view host;
    int port = 0;
    if (f.msg.via_line.empty() || Decode_Via(f.msg.via_line.view(), host, port) < 0) return {-1, "Via unreadable", {}};
    return {};
}

// "Method SP Request-URI SP SIP-Version", one blank between them and none after; a version of
// SIP other than 2.0 is one the switch does not speak (505).
SipVerdict request_line(Facts& f)
{
    constexpr std::string_view kMalformed = "Malformed Request-Line";
    const std::string_view line = f.s.start;
    const std::size_t sp1 = line.find(' ');
    if (sp1 == npos) return bad(kMalformed);
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == npos) return bad(kMalformed);
    f.method = line.substr(0, sp1);
    f.uri = line.substr(sp1 + 1, sp2 - sp1 - 1);
    f.version = line.substr(sp2 + 1);
    if (!is_token(f.method) || f.uri.empty() || f.uri.find('\t') != npos || f.version.find_first_of(" \t") != npos)
        return bad(kMalformed);
    if (!Sip_Prefix(f.version, "SIP/")) return bad(kMalformed);
    const std::string_view number = f.version.substr(4);
    const std::size_t dot = number.find('.');
    if (dot == npos || !digits_only(number.substr(0, dot)) || !digits_only(number.substr(dot + 1)))
        return bad(kMalformed);
    if (number != "2.0") return {505, {}, {}};
    return {};
}

// A response: "SIP/2.0 SP Status-Code SP Reason-Phrase" with a code of three digits.
SipVerdict status_line(Facts& f)
{
    const std::string_view line = f.s.start;
    if (!Sip_Prefix(line, "SIP/2.0 ") || line.size() < 11 || !digits_only(line.substr(8, 3)) ||
        (line.size() > 11 && line[11] != ' ') || line[8] == '0' || line[8] > '6')
        return {-1, "Malformed Status-Line", {}};
    return {};
}

// Not enclosed in angle brackets, and without headers: they have no place in a Request-URI.
SipVerdict request_uri(Facts& f)
{
    if (f.uri[0] == '<' || (Sip_Prefix(f.uri, "sip:") && f.uri.find('?') != npos)) return bad("Bad Request-URI");
    return {};
}

SipVerdict required_fields(Facts& f)
{
    if (f.s.count[kVia] == 0) return bad(kFieldNames[kVia].missing);
    for (Field field : kRequired)
        if (f.s.count[field] == 0) return bad(kFieldNames[field].missing);
    // A Call-ID is a word at least (RFC 3261 25.1): an empty one names no dialog or call.
    if (f.s.value[kCallId].empty()) return bad("Empty Call-ID");
    return {};
}

SipVerdict single_fields(Facts& f)
{
    for (int field = 0; field < kFields; ++field)
        if (!kFieldNames[field].multiple.empty() && f.s.count[field] > 1) return bad(kFieldNames[field].multiple);
    return {};
}

// A response comes to its request's sender alone: a Via below the switch's own is not its
// (RFC 3261 8.1.3.3).
SipVerdict one_via(Facts& f)
{
    if (f.s.count[kVia] != 1) return {-1, "Several Vias", {}};
    return {};
}

// The next word of a value, LWS parting the words.
std::string_view next_word(std::string_view& rest)
{
    rest = trim(rest);
    std::size_t end = 0;
    while (end < rest.size() && !lws(rest[end])) ++end;
    const std::string_view word = rest.substr(0, end);
    rest = rest.substr(end);
    return word;
}

// A number below 2^31 and a method, which for a request the switch knows is its own.
SipVerdict cseq(Facts& f)
{
    std::string_view rest = f.s.value[kCSeq];
    const std::string_view number = next_word(rest);
    const std::string_view method = next_word(rest);
    if (Sip_Atoi_Max(number, kSipCSeqMax) < 0 || !is_token(method) || !trim(rest).empty()) return bad("Bad CSeq");
    // An unknown method is answered 501 for itself, whatever its CSeq says.
    if (!f.method.empty() && f.msg.msg_type != SIP_OTHER && method != f.method) return bad("CSeq Method Mismatch");
    return {};
}

SipVerdict max_forwards(Facts& f)
{
    if (f.s.count[kMaxForwards] > 0 && !digits_only(f.s.value[kMaxForwards])) return bad("Bad Max-Forwards");
    return {};
}

// The bytes of the body: as many as Content-Length names, which over UDP the datagram must
// hold (RFC 3261 18.3); without one, the rest of the datagram.
std::size_t body_size(const Scan& s)
{
    const std::size_t held = s.ended ? s.body : 0;
    if (s.count[kContentLength] == 0) return held;
    const int named = Sip_Atoi_Max(s.value[kContentLength], INT_MAX);
    return named < 0 ? held : static_cast<std::size_t>(named);
}

SipVerdict content_length(Facts& f)
{
    if (f.s.count[kContentLength] == 0) return {};
    if (!digits_only(f.s.value[kContentLength])) return bad("Bad Content-Length");
    const int named = Sip_Atoi_Max(f.s.value[kContentLength], INT_MAX);
    if (named < 0 || static_cast<std::size_t>(named) > (f.s.ended ? f.s.body : 0))
        return bad("Content-Length Larger Than Body");
    return {};
}

SipVerdict field_values(Facts& f)
{
    if (f.s.fault != kNoFault) return bad(kFaultPhrases[f.s.fault]);
    return {};
}

constexpr std::string_view kAcceptSdp = "Accept: application/sdp";

// A body says what it is (RFC 3261 20.15); an INVITE's can only be a session description. The
// line end a sender puts after the empty line, with no Content-Length to say so, is no body.
SipVerdict body_type(Facts& f)
{
    if (body_size(f.s) == 0 || (f.s.count[kContentLength] == 0 && f.s.blank_body)) return {};
    if (f.s.count[kContentType] == 0) return bad("Missing Content-Type");
    if (f.msg.msg_type == SIP_INVITE && !Sip_Media_Type_Is(f.s.value[kContentType], "application", "sdp"))
        return {415, {}, kAcceptSdp};
    return {};
}

// An INVITE is answered with a session description: one that accepts none cannot be answered.
SipVerdict accepted_types(Facts& f)
{
    if (f.msg.msg_type == SIP_INVITE && f.s.count[kAccept] > 0 && !f.s.accepts_sdp) return {406, {}, {}};
    return {};
}

// An INVITE that may be forwarded no more: a call the switch would place from it could only go
// round a loop (RFC 7332).
SipVerdict hops_left(Facts& f)
{
    if (f.msg.msg_type == SIP_INVITE && f.s.count[kMaxForwards] > 0 && Sip_Atoi_Max(f.s.value[kMaxForwards], 255) == 0)
        return {483, {}, {}};
    return {};
}

enum Applies { kRequests = 1, kResponses = 2, kBoth = 3 };
struct Check {
    SipVerdict (*judge)(Facts&);
    int applies;
};
// In order: the first check a message fails decides.
constexpr Check kChecks[] = {
    {via_readable, kRequests},
    {request_line, kRequests},
    {status_line, kResponses},
    {request_uri, kRequests},
    {required_fields, kBoth},
    {single_fields, kBoth},
    {one_via, kResponses},
    {cseq, kBoth},
    {max_forwards, kRequests},
    {content_length, kBoth},
    {field_values, kBoth},
    {body_type, kRequests},
    {accepted_types, kRequests},
    {hops_left, kRequests},
};

}  // namespace

SipVerdict Sip_Check_Judge(std::string_view text, const SIP_MSG_T& msg)
{
    const Scan s = scan(text);
    Facts f{s, msg, {}, {}, {}};
    // Whatever the decoder reads as a status line is a response.
    const int kind = Sip_Prefix(s.start, "SIP/") ? kResponses : kRequests;
    for (const Check& c : kChecks) {
        if ((c.applies & kind) == 0) continue;
        SipVerdict v = c.judge(f);
        if (v.code == 0) continue;
        if (kind == kResponses) v.code = -1;   // a response is never answered
        return v;
    }
    return {};
}

int Sip_Check_Message(std::string_view text, const SIP_MSG_T& msg)
{
    const SipVerdict v = Sip_Check_Judge(text, msg);
    if (v.code == 0) return 0;
    const int phrase_size = static_cast<int>(v.phrase.size());
    if (v.code < 0) {
        Write_Logf("message %d dropped: %.*s\n", msg.msg_type, phrase_size, v.phrase.data());
        return 1;
    }
    Write_Logf("request %d refused %d %.*s\n", msg.msg_type, v.code, phrase_size, v.phrase.data());
    if (msg.msg_type != SIP_ACK) Send_Msg_Refusal(msg, v.code, v.phrase, v.extra);   // an ACK is never answered
    return 1;
}
