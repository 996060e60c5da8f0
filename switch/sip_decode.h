// sip_decode.h — the SIP decoder: one received datagram into one SIP_MSG_T (its kind, start
// line, the whole text of every header line the switch knows, the reply address, the SDP and
// dtmf-relay results and the body), the field parsers the handlers use on the stored lines,
// and the one random source of tags, branches and nonces.
// The decoder is lenient: it never rejects a datagram, keeps the last of repeated headers,
// ignores Content-Length and takes the body to be everything after the first empty line.
// Every header line the switch uses is kept whole, however long, as one line in one form,
// whatever form the sender wrote it in: its long name ("f:" and "FROM :" are "From:"), its folds
// joined, and every run of blanks and tabs outside quoted strings one blank, so the field
// parsers see one form only. A header the switch does not use is passed over, whatever its
// length. The message's fields view the texts the decoder writes into the message's own memory
// (SipArena), sized from the datagram: no field has a size of its own.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "sip_line.h"
#include "text.h"

// Kinds of message (msg_type). 14 is not used.
enum SIP_MSG_TYPE {
    SIP_OTHER = 0,       // unknown method, or a status code in no list below
    SIP_RES_100 = 1,
    SIP_RES_180 = 2,     // 180, 182 or 183
    SIP_RES_200 = 3,
    SIP_RES_ERROR = 4,   // final failure responses (Sip_Status_Type)
    SIP_INVITE = 5,
    SIP_CANCEL = 6,
    SIP_BYE = 7,
    SIP_OPTIONS = 8,
    SIP_REGISTER = 9,
    SIP_ACK = 10,
    SIP_INFO = 11,
    SIP_MESSAGE = 12,
    SIP_PRACK = 13,
    SIP_SUBSCRIBE = 15,
    SIP_NOTIFY = 16,
    SIP_REFER = 17,
};

inline constexpr std::size_t kSipLineMax = 200;   // a field parser's text output: 199 characters
// From, To, Call-ID and Contact lines, and the URIs and Call-IDs kept from them: consoles and
// proxies send long display names, long domains, long tags and long Call-IDs, well past 300
// characters.
inline constexpr std::size_t kSipAddrLineMax = 416;
// A host the switch sends to, as a URI names it: a dotted address or a name, held whole (a DNS
// name has at most 253 characters); a name cut short would reach another host, or none.
inline constexpr std::size_t kSipHostMax = 256;
using SipHost = Text<kSipHostMax>;
// The longest datagram UDP carries over IPv4 (65,535 less the IP and UDP headers): every SIP
// message the switch reads, and every one it writes, fits one.
inline constexpr std::size_t kSipDatagramMax = 65507;

// Media directions of an SDP ("a=sendonly" and its kin); sendrecv when none is given.
inline constexpr int SDP_SENDRECV = 0;
inline constexpr int SDP_SENDONLY = 1;
inline constexpr int SDP_RECVONLY = 2;
inline constexpr int SDP_INACTIVE = 3;
// The attribute of a direction ("sendonly"), empty for sendrecv or any other value.
std::string_view Sdp_Dir_Text(int dir);
// The direction that answers an offered one: what one side only sends the other only receives.
int Sdp_Dir_Answer(int offered);
// What two directions of one side both allow: it sends only where both send, and receives only
// where both receive ("sendonly" and "recvonly" give "inactive").
int Sdp_Dir_Both(int a, int b);
// True for the address of a party that holds by it (c=IN IP4 0.0.0.0, the RFC 2543 way, which
// peers still send): nothing is to be sent there.
bool Sdp_Held_Address(std::string_view ip);
// The direction a party takes with its address: one held by its address takes nothing whatever
// its direction says, so it only sends, or does nothing at all.
int Sdp_Dir_At(int dir, std::string_view ip);

// The telephone-event format of a description's audio line (RFC 2833 key events at 8000 Hz):
// its payload number, -1 when the description has none, and its fmtp value (the events it
// names, "0-15"), empty when it gives none.
struct SdpEvent {
    int payload = -1;
    Text<64> fmtp;
};

// The media lines of a description as its answer repeats them (RFC 3264 6: one line for each,
// in the offer's order, a refused one with port 0 and the offer's media, transport and formats),
// however many a datagram holds: the text that holds its m= lines, read one by one with
// Sdp_Next_Media, and which stream is the audio taken.
struct SdpShape {
    std::string_view lines;   // from the first m= line to the end of the description
    int count = 0;     // its streams; 0 none
    int audio = -1;    // the audio stream taken (Sdp_Audio_Refusal's); -1 none
    int session_dir = SDP_SENDRECV;   // the session's direction, of every stream that gives none
};
// The value of the next m= line of text (after "m=" and its blanks: "video 5000 RTP/AVP 96"),
// leaving rest after that line; empty when no m= line follows.
std::string_view Sdp_Next_Media(std::string_view& rest);
// The next media section of text: the value of its m= line (as Sdp_Next_Media), with in lines
// the lines after it up to the next m= line or the end; rest is left at that next m= line.
std::string_view Sdp_Next_Section(std::string_view& rest, std::string_view& lines);
// The next line of text (its leading blanks left out), leaving rest after it; empty at its end.
std::string_view Sdp_Next_Line(std::string_view& rest);
// The direction an "a=" line gives ("a=sendonly" and its kin); -1 for any other line.
int Sdp_Direction_Line(std::string_view line);
// The direction of a media section: its own last direction line among lines, else session_dir.
int Sdp_Section_Dir(std::string_view lines, int session_dir);
// The words of an m= line's value ("video 5000 RTP/AVP 96 97"): its media, its port, its
// transport and its formats (the rest, from the first format on); empty where it has none.
struct SdpMedia {
    std::string_view media, port, proto, formats;
};
SdpMedia Sdp_Media_Words(std::string_view value);
// The next word of an SDP line's value (runs of blanks count as one), leaving rest after it;
// empty at its end.
std::string_view Sdp_Next_Word(std::string_view& rest);
// True for no m= line value, or one refused with port 0 ("video 0 RTP/AVP 96", "video 0/2 ...").
bool Sdp_Media_Refused(std::string_view value);

// One decoded datagram. Lives for one datagram; cleared with {} before it is filled (which keeps
// its memory for the next one).
struct SIP_MSG_T {
    int msg_type = SIP_OTHER;
    int status_code = 0;                 // a response's code; 0 for a request
    sockaddr_in src_addr{};              // where the datagram came from (receive step)
    socklen_t src_addr_len = 0;
    SipText request_uri;       // second word of a request line
    SipText reason;            // first word of a status line's reason phrase
    SipText version;           // third word of a request line
    int has_sdp = 0, has_dtmf = 0, has_text = 0;   // which body slot was filled
    // The audio stream taken is the last one the board can carry (Sdp_Audio_Refusal), or the
    // last audio stream when it can carry none; its fields follow.
    int sdp_codec = 0;                   // 0 none, 1 PCMA, 2 PCMU, 3 both (by number or rtpmap name)
    int sdp_port = 0;
    // Its transport ("RTP/AVP"); empty when it names none, or one that is no token or does not
    // fit (such a line is no plain RTP either).
    Text<24> sdp_proto;
    int sdp_dir = 0;                     // its direction, else the session's: SDP_SENDRECV when none
    SdpEvent sdp_event;                  // its telephone events
    int inet = 0;                        // public network: 1 when the Via host is the source
    Text<16> sdp_ip;                     // its own "c=" address, else the session's
    Text<16> reply_ip;                   // where answers go
    int reply_port = 0;
    Text<16> local_ip;                   // the switch's address the datagram was sent to
    // The URI of the (first) Contact, as sent: where the sender takes requests. "*" for the
    // Contact of a REGISTER that removes every binding.
    // A Contact header may list several values, on one line or on several: the one kept
    // (contact_line holds it alone) has the highest "q" (0 to 1000), the first among equals;
    // contact_values counts them all.
    SipText contact_uri;
    int contact_q = 0;
    int contact_values = 0;
    // Whether one of the Contact values was "*": a REGISTER removes every binding only by a "*"
    // that stands alone.
    int contact_star = 0;
    SipText dtmf_signal;       // "Signal" of a dtmf-relay body
    // Every Via line as received, in order, CRLF between them (none after the last); the top
    // one is marked with where the request came from (receive step).
    SipText via_line;
    // Every Record-Route line as received, in order, CRLF between them: a route set of any
    // length a datagram holds.
    SipText record_route;
    // Whole header lines as received (name, colon and value), the last of each kind.
    SipText callid_line, from_line, to_line, contact_line;
    SipText cseq_line, content_length_line, content_type_line, expires_line, event_line, priority_line,
        user_agent_line, kelvanor_info_line, kelvanor_callid_line, refer_to_line, referred_by_line,
        max_forwards_line;
    // The option tags of every Require line, joined by ", ": the switch supports no extension,
    // so a request naming any is refused with them.
    SipText required;
    SipText sdp_body, dtmf_body, text_body;
    SipText auth_line;           // Authorization, WWW-Authorization, WWW-Authenticate
    SipText proxy_auth_line;     // Proxy-Authorization, Proxy-Authenticate
    // The streams of the description, as received. sdp_shape_broken: a stream other than the
    // audio taken lacks its transport or formats; no answer can repeat it, and it is refused.
    SdpShape sdp_shape;
    int sdp_shape_broken = 0;
    std::uint64_t digest = 0;            // of the whole text decoded: every copy of a request has the same
    // Where the texts the fields view are kept: a message is moved, never copied.
    SipArena arena;
};

// Warning codes (RFC 3261 20.43) that tell why the audio of a description cannot be carried.
inline constexpr int kWarnTransport = 302;   // "Incompatible transport protocol"
inline constexpr int kWarnMediaType = 304;   // "Media type not available"
inline constexpr int kWarnFormat = 305;      // "Incompatible media format"
// 0 when the audio stream taken is plain RTP (RTP/AVP, or RTP/AVPF with its feedback) with PCMA
// or PCMU on a port, the only media the board carries; otherwise its Warning code: 304 for no
// audio line or one refused with port 0, 302 for another transport (SRTP), 305 for no G.711.
int Sdp_Audio_Refusal(const SIP_MSG_T& msg);

// Decodes the datagram text in buffer (its first `length` bytes, up to its first NUL) into msg,
// which must be cleared before. 1 decoded; -1 when buffer is null. The buffer is not changed.
int Sip_Decode(const char* buffer, std::size_t length, SIP_MSG_T& msg);

// The method that text is, compared whole and case-sensitively (RFC 3261 7.1); 0 for any other
// text (an extension method, or one that merely begins with a known name).
int Decode_Method(std::string_view text);

// Kind of a response code: 1, 2, 3, 4 for the listed codes, 0 for any other.
int Sip_Status_Type(int code);

// 1 SDP, 2 dtmf-relay, 3 text, 0 another type, -1 the message has no Content-Type line.
int Decode_ContentType(const SIP_MSG_T& msg);

// Host and port of a Via line's sent-by: 1, host a part of line, whole at any length (a name or
// an address); -1 without a "/", a second "/" and a transport after them (host unchanged).
// Blanks may stand around each "/" and ":" (RFC 3261 25.1: SLASH and COLON). The port is set to
// 5060 first; a port that is not a number of 1..65535 gives 0.
int Decode_Via(std::string_view line, std::string_view& host, int& port);

// The values of a block of header lines of one kind (CRLF between the lines, values on a line
// separated by commas outside quotes and angle brackets), in order, each without surrounding
// blanks: their count; -1 when there are more than max. With values null they are only counted.
int Decode_Header_Values(std::string_view block, std::string_view* values, int max);
// Host and port of the URI of a route entry ("<sip:host:port;lr>"): 1, with loose set when the
// URI has "lr"; -1 for no "sip:" URI; -2 for a host longer than any name (host left empty). The
// port is 5060 when none is named, 0 for no port number.
int Decode_Route(std::string_view value, SipHost& host, int& port, bool& loose);

// Field parsers for the stored lines. Each writes complete texts, cut to its output.

// The value of the parameter name (matched whole, without regard to case) among ";"-separated
// params, blanks allowed around ";" and "=", up to the next ";", "," or blank; a part of params.
// found tells whether the parameter stands there at all.
std::string_view Decode_Param_Value(std::string_view params, std::string_view name, bool& found);

// URI: the "sip:" URI of the value (without its parameters), the one between "<" and ">" after
// a display name (quoted, with its escapes, or plain words), else up to ";", "," or a blank;
// tag: the value of the "tag" parameter that follows the URI (its name in any case, blanks
// around its "="), up to the next ";" or blank. Both are parts of line, whole at any length;
// empty when missing. 0; -1 for an empty line.
int Decode_FromTo(std::string_view line, std::string_view& uri, std::string_view& tag);
// User part (its %-escapes undone), host and port of a "sip:" URI: 1; -1 without ":"; -2 when
// the user, its escapes undone, is longer than user holds: user is then left empty, never cut,
// since a number cut short is another number, which a call would be routed to. Without "@"
// only the user is written; host (a part of uri, whole at any length) and port only when
// present (a port outside 1..65535 gives 0).
int Decode_Uri(std::string_view uri, Text<50>& user, std::string_view& host, int& port);
// The user part of a "sip:" URI as written (its escapes kept), whole: after the first ":" up
// to "@", or to the end without one; a part of uri, empty without ":".
std::string_view Decode_Uri_User(std::string_view uri);
// A CSeq number is below 2^31, and phones use the whole range: some start high.
inline constexpr int kSipCSeqMax = 2147483647;
// Sequence number and method (SIP_MSG_TYPE) of a CSeq line: 0; -1 empty or without a blank;
// -2 the number is no number up to kSipCSeqMax (number -1, the method still read).
int Decode_CSeq(std::string_view line, int& number, int& method);
// The CSeq number of a decoded message; -1 when its CSeq cannot be read.
int Decode_CSeq_Number(const SIP_MSG_T& msg);
// The URI of a Contact line's first value: between "<" and ">" when it has them (after a
// display name, quoted with its escapes or plain), else up to its first ";", "," or blank; "*"
// for a star; a part of line. 1 found; 0 no URI in the line (uri empty).
int Decode_Contact_Uri(std::string_view line, std::string_view& uri);
// The next value of a header that lists values with commas ("a, b"), leaving rest after its
// comma: commas inside quoted strings (with their escapes) and inside "<...>" do not split.
std::string_view Sip_Next_Value(std::string_view& rest);
// The "q" parameter of one Contact value as thousandths (0 to 1000); 1000 when it has none.
int Decode_Contact_Q(std::string_view value);
// User part of a Contact line's URI (after its first ":" up to "@"): 1; -1 when missing; -2
// when it is longer than user holds (user left empty, never cut).
int Decode_Contact(std::string_view line, Text<50>& user);
// Up to 9 characters of the "expires=" parameter: 1; -1 when missing.
int Decode_Contact_Expires(std::string_view line, Text<10>& text);
// Up to 9 characters of the header value: 1; -1 for an empty line or one without ":".
int Decode_Expires(std::string_view line, Text<10>& text);
// "normal" 0, "non-urgent" 1, "urgent" 2, "emergency" 3, "listen_urgent" 4: 1 and priority
// set; 0 for another value (priority unchanged); -1 for an empty line.
int Decode_Priority(std::string_view line, int& priority);

// Digest parameters of an Authorization or Proxy-Authorization line, each whole at any length.
// Parameters are the comma-separated name=value pairs after the scheme word; names are
// matched whole, without regard to case; a quoted value loses its quotes and its quoted-pairs
// their backslash, an unquoted one ends at its comma. 1; -1 for an empty line or one without a
// scheme word. Outputs whose names do not occur are not written; stale: "FALSE" 0, "TRUE" 1,
// anything else unchanged.
struct DigestParams {
    SipLine username, realm, nonce, uri, algorithm, response;
    int stale = 0;
};
int Decode_Authorization(std::string_view line, DigestParams& out);
int Decode_Proxy_Authorization(std::string_view line, DigestParams& out);

// Refer-To: 1 a plain transfer (user), 2 a transfer with Replaces (callid, from_tag, to_tag
// of the replaced dialog, unescaped and whole at any length; whatever of them the value
// holds); -1 empty line, -2 no value, -3 no "sip:", -4 no "@" after it, -5 a user longer than
// user holds (left empty, never cut: a transfer to a number cut short reaches another party).
int Decode_ReferTo(std::string_view line, Text<50>& user, SipLine& callid, SipLine& from_tag, SipLine& to_tag);

// The one random source of tags, branches and nonces: a value from the system's random source
// (never negative); it advances g_rand_counter, which counts the draws.
extern int g_rand_counter;
int Sip_Get_Random();
// 64 bits from the system's random source as 20 decimal digits: the tags, branches and
// Call-IDs the switch mints, which a stranger must not be able to guess.
inline constexpr std::size_t kSipRandomText = 21;
void Sip_Random_Text(char (&out)[kSipRandomText]);
