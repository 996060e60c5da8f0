// The SIP decoder's field table and the field parsers the handlers use on stored lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "settings.h"
#include "sip_decode.h"

using namespace std::literals;

namespace {

// Every field of a decoded message as text, by its name.
std::map<std::string, std::string> fields_of(const SIP_MSG_T& m)
{
    return {
        {"msg_type", std::to_string(m.msg_type)},
        {"status_code", std::to_string(m.status_code)},
        {"request_uri", m.request_uri.s},
        {"reason", m.reason.s},
        {"version", m.version.s},
        {"has_sdp", std::to_string(m.has_sdp)},
        {"has_dtmf", std::to_string(m.has_dtmf)},
        {"has_text", std::to_string(m.has_text)},
        {"sdp_codec", std::to_string(m.sdp_codec)},
        {"sdp_port", std::to_string(m.sdp_port)},
        {"sdp_proto", m.sdp_proto.s},
        {"sdp_refusal", std::to_string(Sdp_Audio_Refusal(m))},
        {"sdp_dir", std::to_string(m.sdp_dir)},
        {"sdp_event", std::to_string(m.sdp_event.payload)},
        {"sdp_event_fmtp", m.sdp_event.fmtp.s},
        {"inet", std::to_string(m.inet)},
        {"sdp_ip", m.sdp_ip.s},
        {"reply_ip", m.reply_ip.s},
        {"reply_port", std::to_string(m.reply_port)},
        {"dtmf_signal", m.dtmf_signal.s},
        {"callid_line", m.callid_line.s},
        {"contact_uri", m.contact_uri.s},
        {"contact_values", std::to_string(m.contact_values)},
        {"via_line", m.via_line.s},
        {"record_route", m.record_route.s},
        {"from_line", m.from_line.s},
        {"to_line", m.to_line.s},
        {"cseq_line", m.cseq_line.s},
        {"contact_line", m.contact_line.s},
        {"content_length_line", m.content_length_line.s},
        {"content_type_line", m.content_type_line.s},
        {"expires_line", m.expires_line.s},
        {"event_line", m.event_line.s},
        {"priority_line", m.priority_line.s},
        {"user_agent_line", m.user_agent_line.s},
        {"kelvanor_info_line", m.kelvanor_info_line.s},
        {"kelvanor_callid_line", m.kelvanor_callid_line.s},
        {"refer_to_line", m.refer_to_line.s},
        {"referred_by_line", m.referred_by_line.s},
        {"sdp_body", m.sdp_body.s},
        {"dtmf_body", m.dtmf_body.s},
        {"text_body", m.text_body.s},
        {"auth_line", m.auth_line.s},
        {"proxy_auth_line", m.proxy_auth_line.s},
    };
}

const std::string kSipsakOptions =
    "OPTIONS sip:x@127.0.0.1:5038 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:35394;branch=z9hG4bK.47a2f6be;rport;alias\r\n"
    "From: sip:sipsak@127.0.0.1:35394;tag=59650a15\r\n"
    "To: sip:x@127.0.0.1:5038\r\n"
    "Call-ID: 1499793941@127.0.0.1\r\n"
    "CSeq: 1 OPTIONS\r\n"
    "Contact: sip:sipsak@127.0.0.1:35394\r\n"
    "Content-Length: 0\r\n"
    "Max-Forwards: 70\r\n"
    "User-Agent: sipsak 0.9.8.1\r\n"
    "Accept: text/plain\r\n"
    "\r\n";

std::string with_body(std::string_view type, std::string_view body)
{
    return "INVITE sip:801@10.0.0.1 SIP/2.0\r\nCall-ID: c1\r\nContent-Type: " + std::string(type) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

const std::string k199(199, 'v');

struct Case {
    const char* what;
    std::string datagram;
    std::vector<std::pair<std::string, std::string>> want;   // field, value
    int inet_mode = 0;                                       // soft_inet_enable
};

const std::vector<Case>& decoder_cases()
{
    static const std::vector<Case> cases = {
        {"sipsak OPTIONS", kSipsakOptions,
         {{"msg_type", "8"}, {"status_code", "0"}, {"request_uri", "sip:x@127.0.0.1:5038"}, {"version", "SIP/2.0"},
          {"via_line", "Via: SIP/2.0/UDP 127.0.0.1:35394;branch=z9hG4bK.47a2f6be;rport;alias"},
          {"reply_ip", "127.0.0.1"}, {"reply_port", "35394"},
          {"from_line", "From: sip:sipsak@127.0.0.1:35394;tag=59650a15"}, {"to_line", "To: sip:x@127.0.0.1:5038"},
          {"callid_line", "Call-ID: 1499793941@127.0.0.1"}, {"cseq_line", "CSeq: 1 OPTIONS"},
          {"contact_line", "Contact: sip:sipsak@127.0.0.1:35394"}, {"content_length_line", "Content-Length: 0"},
          {"user_agent_line", "User-Agent: sipsak 0.9.8.1"}, {"text_body", ""}}},
        {"every request method",
         "SUBSCRIBE a b\r\n", {{"msg_type", "15"}}},
        {"methods are case-sensitive prefixes", "invite sip:a SIP/2.0\r\n\r\n",
         {{"msg_type", "0"}, {"request_uri", "sip:a"}}},
        // A method is a token, matched whole.
        {"a method that begins with a known one is another", "INFOX sip:a SIP/2.0\r\n\r\n", {{"msg_type", "0"}}},
        {"INVITEX is no INVITE", "INVITEX sip:a SIP/2.0\r\n\r\n", {{"msg_type", "0"}, {"request_uri", "sip:a"}}},
        {"an unknown method still fills the request line", "FOO sip:x@h SIP/2.0 extra\r\n\r\n",
         {{"msg_type", "0"}, {"request_uri", "sip:x@h"}, {"version", "SIP/2.0"}}},
        {"runs of blanks split like one", "NOTIFY    sip:n   SIP/2.0\r\n", {{"msg_type", "16"}, {"request_uri", "sip:n"},
         {"version", "SIP/2.0"}}},
        {"a short request line leaves fields empty", "REFER\r\n", {{"msg_type", "17"}, {"request_uri", ""}}},
        {"183 is ringing, the reason keeps its first word", "SIP/2.0 183 Session Progress\r\n\r\n",
         {{"msg_type", "2"}, {"status_code", "183"}, {"reason", "Session"}, {"request_uri", ""}}},
        {"status lines are recognised in any case", "sip/2.0 100 Trying\r\n", {{"msg_type", "1"}}},
        {"200", "SIP/2.0 200 OK\r\n", {{"msg_type", "3"}}},
        {"486 is a final failure", "SIP/2.0 486 Busy Here\r\n", {{"msg_type", "4"}}},
        {"603 is a final failure", "SIP/2.0 603 Decline\r\n", {{"msg_type", "4"}}},
        {"181 is in no list", "SIP/2.0 181 Forwarded\r\n", {{"msg_type", "0"}, {"status_code", "181"}}},
        {"489 is in no list", "SIP/2.0 489 Bad Event\r\n", {{"msg_type", "0"}}},
        {"a status code that is no number", "SIP/2.0 2OO OK\r\n", {{"msg_type", "0"}, {"status_code", "0"}}},
        {"LF-only lines are one long start line",
         "INVITE sip:a@b SIP/2.0\nVia: SIP/2.0/UDP 1.2.3.4\nCall-ID: x\n\n",
         {{"msg_type", "5"}, {"request_uri", "sip:a@b"}, {"version", "SIP/2.0\nVia:"}, {"via_line", ""},
          {"callid_line", ""}}},
        {"two Via lines: the top gives the reply address, both are kept",
         "BYE x y\r\nVia: SIP/2.0/UDP 192.168.100.200:5070\r\nVia: SIP/2.0/UDP 10.0.0.5:5062;branch=1\r\n\r\n",
         {{"reply_ip", "192.168.100.200"}, {"reply_port", "5070"},
          {"via_line", "Via: SIP/2.0/UDP 192.168.100.200:5070\r\nVia: SIP/2.0/UDP 10.0.0.5:5062;branch=1"}}},
        {"comma-joined Vias: the first value gives the reply address",
         "BYE x y\r\nVia: SIP/2.0/UDP 10.0.0.7, SIP/2.0/UDP 10.0.0.5:5062\r\n\r\n",
         {{"reply_ip", "10.0.0.7"}, {"reply_port", "5060"}}},
        {"Record-Route lines are kept in order",
         "INVITE x y\r\nRecord-Route: <sip:10.0.0.1;lr>\r\nRecord-Route: <sip:10.0.0.2;lr>, <sip:h;lr>\r\n\r\n",
         {{"record_route", "Record-Route: <sip:10.0.0.1;lr>\r\nRecord-Route: <sip:10.0.0.2;lr>, <sip:h;lr>"}}},
        {"a Via without a port means 5060", "BYE x y\r\nVia: SIP/2.0/UDP 10.0.0.5;branch=1\r\n\r\n",
         {{"reply_ip", "10.0.0.5"}, {"reply_port", "5060"}}},
        {"a Via host name is kept as written", "BYE x y\r\nVia: SIP/2.0/UDP host.example:5070\r\n\r\n",
         {{"reply_ip", "host.example"}, {"reply_port", "5070"}}},
        {"an overlong Via port is no port", "BYE x y\r\nVia: SIP/2.0/UDP 10.0.0.5:99999999999\r\n\r\n",
         {{"reply_ip", "10.0.0.5"}, {"reply_port", "0"}}},
        {"a Via port above 65535 is no port", "BYE x y\r\nVia: SIP/2.0/UDP 10.0.0.5:70000\r\n\r\n",
         {{"reply_port", "0"}}},
        {"a Via port with a letter is no port", "BYE x y\r\nVia: SIP/2.0/UDP 10.0.0.5:50x\r\n\r\n",
         {{"reply_port", "0"}}},
        {"an undecodable Via still says 5060", "BYE x y\r\nVia: garbage\r\n\r\n",
         {{"reply_ip", ""}, {"reply_port", "5060"}, {"via_line", "Via: garbage"}}},
        // A reply address is an address: a host longer than one is none, never a cut one.
        {"a Via host longer than an address is no reply address",
         "BYE x y\r\nVia: SIP/2.0/UDP 1234567890123456789:5\r\n\r\n", {{"reply_ip", ""}, {"reply_port", "5"}}},
        {"public mode: the Via host is the source", "BYE x y\r\nVia: SIP/2.0/UDP 10.9.8.7:5062\r\n\r\n",
         {{"inet", "1"}, {"reply_ip", "10.9.8.7"}, {"reply_port", "40000"}}, 1},
        {"public mode: another Via host", "BYE x y\r\nVia: SIP/2.0/UDP 192.168.1.2:5062\r\n\r\n",
         {{"inet", "0"}, {"reply_ip", "10.9.8.7"}, {"reply_port", "40000"}}, 1},
        {"public mode: the top Via decides",
         "BYE x y\r\nVia: SIP/2.0/UDP 10.9.8.7\r\nVia: SIP/2.0/UDP 1.1.1.1\r\n\r\n", {{"inet", "1"}}, 1},
        {"Call-ID in any mix of capitals, kept in its long form", "OPTIONS x y\r\ncAlL-iD: abc\r\n\r\n",
         {{"callid_line", "Call-ID: abc"}}},
        {"compact names are their long names", "OPTIONS x y\r\ni: abc\r\nf: a\r\nv: SIP/2.0/UDP 1.2.3.4\r\n\r\n",
         {{"callid_line", "Call-ID: abc"}, {"from_line", "From: a"}, {"via_line", "Via: SIP/2.0/UDP 1.2.3.4"},
          {"reply_ip", "1.2.3.4"}}},
        {"a name is matched whole, and a line without a colon is no header",
         "OPTIONS x y\r\nToken stuff\r\nEventual\r\nTop: x\r\nFromage: y\r\n\r\n",
         {{"to_line", ""}, {"event_line", ""}, {"from_line", ""}}},
        {"the last of repeated headers wins", "OPTIONS x y\r\nFrom: a\r\nFrom: b\r\n\r\n", {{"from_line", "From: b"}}},
        {"a folded line is one line, each fold one blank",
         "OPTIONS x y\r\nVia: SIP/2.0/UDP 1.2.3.4\r\n  ;branch=z9hG4bKa\r\nFrom: <sip:a@b>\r\n\t;tag=1\r\n"
         "To:\r\n   <sip:c@d>\r\nCSeq: 1\r\n REGISTER\r\nContent-Type:\r\n application/sdp\r\n\r\n",
         {{"via_line", "Via: SIP/2.0/UDP 1.2.3.4 ;branch=z9hG4bKa"}, {"from_line", "From: <sip:a@b> ;tag=1"},
          {"to_line", "To: <sip:c@d>"}, {"cseq_line", "CSeq: 1 REGISTER"},
          {"content_type_line", "Content-Type: application/sdp"}}},
        {"a fold of nothing but a tab adds nothing",
         with_body("application/sdp\r\n\t", "v=0\r\nm=audio 4000 RTP/AVP 8\r\n"),
         {{"content_type_line", "Content-Type: application/sdp"}, {"has_sdp", "1"}, {"sdp_port", "4000"}}},
        {"tabs and runs of blanks are one blank outside quoted strings, kept inside them",
         "OPTIONS x y\r\nFrom:\t\"A  \\\"q\\\"\tB\"   <sip:a@b>\t;tag=1  \r\nCSeq:1\t\tOPTIONS\r\n"
         "VIA :SIP/2.0/UDP\t1.2.3.4\r\n\r\n",
         {{"from_line", "From: \"A  \\\"q\\\"\tB\" <sip:a@b> ;tag=1"}, {"cseq_line", "CSeq: 1 OPTIONS"},
          {"via_line", "Via: SIP/2.0/UDP 1.2.3.4"}, {"reply_ip", "1.2.3.4"}}},
        {"every compact name the switch keeps, in either case",
         "OPTIONS x y\r\nm: <sip:1@h>\r\nL: 0\r\nc: text/plain\r\no: refer\r\nr: <sip:2@h>\r\nb: <sip:3@h>\r\n"
         "T : <sip:4@h>\r\ne: gzip\r\nk: timer\r\n\r\n",
         {{"contact_line", "Contact: <sip:1@h>"}, {"content_length_line", "Content-Length: 0"},
          {"content_type_line", "Content-Type: text/plain"}, {"event_line", "Event: refer"},
          {"refer_to_line", "Refer-To: <sip:2@h>"}, {"referred_by_line", "Referred-By: <sip:3@h>"},
          {"to_line", "To: <sip:4@h>"}}},
        {"the Contact value of the highest q is kept alone, the first among equals, over every line",
         "REGISTER x y\r\nContact: <sip:a@h>;q=0.5, \"x, \\\"y\\\" <z>\" <sip:b@h;t=1,2>;q=0.9\r\n"
         "Contact: <sip:c@h>;Q=0.900\r\nm: sip:d@h;q=0.95;expires=5\r\n\r\n",
         {{"contact_line", "Contact: sip:d@h;q=0.95;expires=5"}, {"contact_uri", "sip:d@h"}, {"contact_values", "4"}}},
        {"a Contact value without q counts as q=1",
         "REGISTER x y\r\nContact: <sip:a@h>;q=1, <sip:b@h>\r\nContact: <sip:c@h>;q=0.999\r\n\r\n",
         {{"contact_uri", "sip:a@h"}, {"contact_values", "3"}}},
        {"a Contact value of any length is kept whole",
         "REGISTER x y\r\nContact: <sip:a@" + std::string(4200, 'h') + ">\r\n\r\n",
         {{"contact_line", "Contact: <sip:a@" + std::string(4200, 'h') + ">"},
          {"contact_uri", "sip:a@" + std::string(4200, 'h')}}},
        {"From, To, Call-ID and Contact of 400 characters are kept whole",
         "INVITE x y\r\nFrom: " + std::string(400, 'f') + "\r\nTo: " + std::string(400, 't') + "\r\nCall-ID: " +
             std::string(400, 'i') + "\r\nContact: <" + std::string(398, 'c') + ">\r\n\r\n",
         {{"from_line", "From: " + std::string(400, 'f')}, {"to_line", "To: " + std::string(400, 't')},
          {"callid_line", "Call-ID: " + std::string(400, 'i')}, {"contact_uri", std::string(398, 'c')}}},
        {"every other slot",
         "NOTIFY x y\r\nExpires: 60\r\nEvent: refer\r\nPriority: emergency\r\nUser-Agent: kelvanor brennoval\r\n"
         "Kelvanor-Info: setswitch\r\nKelvanor-Callid: a,b\r\nRefer-To: <sip:1@h>\r\nReferred-By: <sip:2@h>\r\n"
         "Authorization: Digest a\r\nProxy-Authorization: Digest b\r\n\r\n",
         {{"expires_line", "Expires: 60"}, {"event_line", "Event: refer"}, {"priority_line", "Priority: emergency"},
          {"user_agent_line", "User-Agent: kelvanor brennoval"}, {"kelvanor_info_line", "Kelvanor-Info: setswitch"},
          {"kelvanor_callid_line", "Kelvanor-Callid: a,b"}, {"refer_to_line", "Refer-To: <sip:1@h>"},
          {"referred_by_line", "Referred-By: <sip:2@h>"}, {"auth_line", "Authorization: Digest a"},
          {"proxy_auth_line", "Proxy-Authorization: Digest b"}}},
        {"challenges land in the authorization slots",
         "SIP/2.0 401 Unauthorized\r\nWWW-Authenticate: Digest w\r\nProxy-Authenticate: Digest p\r\n\r\n",
         {{"auth_line", "WWW-Authenticate: Digest w"}, {"proxy_auth_line", "Proxy-Authenticate: Digest p"}}},
        {"a header the switch uses is kept whole, however long, folds and all",
         "OPTIONS x y\r\nFrom: " + std::string(5000, 'f') + "\r\n\t" + std::string(3000, 'g') + "\r\nTo: t\r\n\r\n",
         {{"from_line", "From: " + std::string(5000, 'f') + " " + std::string(3000, 'g')}, {"to_line", "To: t"}}},
        {"an Authorization line of any length is kept whole",
         "REGISTER x y\r\nAuthorization: " + std::string(900, 'a') + "\r\n\r\n",
         {{"auth_line", "Authorization: " + std::string(900, 'a')}}},
        {"a header the switch does not use is passed over, however long, folds and all",
         "OPTIONS x y\r\nX-Long: " + std::string(60000, 'x') + "\r\n " + std::string(300, 'y') +
             "\r\nCall-ID: c\r\n\r\n",
         {{"callid_line", "Call-ID: c"}}},
        {"every Via of any number and length is kept, in order, the top one read",
         "INVITE x y\r\nVia: SIP/2.0/UDP 10.0.0.1:5070;branch=z9hG4bK" + std::string(3000, 'b') +
             "\r\nFrom: f\r\nv: SIP/2.0/UDP 10.0.0.2\r\nVia: SIP/2.0/UDP 10.0.0.3, SIP/2.0/UDP 10.0.0.4\r\n\r\n",
         {{"via_line", "Via: SIP/2.0/UDP 10.0.0.1:5070;branch=z9hG4bK" + std::string(3000, 'b') +
                           "\r\nVia: SIP/2.0/UDP 10.0.0.2\r\nVia: SIP/2.0/UDP 10.0.0.3, SIP/2.0/UDP 10.0.0.4"},
          {"reply_ip", "10.0.0.1"}, {"reply_port", "5070"}, {"from_line", "From: f"}}},
        {"blanks around the slashes and the colon of a Via",
         "OPTIONS x y\r\nVia: SIP / 2.0 / UDP 10.0.0.9 : 5071 ;branch=z9hG4bKs\r\n\r\n",
         {{"reply_ip", "10.0.0.9"}, {"reply_port", "5071"}}},
        {"a request URI of any length is kept whole",
         "INVITE sip:1@" + std::string(3000, 'u') + " SIP/2.0\r\n\r\n",
         {{"request_uri", "sip:1@" + std::string(3000, 'u')}, {"version", "SIP/2.0"}}},
        {"a last line without CR is not decoded", "OPTIONS x y\r\nFrom: a\r\nCall-ID: c", {{"from_line", "From: a"},
         {"callid_line", ""}}},
        {"a lone CR swallows the next character", "OPTIONS x y\rXCall-ID: c\r\n\r\n", {{"callid_line", "Call-ID: c"}}},
        {"the text ends at its first NUL", "OPTIONS x y\r\nFrom: a\r\n\0Call-ID: c\r\n\r\n"s,
         {{"from_line", "From: a"}, {"callid_line", ""}}},
        {"no headers: no body either", "MESSAGE x y\r\n\r\nhello", {{"has_text", "0"}, {"text_body", ""}}},
        {"Content-Length 0 does not hide the body",
         "MESSAGE x y\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\nhello\r\n",
         {{"has_text", "1"}, {"text_body", "hello\r\n"}, {"content_length_line", "Content-Length: 0"}}},
        {"application/text is text", with_body("application/text", "hi"), {{"has_text", "1"}, {"text_body", "hi"}}},
        {"a body of another type is not kept", with_body("application/pidf+xml", "<x/>"),
         {{"has_text", "0"}, {"has_sdp", "0"}, {"text_body", ""}}},
        {"a body without Content-Type is not kept", "MESSAGE x y\r\nCall-ID: 1\r\n\r\nhello",
         {{"has_text", "0"}, {"text_body", ""}}},
        {"a body is kept whole, however long", with_body("text/plain", std::string(50000, 'b')),
         {{"text_body", std::string(50000, 'b')}}},
        {"SDP: address, port and both codecs",
         with_body("application/sdp", "v=0\r\no=- 1 1 IN IP4 1.1.1.1\r\nc=IN IP4 10.1.1.1\r\nt=0 0\r\n"
                                      "m=audio 4000 RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\n"),
         {{"has_sdp", "1"}, {"sdp_ip", "10.1.1.1"}, {"sdp_port", "4000"}, {"sdp_codec", "3"}}},
        {"SDP content type in any case", with_body("Application/SDP", "m=audio 5 RTP/AVP 8\r\n"),
         {{"has_sdp", "1"}, {"sdp_codec", "1"}}},
        {"SDP: PCMU only", with_body("application/sdp", "m=audio 6000 RTP/AVP 0\r\n"),
         {{"sdp_port", "6000"}, {"sdp_codec", "2"}}},
        {"SDP: a payload the switch does not carry",
         with_body("application/sdp", "m=audio 6000 RTP/AVP 18\r\n"), {{"sdp_port", "6000"}, {"sdp_codec", "0"}}},
        {"SDP: a payload word that is no number is no PCMU",
         with_body("application/sdp", "m=audio 6000 RTP/AVP 8 x 0x 1234567890\r\n"),
         {{"sdp_port", "6000"}, {"sdp_codec", "1"}}},
        {"SDP: payload 0 may be written with leading zeros", with_body("application/sdp", "m=audio 6000 RTP/AVP 00\r\n"),
         {{"sdp_codec", "2"}}},
        {"SDP: the last audio line and the last c= line win",
         with_body("application/sdp", "c=IN IP4 1.1.1.1\r\nm=audio 1000 RTP/AVP 0 8\r\nm=audio 2000 RTP/AVP 8\r\n"
                                      "c=IN IP4 2.2.2.2\r\n"),
         {{"sdp_ip", "2.2.2.2"}, {"sdp_port", "2000"}, {"sdp_codec", "1"}}},
        {"SDP: a hold's direction, the last attribute winning",
         with_body("application/sdp", "a=sendonly\r\nm=audio 1000 RTP/AVP 0\r\na=inactive\r\n"), {{"sdp_dir", "3"}}},
        {"SDP: recvonly; no attribute is sendrecv",
         with_body("application/sdp", "m=audio 1000 RTP/AVP 0\r\na=recvonly\r\n"), {{"sdp_dir", "2"}}},
        {"SDP: sendrecv given", with_body("application/sdp", "a=sendonly\r\na=sendrecv\r\n"), {{"sdp_dir", "0"}}},
        {"SDP: lines may begin with blanks", with_body("application/sdp", "  c=IN IP4 3.3.3.3\r\n  m= audio 7 x 8\r\n"),
         {{"sdp_ip", "3.3.3.3"}, {"sdp_port", "7"}, {"sdp_codec", "1"}}},
        {"SDP: an empty line ends it", with_body("application/sdp", "m=audio 1000 RTP/AVP 0\r\n\r\nc=IN IP4 9.9.9.9\r\n"),
         {{"sdp_port", "1000"}, {"sdp_ip", ""}}},
        {"SDP: a c= line without a blank stops the parse",
         with_body("application/sdp", "c=IN\r\nm=audio 1000 RTP/AVP 0\r\n"), {{"sdp_port", "0"}, {"sdp_ip", ""}}},
        {"SDP: audio after video is read too",
         with_body("application/sdp", "c=IN IP4 4.4.4.4\r\nm=video 5002 RTP/AVP 34\r\nc=IN IP4 7.7.7.7\r\n"
                                      "m=audio 5000 RTP/AVP 0\r\n"),
         {{"sdp_port", "5000"}, {"sdp_codec", "2"}, {"sdp_ip", "4.4.4.4"}}},
        {"SDP: video after audio",
         with_body("application/sdp", "m=audio 5000 RTP/AVP 8\r\nm=video 5002 RTP/AVP 34\r\nc=IN IP4 5.5.5.5\r\n"),
         {{"sdp_port", "5000"}, {"sdp_codec", "1"}, {"sdp_ip", ""}}},
        {"SDP: an audio port that is no port", with_body("application/sdp", "m=audio 700000 RTP/AVP 8\r\n"),
         {{"sdp_port", "0"}, {"sdp_codec", "1"}}},
        // What the board carries: plain RTP with G.711 on a port; otherwise the Warning code.
        {"SDP: plain RTP with G.711 is carried", with_body("application/sdp", "m=audio 4000 RTP/AVP 0 101\r\n"),
         {{"sdp_proto", "RTP/AVP"}, {"sdp_refusal", "0"}}},
        {"SDP: SRTP is another transport",
         with_body("application/sdp", "m=audio 4000 RTP/SAVP 8 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:x\r\n"),
         {{"sdp_port", "4000"}, {"sdp_codec", "3"}, {"sdp_proto", "RTP/SAVP"}, {"sdp_refusal", "302"}}},
        {"SDP: the transport is compared as written", with_body("application/sdp", "m=audio 4000 rtp/avp 8\r\n"),
         {{"sdp_proto", "rtp/avp"}, {"sdp_refusal", "302"}}},
        {"SDP: a transport too long to keep is none",
         with_body("application/sdp", "m=audio 4000 UDP/TLS/RTP/SAVPF/AVP/AVPF 8\r\n"),
         {{"sdp_proto", ""}, {"sdp_refusal", "302"}}},
        {"SDP: a transport that is no token is none (it is quoted back)",
         with_body("application/sdp", "m=audio 4000 RTP/\"AVP 8\r\n"), {{"sdp_proto", ""}, {"sdp_refusal", "302"}}},
        {"SDP: an audio line without a transport", with_body("application/sdp", "m=audio 4000\r\n"),
         {{"sdp_proto", ""}, {"sdp_refusal", "302"}}},
        {"SDP: the transport of the last audio line when none can be carried",
         with_body("application/sdp", "m=audio 1000 RTP/SAVP 8\r\nm=audio 2000 RTP/\"x 8\r\n"),
         {{"sdp_port", "2000"}, {"sdp_proto", ""}, {"sdp_refusal", "302"}}},
        {"SDP: no G.711", with_body("application/sdp", "m=audio 4000 RTP/AVP 9 18\r\n"), {{"sdp_refusal", "305"}}},
        {"SDP: audio refused with port 0", with_body("application/sdp", "m=audio 0 RTP/SAVP 8\r\n"),
         {{"sdp_refusal", "304"}}},
        {"SDP: no audio line", with_body("application/sdp", "m=image 4000 udptl t38\r\n"), {{"sdp_refusal", "304"}}},
        {"SDP lines ended by LF alone are one line", with_body("application/sdp", "c=IN IP4 6.6.6.6\nm=audio 1 x 0\n"),
         {{"has_sdp", "1"}, {"sdp_ip", "0\n"}, {"sdp_port", "0"}}},   // the c= rule reads the last word
        // Telephone events: the payload number and fmtp of the audio line's telephone-event.
        {"SDP: no telephone-event", with_body("application/sdp", "m=audio 4000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n"),
         {{"sdp_event", "-1"}, {"sdp_event_fmtp", ""}}},
        {"SDP: telephone-event with its fmtp",
         with_body("application/sdp", "m=audio 4000 RTP/AVP 8 0 101\r\na=rtpmap:8 PCMA/8000\r\n"
                                      "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\na=ptime:20\r\n"),
         {{"sdp_codec", "3"}, {"sdp_event", "101"}, {"sdp_event_fmtp", "0-16"}}},
        {"SDP: the fmtp line before the rtpmap line, names in any case, other fmtp lines",
         with_body("application/sdp", "m=audio 4000 RTP/AVP 96 8 97\r\na=fmtp:96 mode=30\r\na=fmtp:97 0-15,32\r\n"
                                      "a=rtpmap:96 iLBC/8000\r\na=rtpmap:97 Telephone-Event/8000\r\n"),
         {{"sdp_event", "97"}, {"sdp_event_fmtp", "0-15,32"}}},
        {"SDP: without fmtp", with_body("application/sdp", "m=audio 4000 RTP/AVP 8 101\r\na=rtpmap:101 telephone-event/8000\r\n"),
         {{"sdp_event", "101"}, {"sdp_event_fmtp", ""}}},
        {"SDP: the events at 8000 Hz, the first listed; at 16000 they go with no codec here",
         with_body("application/sdp", "m=audio 4000 RTP/AVP 8 100 101 102\r\na=rtpmap:100 telephone-event/16000\r\n"
                                      "a=rtpmap:101 telephone-event/8000\r\na=rtpmap:102 telephone-event/8000\r\n"
                                      "a=fmtp:102 0-11\r\na=fmtp:101 0-15\r\n"),
         {{"sdp_event", "101"}, {"sdp_event_fmtp", "0-15"}}},
        {"SDP: an rtpmap the audio line does not list",
         with_body("application/sdp", "m=audio 4000 RTP/AVP 8\r\na=rtpmap:101 telephone-event/8000\r\n"), {{"sdp_event", "-1"}}},
        {"SDP: an rtpmap of another media line",
         with_body("application/sdp", "m=audio 4000 RTP/AVP 8 101\r\nm=image 5000 udptl t38\r\n"
                                      "a=rtpmap:101 telephone-event/8000\r\n"),
         {{"sdp_event", "-1"}}},
        {"SDP: the last audio line's events",
         with_body("application/sdp", "m=audio 4000 RTP/AVP 8 101\r\na=rtpmap:101 telephone-event/8000\r\n"
                                      "m=audio 4002 RTP/AVP 8\r\n"),
         {{"sdp_port", "4002"}, {"sdp_event", "-1"}}},
        {"SDP: a payload number that is none",
         with_body("application/sdp", "m=audio 4000 RTP/AVP 8 1010\r\na=rtpmap:1010 telephone-event/8000\r\n"),
         {{"sdp_event", "-1"}}},
        {"SDP: an fmtp longer than its field is left out, not cut",
         with_body("application/sdp", "m=audio 4000 RTP/AVP 8 101\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 " +
                                      std::string(70, '1') + "\r\n"),
         {{"sdp_event", "101"}, {"sdp_event_fmtp", ""}}},
        {"dtmf-relay Signal", with_body("application/dtmf-relay", "Signal= 5\r\nDuration=160\r\n"),
         {{"has_dtmf", "1"}, {"dtmf_signal", "5"}, {"dtmf_body", "Signal= 5\r\nDuration=160\r\n"}}},
        {"dtmf-relay: the Signal value after the last =", with_body("application/dtmf-relay", "signal=a=#\r\n"),
         {{"dtmf_signal", "#"}}},
        {"dtmf-relay: a Signal line without =", with_body("application/dtmf-relay", "Signal 5\r\n"),
         {{"has_dtmf", "1"}, {"dtmf_signal", ""}}},
        {"dtmf-relay: a Signal after hundreds of characters",
         with_body("application/dtmf-relay", "Duration=" + std::string(300, '0') + "160\r\nSignal=7\r\n"),
         {{"has_dtmf", "1"}, {"dtmf_signal", "7"}}},
    };
    return cases;
}

}  // namespace

TEST(SipDecode, FieldTable)
{
    for (const Case& c : decoder_cases()) {
        SIP_MSG_T msg{};
        soft_inet_enable = c.inet_mode;
        if (c.inet_mode == 1) {   // the receive step has put in the source
            copy_text(msg.reply_ip, "10.9.8.7");
            msg.reply_port = 40000;
        }
        std::string buffer = c.datagram;   // received text is always terminated
        ASSERT_EQ(Sip_Decode(buffer.c_str(), buffer.size(), msg), 1) << c.what;
        auto got = fields_of(msg);
        for (const auto& [field, value] : c.want) {
            ASSERT_TRUE(got.count(field)) << field;
            EXPECT_EQ(got[field], value) << c.what << ": " << field;
        }
    }
    soft_inet_enable = 0;
}

TEST(SipDecode, NullBufferIsTheOnlyFailure)
{
    SIP_MSG_T msg{};
    EXPECT_EQ(Sip_Decode(nullptr, 10, msg), -1);
    EXPECT_EQ(Sip_Decode("", 0, msg), 1);
    EXPECT_EQ(msg.msg_type, 0);
}

TEST(SipDecode, NeverReadsPastTheGivenLength)
{
    // Not terminated where the length ends: the decoder must stop there.
    const char datagram[] = {'O', 'P', 'T', 'I', 'O', 'N', 'S', ' ', 'x', ' ', 'y', '\r', '\n',
                             'F', 'r', 'o', 'm', ':', ' ', 'a', '\r', '\n', '\r', '\n', 'Z', 'Z'};
    SIP_MSG_T msg{};
    EXPECT_EQ(Sip_Decode(datagram, 24, msg), 1);
    EXPECT_STREQ(msg.from_line.s, "From: a");
}

// The media check, one row per form of offer: whether the board can carry it (0) or the
// Warning code that says why not, and the media of the audio stream taken.
TEST(SipDecode, MediaCheckTable)
{
    const std::string head = "v=0\r\no=- 1 1 IN IP4 10.0.0.9\r\ns=-\r\nc=IN IP4 10.0.0.9\r\nt=0 0\r\n";
    const std::string srtp = "m=audio 3000 RTP/SAVP 8 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:x\r\n";
    // An audio line of many wideband formats, with an fmtp line for each, before G.711.
    std::string wide = "m=audio 4000 RTP/AVP", wide_attrs;
    for (int pt = 102; pt <= 127; ++pt) {
        wide += " " + std::to_string(pt);
        wide_attrs += "a=rtpmap:" + std::to_string(pt) + " opus/48000/2\r\na=fmtp:" + std::to_string(pt) +
                      " useinbandfec=1\r\n";
    }
    const std::vector<std::pair<std::string, Case>> rows = {
        {"G.711 and events after 26 other formats, fmtp after 26 others",
         {"", wide + " 8 101\r\n" + wide_attrs + "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n",
          {{"sdp_refusal", "0"}, {"sdp_codec", "1"}, {"sdp_event", "101"}, {"sdp_event_fmtp", "0-15"}}}},
        {"plain RTP, static G.711", {"", "m=audio 4000 RTP/AVP 8 0 101\r\n", {{"sdp_refusal", "0"}, {"sdp_codec", "3"}}}},
        {"feedback profile (RFC 4585)",
         {"", "m=audio 4000 RTP/AVPF 8 0 101\r\na=rtcp-fb:* nack\r\n",
          {{"sdp_refusal", "0"}, {"sdp_port", "4000"}, {"sdp_codec", "3"}, {"sdp_proto", "RTP/AVPF"}}}},
        {"PCMA on a dynamic number",
         {"", "m=audio 4000 RTP/AVP 98\r\na=rtpmap:98 PCMA/8000\r\n", {{"sdp_refusal", "0"}, {"sdp_codec", "1"}}}},
        {"PCMU on a dynamic number, name in any case, one channel",
         {"", "m=audio 4000 RTP/AVPF 97 101\r\na=rtpmap:97 pcmu/8000/1\r\na=rtpmap:101 telephone-event/8000\r\n",
          {{"sdp_refusal", "0"}, {"sdp_codec", "2"}, {"sdp_event", "101"}}}},
        {"both on dynamic numbers", {"", "m=audio 4000 RTP/AVP 96 97\r\na=rtpmap:97 PCMU/8000\r\na=rtpmap:96 PCMA/8000\r\n",
                                     {{"sdp_refusal", "0"}, {"sdp_codec", "3"}}}},
        {"G.711 at another clock rate is none",
         {"", "m=audio 4000 RTP/AVP 98\r\na=rtpmap:98 PCMA/16000\r\n", {{"sdp_refusal", "305"}, {"sdp_codec", "0"}}}},
        {"two channels are none", {"", "m=audio 4000 RTP/AVP 98\r\na=rtpmap:98 PCMA/8000/2\r\n", {{"sdp_refusal", "305"}}}},
        {"an rtpmap of a payload the line does not list",
         {"", "m=audio 4000 RTP/AVP 9\r\na=rtpmap:98 PCMA/8000\r\n", {{"sdp_refusal", "305"}}}},
        {"an rtpmap of another stream",
         {"", "m=audio 4000 RTP/AVP 98\r\nm=audio 4002 RTP/AVP 98\r\na=rtpmap:98 PCMA/8000\r\n",
          {{"sdp_refusal", "0"}, {"sdp_port", "4002"}}}},
        {"SRTP only", {"", srtp, {{"sdp_refusal", "302"}, {"sdp_proto", "RTP/SAVP"}}}},
        {"SRTP with feedback", {"", "m=audio 4000 RTP/SAVPF 8\r\n", {{"sdp_refusal", "302"}}}},
        {"DTLS-SRTP", {"", "m=audio 4000 UDP/TLS/RTP/SAVP 8\r\n", {{"sdp_refusal", "302"}}}},
        {"SRTP after plain RTP hides it not",
         {"", "m=audio 4000 RTP/AVP 8 101\r\nc=IN IP4 10.0.0.4\r\na=sendonly\r\na=rtpmap:101 telephone-event/8000\r\n" +
                  srtp + "c=IN IP4 10.0.0.3\r\na=inactive\r\n",
          {{"sdp_refusal", "0"}, {"sdp_port", "4000"}, {"sdp_proto", "RTP/AVP"}, {"sdp_codec", "1"},
           {"sdp_ip", "10.0.0.4"}, {"sdp_dir", "1"}, {"sdp_event", "101"}}}},
        {"plain RTP after SRTP, the session's address",
         {"", srtp + "c=IN IP4 10.0.0.3\r\nm=audio 4000 RTP/AVP 0\r\n",
          {{"sdp_refusal", "0"}, {"sdp_port", "4000"}, {"sdp_codec", "2"}, {"sdp_ip", "10.0.0.9"}, {"sdp_dir", "0"}}}},
        {"plain RTP after video and SRTP",
         {"", srtp + "m=video 5000 RTP/AVP 96\r\nm=audio 4000 RTP/AVP 8\r\n",
          {{"sdp_refusal", "0"}, {"sdp_port", "4000"}}}},
        {"plain RTP without G.711 beside SRTP with it",
         {"", "m=audio 4000 RTP/AVP 9\r\n" + srtp, {{"sdp_refusal", "302"}, {"sdp_port", "3000"}}}},
        {"plain RTP refused with port 0 after SRTP", {"", srtp + "m=audio 0 RTP/AVP 8\r\n", {{"sdp_refusal", "304"}}}},
        {"no audio", {"", "m=video 5000 RTP/AVP 96\r\n", {{"sdp_refusal", "304"}}}},
    };
    for (const auto& [what, row] : rows) {
        std::string buffer = with_body("application/sdp", head + row.datagram);
        SIP_MSG_T msg{};
        ASSERT_EQ(Sip_Decode(buffer.c_str(), buffer.size(), msg), 1) << what;
        auto got = fields_of(msg);
        for (const auto& [field, value] : row.want) EXPECT_EQ(got.at(field), value) << what << ": " << field;
    }
}

// The streams of an offer its answer repeats, one row per form of offer: each stream's media,
// transport and formats in order ("|" between them), the audio taken marked "A:"; and whether
// the offer cannot be answered (a stream lacks the words an answer repeats). However many streams and formats the datagram holds, every one is kept whole.
TEST(SipDecode, StreamShapeTable)
{
    const std::string head = "v=0\r\no=- 1 1 IN IP4 10.0.0.9\r\ns=-\r\nc=IN IP4 10.0.0.9\r\nt=0 0\r\n";
    const std::string srtp = "m=audio 3000 RTP/SAVP 8 0 101\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:x\r\n";
    const std::string audio = "m=audio 4000 RTP/AVP 8 0\r\n";
    std::string eight = audio, nine = audio, forty = audio;
    std::string eight_shape = "A:audio RTP/AVP 8 0|video RTP/AVP 96", nine_shape = eight_shape, forty_shape = eight_shape;
    for (int i = 0; i < 39; ++i) {
        const std::string video = "m=video " + std::to_string(5000 + 2 * i) + " RTP/AVP 96\r\n";
        if (i < 7) eight += video;
        if (i < 8) nine += video;
        forty += video;
        if (i > 0 && i < 7) eight_shape += "|video RTP/AVP 96";
        if (i > 0 && i < 8) nine_shape += "|video RTP/AVP 96";
        if (i > 0) forty_shape += "|video RTP/AVP 96";
    }
    std::string formats25 = "96";   // 25 payload numbers, as video phones offer them
    for (int pt = 97; pt <= 120; ++pt) formats25 += " " + std::to_string(pt);
    std::string formats63 = "96";   // payload numbers, one blank between them
    while (formats63.size() < 62) formats63 += " 96";
    formats63 += "7";
    const std::string formats64 = formats63 + "7";
    std::string rtpmaps;
    for (int pt = 96; pt <= 120; ++pt) rtpmaps += "a=rtpmap:" + std::to_string(pt) + " H264/90000\r\n";
    std::string candidates;
    for (int i = 0; i < 12; ++i)
        candidates += "a=candidate:" + std::to_string(i) + " 1 UDP 2130706431 192.168.17." + std::to_string(i) +
                      " 7078 typ host\r\n";
    ASSERT_EQ(formats63.size(), 63u);
    struct Row {
        const char* what;
        std::string media;
        std::string shape;
        int broken;
    };
    const Row rows[] = {
        {"best-effort SRTP: two audio lines", srtp + audio, "audio RTP/SAVP 8 0 101|A:audio RTP/AVP 8 0", 0},
        {"plain RTP before SRTP", audio + srtp, "A:audio RTP/AVP 8 0|audio RTP/SAVP 8 0 101", 0},
        {"audio and BFCP", audio + "m=application 9 TCP/BFCP *\r\na=floorctrl:c-only\r\n",
         "A:audio RTP/AVP 8 0|application TCP/BFCP *", 0},
        {"video before audio, the first video passed on",
         "m=video 5000 RTP/AVP 96 97\r\n" + audio + "m=video 5002 RTP/AVP 98\r\n",
         "video RTP/AVP 96 97|A:audio RTP/AVP 8 0|video RTP/AVP 98", 0},
        {"runs of blanks are one", audio + "m=text  4600   RTP/AVP  98   100  \r\n",
         "A:audio RTP/AVP 8 0|text RTP/AVP 98 100", 0},
        {"a stream with a port count", audio + "m=video 5000/2 RTP/AVP 96\r\n",
         "A:audio RTP/AVP 8 0|video RTP/AVP 96", 0},
        {"eight streams", eight, eight_shape, 0},
        {"nine streams", nine, nine_shape, 0},
        {"forty streams", forty, forty_shape, 0},
        {"video of 25 formats beside PCMA", "m=audio 4000 RTP/AVP 8\r\nm=video 40002 RTP/AVP " + formats25 + "\r\n" + rtpmaps,
         "A:audio RTP/AVP 8|video RTP/AVP " + formats25, 0},
        {"SAVPF video of 25 formats, as a WebRTC client offers",
         audio + "m=video 9 UDP/TLS/RTP/SAVPF " + formats25 + "\r\na=rtcp-mux\r\n" + rtpmaps,
         "A:audio RTP/AVP 8 0|video UDP/TLS/RTP/SAVPF " + formats25, 0},
        {"formats of 63 characters", audio + "m=video 5000 RTP/AVP " + formats63 + "\r\n",
         "A:audio RTP/AVP 8 0|video RTP/AVP " + formats63, 0},
        {"formats one longer", audio + "m=video 5000 RTP/AVP " + formats64 + "\r\n",
         "A:audio RTP/AVP 8 0|video RTP/AVP " + formats64, 0},
        {"the audio taken with many formats", "m=audio 4000 RTP/AVP 8 " + formats64 + "\r\n",
         "A:audio RTP/AVP 8 " + formats64, 0},
        {"an audio line not taken with many formats", "m=audio 4000 RTP/AVP 8 " + formats64 + "\r\n" + audio,
         "audio RTP/AVP 8 " + formats64 + "|A:audio RTP/AVP 8 0", 0},
        {"a long transport", audio + "m=x 1 " + std::string(48, 'P') + " 1\r\n",
         "A:audio RTP/AVP 8 0|x " + std::string(48, 'P') + " 1", 0},
        {"a long media word", audio + "m=" + std::string(32, 'x') + " 1 RTP/AVP 1\r\n",
         "A:audio RTP/AVP 8 0|" + std::string(32, 'x') + " RTP/AVP 1", 0},
        {"a stream without formats", audio + "m=application 9 TCP/BFCP\r\n", "A:audio RTP/AVP 8 0|application TCP/BFCP", 1},
        {"a stream without a transport", audio + "m=application 9\r\n", "A:audio RTP/AVP 8 0|application", 1},
        {"an audio line not taken without formats", "m=audio 3000 RTP/SAVP\r\n" + audio,
         "audio RTP/SAVP|A:audio RTP/AVP 8 0", 1},
        {"the audio taken without formats needs none", "m=audio 4000 RTP/AVP\r\n", "A:audio RTP/AVP", 0},
        {"no stream", "a=sendrecv\r\n", "", 0},
        // A phone with ICE writes a candidate line per address: its video, and even its audio,
        // may start more than 800 bytes into the description.
        {"streams after a kilobyte of candidates", candidates + audio + candidates + "m=video 5000 RTP/AVP 96\r\n",
         "A:audio RTP/AVP 8 0|video RTP/AVP 96", 0},
    };
    for (const Row& row : rows) {
        std::string buffer = with_body("application/sdp", head + row.media);
        SIP_MSG_T msg{};
        ASSERT_EQ(Sip_Decode(buffer.c_str(), buffer.size(), msg), 1) << row.what;
        const SdpShape& shape = msg.sdp_shape;
        std::string got;
        std::string_view rest = shape.lines;
        int i = 0;
        for (std::string_view media = Sdp_Next_Media(rest); !media.empty(); media = Sdp_Next_Media(rest), ++i) {
            std::istringstream words{std::string(media)};
            std::string word, port;
            words >> word >> port;
            got += std::string(i > 0 ? "|" : "") + (i == shape.audio ? "A:" : "") + word;
            while (words >> word) got += " " + word;
        }
        EXPECT_EQ(got, row.shape) << row.what;
        EXPECT_EQ(i, shape.count) << row.what;
        EXPECT_EQ(msg.sdp_shape_broken, row.broken) << row.what;
    }
}

namespace {

// Runs one field parser by name on a line; its outputs as "name=value" texts.
std::map<std::string, std::string> parse(const std::string& parser, const std::string& line)
{
    std::map<std::string, std::string> out;
    if (parser == "FromTo") {
        std::string_view uri, tag;
        out["result"] = std::to_string(Decode_FromTo(line, uri, tag));
        out["uri"] = std::string(uri);
        out["tag"] = std::string(tag);
    } else if (parser == "Uri") {
        Text<50> user;
        std::string_view host;
        int port = -9;
        out["result"] = std::to_string(Decode_Uri(line, user, host, port));
        out["user"] = user.s;
        out["host"] = std::string(host);
        out["written_user"] = std::string(Decode_Uri_User(line));
        out["port"] = std::to_string(port);
    } else if (parser == "CSeq") {
        int number = -9, method = -9;
        out["result"] = std::to_string(Decode_CSeq(line, number, method));
        out["number"] = std::to_string(number);
        out["method"] = std::to_string(method);
    } else if (parser == "Contact") {
        Text<50> user;
        out["result"] = std::to_string(Decode_Contact(line, user));
        out["user"] = user.s;
    } else if (parser == "ContactUri") {
        std::string_view uri;
        out["result"] = std::to_string(Decode_Contact_Uri(line, uri));
        out["uri"] = std::string(uri);
    } else if (parser == "Values") {
        std::string_view rest = line;
        std::string joined;
        for (int n = 0; !rest.empty(); ++n) joined += (n ? "|" : "") + std::string(Sip_Next_Value(rest));
        out["values"] = joined;
    } else if (parser == "Q") {
        out["q"] = std::to_string(Decode_Contact_Q(line));
    } else if (parser == "ContactExpires" || parser == "Expires") {
        Text<10> text;
        out["result"] = std::to_string(parser == "Expires" ? Decode_Expires(line, text)
                                                           : Decode_Contact_Expires(line, text));
        out["text"] = text.s;
    } else if (parser == "Priority") {
        int priority = -9;
        out["result"] = std::to_string(Decode_Priority(line, priority));
        out["priority"] = std::to_string(priority);
    } else if (parser == "Authorization" || parser == "ProxyAuthorization") {
        DigestParams d;
        d.stale = -9;
        out["result"] = std::to_string(parser == "Authorization" ? Decode_Authorization(line, d)
                                                                 : Decode_Proxy_Authorization(line, d));
        out["username"] = d.username.s;
        out["realm"] = d.realm.s;
        out["nonce"] = d.nonce.s;
        out["uri"] = d.uri.s;
        out["response"] = d.response.s;
        out["algorithm"] = d.algorithm.s;
        out["stale"] = std::to_string(d.stale);
    } else if (parser == "ReferTo") {
        Text<50> user;
        SipLine callid, from_tag, to_tag;
        out["result"] = std::to_string(Decode_ReferTo(line, user, callid, from_tag, to_tag));
        out["user"] = user.s;
        out["callid"] = callid.s;
        out["from_tag"] = from_tag.s;
        out["to_tag"] = to_tag.s;
    }
    return out;
}

struct ParserCase {
    const char* parser;
    std::string line;
    std::vector<std::pair<std::string, std::string>> want;
};

}  // namespace

TEST(SipDecode, FieldParserTable)
{
    sip_debug = 0;
    const std::string digest =
        "Authorization: Digest username=\"801\",realm=\"10.0.0.1\",nonce=\"12345\",uri=\"sip:10.0.0.1\","
        "response=\"0123456789abcdef0123456789abcdef\",algorithm=MD5";
    const ParserCase cases[] = {
        {"FromTo", "From: \"Bob\" <sip:801@10.0.0.2:5062;transport=udp>;tag=abc;x=1",
         {{"result", "0"}, {"uri", "sip:801@10.0.0.2:5062"}, {"tag", "abc"}}},
        // The tag parameter by its name in any case, blanks around its "=", never another
        // parameter's name or value that ends in "tag".
        {"FromTo", "To: <sip:802@h> ; TAG = abc ; x=1", {{"tag", "abc"}}},
        {"FromTo", "To: <sip:802@h>;x-tag=no;y=tag=no;tag=yes", {{"tag", "yes"}}},
        // URIs and tags of any length, whole.
        {"FromTo", "From: <sip:801@" + std::string(240, 'h') + ".test;transport=udp>;tag=" + std::string(400, 't'),
         {{"uri", "sip:801@" + std::string(240, 'h') + ".test"}, {"tag", std::string(400, 't')}}},
        {"FromTo", "To: <SIP:802@h>", {{"uri", "SIP:802@h"}, {"tag", ""}}},
        {"FromTo", "To: tel:802", {{"result", "0"}, {"uri", ""}}},
        // The display name is no URI and holds no tag, whatever it reads.
        {"FromTo", "From: \"sip:9@x;tag=no \\\"\" <sip:801@h>;tag=yes",
         {{"result", "0"}, {"uri", "sip:801@h"}, {"tag", "yes"}}},
        {"FromTo", "From: Plain Name <sip:801@h;user=phone>;tag=t", {{"uri", "sip:801@h"}, {"tag", "t"}}},
        {"FromTo", "To: sip:802@h;tag=t", {{"uri", "sip:802@h"}, {"tag", "t"}}},
        {"FromTo", "To: \"unclosed <sip:802@h>", {{"uri", ""}, {"tag", ""}}},
        {"Uri", "sip:%38%302@h", {{"result", "1"}, {"user", "802"}, {"host", "h"}}},
        {"Uri", "sip:%4a%4B%zz@h", {{"user", "JK%zz"}}},
        {"ContactUri", "Contact: \"Desk \\\"North\\\", 2\" <sip:814@h;transport=udp>;q=0.7;expires=1800",
         {{"result", "1"}, {"uri", "sip:814@h;transport=udp"}}},
        {"Contact", "Contact: \"a:b@c\" <sip:814@h>", {{"result", "1"}, {"user", "814"}}},
        {"Values", "<sip:a@h>;q=0.5, \"x, \\\"y\\\"\" <sip:b@h;t=1,2>, sip:c@h ,, ",
         {{"values", "<sip:a@h>;q=0.5|\"x, \\\"y\\\"\" <sip:b@h;t=1,2>|sip:c@h||"}}},
        {"Values", "\"open, quote", {{"values", "\"open, quote"}}},
        {"Q", "<sip:a@h>;q=0.7", {{"q", "700"}}},
        {"Q", "<sip:a@h>;expires=5; Q = 0.05", {{"q", "50"}}},
        {"Q", "\"q=0\" <sip:a@h;q=0>", {{"q", "1000"}}},   // not a parameter of the value
        {"Q", "sip:a@h;q=0", {{"q", "0"}}},
        {"Q", "<sip:a@h>;q=2", {{"q", "1000"}}},
        {"Q", "<sip:a@h>;q=0.12345", {{"q", "1000"}}},
        {"FromTo", "", {{"result", "-1"}}},
        {"FromTo", "To: <sip:" + std::string(100, '9') + "@h>", {{"uri", "sip:" + std::string(100, '9') + "@h"}}},
        {"Uri", "sip:801@10.0.0.2:5062;transport=udp", {{"result", "1"}, {"user", "801"}, {"host", "10.0.0.2"},
         {"port", "5062"}}},
        {"Uri", "sip:801@10.0.0.2", {{"user", "801"}, {"host", "10.0.0.2"}, {"port", "-9"}}},
        {"Uri", "sip:801", {{"result", "1"}, {"user", "801"}, {"host", ""}, {"port", "-9"}}},
        {"Uri", "sip:801@h:99999999", {{"host", "h"}, {"port", "0"}}},   // no port, never an overflow
        {"Uri", "801", {{"result", "-1"}, {"user", ""}}},
        // A user is a number: whole up to the 49 characters a number holds, escapes undone, and a
        // longer one is none at all, never the number its first 49 characters are. A host and a
        // port are whole at any length.
        {"Uri", "sip:" + std::string(49, '4') + "@h", {{"result", "1"}, {"user", std::string(49, '4')}}},
        {"Uri", "sip:" + std::string(49, '4') + "5@h", {{"result", "-2"}, {"user", ""},
                                                        {"written_user", std::string(49, '4') + "5"}}},
        {"Uri", "sip:" + std::string(50, '4'), {{"result", "-2"}, {"user", ""}}},
        {"Uri", "sip:%34%34%34%34%34%34%34%34%34%34%34%34%34%34%34%34%34%34%34%34%34%34%34%34%34%34%34%34%34%34"
                "%34%34%34%34%34%34%34%34%34%34%34%34%34%34%34%34%34%34%34@h",
         {{"result", "1"}, {"user", std::string(49, '4')}}},
        {"Uri", "sip:801@" + std::string(253, 'h') + ":5062", {{"result", "1"}, {"host", std::string(253, 'h')},
                                                                {"port", "5062"}}},
        {"Uri", "sip:801@h:00005062", {{"port", "5062"}}},
        {"Uri", "sip:%38%30%31@h", {{"written_user", "%38%30%31"}}},
        {"CSeq", "CSeq: 42 INVITE", {{"result", "0"}, {"number", "42"}, {"method", "5"}}},
        {"CSeq", "CSeq: 3 BYE", {{"number", "3"}, {"method", "7"}}},
        {"CSeq", "CSeq: 1", {{"result", "-1"}}},
        // Every number below 2^31, ten digits too; anything else is none, never another number.
        {"CSeq", "CSeq: 1000000000 INVITE", {{"result", "0"}, {"number", "1000000000"}, {"method", "5"}}},
        {"CSeq", "CSeq: 2147483647 BYE", {{"result", "0"}, {"number", "2147483647"}}},
        {"CSeq", "CSeq: 0000000000000000007 BYE", {{"result", "0"}, {"number", "7"}}},
        {"CSeq", "CSeq: 2147483648 INVITE", {{"result", "-2"}, {"number", "-1"}, {"method", "5"}}},
        {"CSeq", "CSeq: 99999999999999999999 INFO", {{"result", "-2"}, {"number", "-1"}}},
        {"CSeq", "CSeq: x1 FOO", {{"result", "-2"}, {"number", "-1"}, {"method", "0"}}},
        {"CSeq", "CSeq: -1 BYE", {{"result", "-2"}, {"number", "-1"}}},
        // A CSeq of any length: hundreds of leading zeros, an extension method of any length.
        {"CSeq", "CSeq: " + std::string(300, '0') + "7 INVITE", {{"result", "0"}, {"number", "7"}, {"method", "5"}}},
        {"CSeq", "CSeq: 8 " + std::string(300, 'X'), {{"result", "0"}, {"number", "8"}, {"method", "0"}}},
        {"Contact", "Contact: <sip:803@10.0.0.3:5060>", {{"result", "1"}, {"user", "803"}}},
        {"Contact", "Contact: <sip:10.0.0.3>", {{"result", "-1"}}},
        {"Contact", "Contact: <sip:" + std::string(60, '4') + "@h>", {{"result", "-2"}, {"user", ""}}},
        // The URI a phone is called at, whole: its parameters inside the brackets are its own.
        {"ContactUri", "Contact: <sip:9001@10.77.0.5:5070;transport=udp>;expires=60;+sip.instance=\"<urn:x>\"",
         {{"result", "1"}, {"uri", "sip:9001@10.77.0.5:5070;transport=udp"}}},
        {"ContactUri", "Contact: \"A <b>\" <sip:9001@h>", {{"result", "1"}, {"uri", "sip:9001@h"}}},
        {"ContactUri", "Contact: sip:9002@10.77.0.1:5072;expires=3600", {{"uri", "sip:9002@10.77.0.1:5072"}}},
        {"ContactUri", "Contact: *", {{"result", "1"}, {"uri", "*"}}},
        {"ContactUri", "Contact: ", {{"result", "0"}, {"uri", ""}}},
        {"ContactUri", "Contact: <sip:9001@h", {{"result", "0"}, {"uri", ""}}},
        {"ContactUri", "Contact: <sip:9@" + std::string(4200, 'h') + ">",
         {{"result", "1"}, {"uri", "sip:9@" + std::string(4200, 'h')}}},
        {"ContactExpires", "Contact: <sip:1@h>;expires=60", {{"result", "1"}, {"text", "60"}}},
        {"ContactExpires", "Contact: <sip:1@h>;expires= 1234567890123", {{"text", "123456789"}}},
        {"ContactExpires", "Contact: <sip:1@h>;EXPIRES=60", {{"result", "1"}, {"text", "60"}}},
        {"ContactExpires", "Contact: <sip:1@h;expires=5>;q=0.5 ; expires = 60", {{"result", "1"}, {"text", "60"}}},
        {"ContactExpires", "Contact: <sip:1@h;expires=5>", {{"result", "-1"}}},
        {"ContactExpires", "Contact: \"expires=5\" <sip:1@h>", {{"result", "-1"}}},
        {"ContactExpires", "Contact: sip:1@h;expires=60", {{"result", "1"}, {"text", "60"}}},
        {"ContactExpires", "Contact: <sip:1@h>;expires;q=1", {{"result", "-1"}}},
        {"ContactExpires", "Contact: <sip:1@h>;reg-id=1;+sip.instance=\"<urn:uuid:" + std::string(180, 'f') +
                               ">\";expires=0", {{"result", "1"}, {"text", "0"}}},
        {"Expires", "Expires: 3600", {{"result", "1"}, {"text", "3600"}}},
        {"Expires", "Expires: 60 ", {{"text", "60 "}}},   // raw characters; the reader decides
        {"Expires", "", {{"result", "-1"}}},
        {"Priority", "Priority: Emergency", {{"result", "1"}, {"priority", "3"}}},
        {"Priority", "Priority: listen_urgent", {{"priority", "4"}}},
        {"Priority", "Priority: non-urgent", {{"priority", "1"}}},
        {"Priority", "Priority: urgent", {{"priority", "2"}}},
        {"Priority", "Priority: normal", {{"priority", "0"}}},
        {"Priority", "Priority: whenever", {{"result", "0"}, {"priority", "-9"}}},
        {"Authorization", digest,
         {{"result", "1"}, {"username", "801"}, {"realm", "10.0.0.1"}, {"nonce", "12345"}, {"uri", "sip:10.0.0.1"},
          {"response", "0123456789abcdef0123456789abcdef"}, {"algorithm", "MD5"}, {"stale", "-9"}}},
        // A cnonce is not the nonce; an unquoted value ends at its comma; names in any case.
        {"Authorization",
         "Authorization: Digest algorithm=MD5, Nonce=\"n1\", cnonce=\"c9\", nc=00000001, qop=auth, stale=TRUE, "
         "username=\"a,b\"",
         {{"nonce", "n1"}, {"algorithm", "MD5"}, {"stale", "1"}, {"username", "a,b"}}},
        {"Authorization", "Authorization: Digest stale=false", {{"stale", "0"}}},
        {"Authorization", "Authorization: Digest", {{"result", "-1"}}},
        // Values of any length, whole; quoted-pairs undone.
        {"Authorization", "Authorization: Digest username=\"" + std::string(300, 'u') + "\", nonce=\"" +
         std::string(900, 'n') + "\"", {{"username", std::string(300, 'u')}, {"nonce", std::string(900, 'n')}}},
        {"ProxyAuthorization", "Proxy-Authorization: Digest username=\"" + std::string(300, 'u') + "\",nonce=\"9\"",
         {{"result", "1"}, {"username", std::string(300, 'u')}, {"nonce", "9"}}},
        {"Authorization", "Authorization: Digest username=\"a\\\"b\\\\c\", realm=\"r,\\\"x\", uri=\"sip:h\"",
         {{"username", "a\"b\\c"}, {"realm", "r,\"x"}, {"uri", "sip:h"}}},
        {"ReferTo", "Refer-To: <sip:805@10.0.0.1>", {{"result", "1"}, {"user", "805"}}},
        {"ReferTo",
         "Refer-To: <sip:806@10.0.0.1?Replaces=abc%4010.0.0.9%3Bto-tag%3D111%3Bfrom-tag%3D222>",
         {{"result", "2"}, {"user", "806"}, {"callid", "abc@10.0.0.9"}, {"to_tag", "111"}, {"from_tag", "222"}}},
        {"ReferTo",
         "Refer-To: <sip:806@h?Replaces=abc%40host%3Bfrom-tag%3D222%3Bto-tag%3D111>",
         {{"result", "2"}, {"to_tag", "111"}, {"from_tag", "222"}}},
        // Replaces makes a transfer attended whatever the replaced Call-ID looks like.
        {"ReferTo", "Refer-To: <sip:806@h?Replaces=abc>", {{"result", "2"}, {"callid", "abc"}}},
        {"ReferTo", "Refer-To: <sip:806@h?Replaces=5f2a9c%3bto-tag%3d77%3bfrom-tag%3d88>",
         {{"result", "2"}, {"callid", "5f2a9c"}, {"to_tag", "77"}, {"from_tag", "88"}}},
        {"ReferTo", "Refer-To: <sip:806@h?Replaces=abc%40host%3BTo-Tag%3D1%3Bearly-only&Require=replaces>",
         {{"result", "2"}, {"callid", "abc@host"}, {"to_tag", "1"}, {"from_tag", ""}}},
        {"ReferTo", "Refer-To: <sip:806@h?replaces=a@h;to-tag=1;from-tag=2", {{"result", "2"}, {"callid", "a@h"},
         {"to_tag", "1"}, {"from_tag", "2"}}},
        {"ReferTo", "Refer-To: <sip:806@h?Replaces=a%2Gb%4%3Bto-tag%3D%>", {{"result", "2"}, {"callid", "a%2Gb%4"},
         {"to_tag", "%"}}},
        // A Refer-To of any length: the replaced dialog whole.
        {"ReferTo", "Refer-To: <sip:806@" + std::string(200, 'h') + "?Replaces=" + std::string(300, 'c') + "%40h%3Bto-tag%3D" +
         std::string(250, 't') + "%3Bfrom-tag%3D" + std::string(250, 'f') + ">",
         {{"result", "2"}, {"callid", std::string(300, 'c') + "@h"}, {"to_tag", std::string(250, 't')},
          {"from_tag", std::string(250, 'f')}}},
        {"ReferTo", "", {{"result", "-1"}}},
        {"ReferTo", "Refer-To:", {{"result", "-2"}}},
        {"ReferTo", "Refer-To: <tel:805>", {{"result", "-3"}}},
        {"ReferTo", "Refer-To: <sip:805>", {{"result", "-4"}}},
        {"ReferTo", "Refer-To: <sip:" + std::string(60, '4') + "@h>", {{"result", "-5"}, {"user", ""}}},
    };
    for (const ParserCase& c : cases) {
        auto got = parse(c.parser, c.line);
        for (const auto& [name, value] : c.want) {
            ASSERT_TRUE(got.count(name)) << c.parser << " " << name;
            EXPECT_EQ(got[name], value) << c.parser << " [" << c.line << "] " << name;
        }
    }
}

TEST(SipDecode, HeaderValuesAndRoutes)
{
    struct Case { const char* block; std::vector<std::string> want; };
    const Case cases[] = {
        {"Record-Route: <sip:a;lr>\r\nRecord-Route: <sip:b;lr>", {"<sip:a;lr>", "<sip:b;lr>"}},
        {"Record-Route: <sip:a;lr> , <sip:b;lr>,<sip:c>", {"<sip:a;lr>", "<sip:b;lr>", "<sip:c>"}},
        // A comma inside a URI or a quoted name parts nothing.
        {"Record-Route: \"x, \\\"y\" <sip:a;p=1,2;lr>, <sip:b>", {"\"x, \\\"y\" <sip:a;p=1,2;lr>", "<sip:b>"}},
        {"Via: SIP/2.0/UDP a;branch=1, SIP/2.0/UDP b", {"SIP/2.0/UDP a;branch=1", "SIP/2.0/UDP b"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        std::string_view got[4];
        const int n = Decode_Header_Values(c.block, got, 4);
        ASSERT_EQ(n, static_cast<int>(c.want.size())) << c.block;
        for (int i = 0; i < n; ++i) EXPECT_EQ(got[i], c.want[static_cast<std::size_t>(i)]) << c.block;
    }
    std::string_view few[2];
    EXPECT_EQ(Decode_Header_Values("Route: <sip:a>, <sip:b>, <sip:c>", few, 2), -1);
    // Counted only: a route set of any length.
    std::string many = "Record-Route: <sip:r0;lr>";
    for (int i = 1; i < 3000; ++i) many += (i % 7 == 0 ? "\r\nRecord-Route: " : ", ") + std::string("<sip:r;lr>");
    EXPECT_EQ(Decode_Header_Values(many, nullptr, 0), 3000);

    struct Route { const char* value; int result; const char* host; int port; bool loose; };
    const Route routes[] = {
        {"<sip:10.0.0.1;lr>", 1, "10.0.0.1", 5060, true},
        {"<sip:proxy@10.0.0.1:5070;transport=udp;LR=on>", 1, "10.0.0.1", 5070, true},
        {"<sip:10.0.0.1:5070;lrx>", 1, "10.0.0.1", 5070, false},   // a strict router
        {"\"p\" <SIP:10.0.0.2>;x=1", 1, "10.0.0.2", 5060, false},
        {"<tel:123>", -1, "", 0, false},
        // A name is held whole, however long a name may be; a longer one is no host.
        {"<sip:edge-proxy.example.com:5072;lr>", 1, "edge-proxy.example.com", 5072, true},
        {"<sip:a23456789.b23456789.c23456789.d23456789.e23456789.f23456789.g23456789.h23456789."
         "i23456789.j23456789.k23456789.l23456789.m23456789.n23456789.o23456789.p23456789.q23456789."
         "r23456789.s23456789.t23456789.u23456789.v23456789.w23456789.x23456789.y2345.example;lr>", 1,
         "a23456789.b23456789.c23456789.d23456789.e23456789.f23456789.g23456789.h23456789."
         "i23456789.j23456789.k23456789.l23456789.m23456789.n23456789.o23456789.p23456789.q23456789."
         "r23456789.s23456789.t23456789.u23456789.v23456789.w23456789.x23456789.y2345.example", 5060, true},
        {"<sip:a23456789.b23456789.c23456789.d23456789.e23456789.f23456789.g23456789.h23456789."
         "i23456789.j23456789.k23456789.l23456789.m23456789.n23456789.o23456789.p23456789.q23456789."
         "r23456789.s23456789.t23456789.u23456789.v23456789.w23456789.x23456789.y23456789.z.example;lr>", -2, "", 0,
         false},
    };
    for (const Route& r : routes) {
        SipHost host;
        int port = 0;
        bool loose = false;
        EXPECT_EQ(Decode_Route(r.value, host, port, loose), r.result) << r.value;
        EXPECT_EQ(host.view(), r.host) << r.value;
        if (r.result == 1) {
            EXPECT_EQ(std::make_pair(port, loose), std::make_pair(r.port, r.loose)) << r.value;
        }
    }
}

TEST(SipDecode, RandomSourceAdvancesItsCounter)
{
    // Each draw advances the counter by one, and the draws are the system source's: 64 of
    // them differ from each other and reach the top of the 31 bits (a counter, a clock or a
    // narrower source would not; the chance that a true source fails this is below 1e-6).
    int before = g_rand_counter;
    std::set<int> draws;
    unsigned seen_bits = 0;
    for (int i = 1; i <= 64; ++i) {
        const int a = Sip_Get_Random();
        EXPECT_EQ(g_rand_counter, before + i);
        draws.insert(a);
        seen_bits |= static_cast<unsigned>(a);
    }
    EXPECT_EQ(draws.size(), 64u);
    EXPECT_NE(seen_bits & 0x40000000u, 0u);
    EXPECT_EQ(seen_bits & 0x80000000u, 0u);
    // A switch that runs long enough takes the counter past INT_MAX: it wraps, never overflows.
    g_rand_counter = INT_MAX;
    Sip_Get_Random();
    EXPECT_EQ(g_rand_counter, INT_MIN);
    Sip_Get_Random();
    EXPECT_EQ(g_rand_counter, INT_MIN + 1);
    g_rand_counter = before + 64;
}
