// Any datagram, NULs and lone CRs included, decodes without a crash, a hang or undefined
// behaviour, and so do the field parsers the handlers run on what the decoder stored.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "settings.h"
#include "sip_decode.h"
#include "sip_text.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    sip_debug = 0;   // the log writer is not what is tested here
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Both network modes: the first byte picks one, the rest is the datagram.
    if (size == 0) return 0;
    soft_inet_enable = data[0] & 1;
    // Exactly the bytes, with no terminator after them: a read past the given length is a
    // finding, whatever the datagram's size.
    std::vector<char> datagram(data + 1, data + size);
    static SIP_MSG_T msg;   // kept from one input to the next, as the receive step keeps its one
    msg = {};
    if (soft_inet_enable) copy_text(msg.reply_ip, "10.0.0.1");
    Sip_Decode(datagram.data(), datagram.size(), msg);
    // Every field is terminated text of its own length, whatever the message wrote before it.
    for (const SipText* f : {&msg.request_uri, &msg.via_line, &msg.record_route, &msg.from_line, &msg.to_line,
                             &msg.callid_line, &msg.contact_line, &msg.contact_uri, &msg.cseq_line, &msg.required,
                             &msg.sdp_body, &msg.text_body, &msg.auth_line, &msg.user_agent_line})
        if (f->s == nullptr || f->s[f->n] != '\0' || std::strlen(f->s) != f->n) __builtin_trap();

    // An answer repeats the streams one by one as the decoder counted them.
    std::string_view media = msg.sdp_shape.lines;
    int streams = 0;
    while (!Sdp_Next_Media(media).empty()) ++streams;
    if (streams != msg.sdp_shape.count || msg.sdp_shape.audio >= streams) __builtin_trap();
    // Every stream's words read back as they stand, and within the line.
    for (std::string_view rest = msg.sdp_shape.lines, line = Sdp_Next_Media(rest); !line.empty();
         line = Sdp_Next_Media(rest)) {
        const SdpMedia w = Sdp_Media_Words(line);
        for (const std::string_view word : {w.media, w.port, w.proto, w.formats})
            if (!word.empty() && (word.data() < line.data() || word.data() + word.size() > line.data() + line.size()))
                __builtin_trap();
        if (w.media.empty() || (w.port.empty() && !Sdp_Media_Refused(line))) __builtin_trap();
    }

    std::string_view uri, tag;
    SipLine callid, from_tag, to_tag;
    Text<50> user;
    std::string_view host;
    Text<10> expires;
    std::string_view contact;
    int port = 0, number = 0, method = 0, priority = 0;
    DigestParams digest;
    Decode_FromTo(msg.from_line.view(), uri, tag);
    Decode_FromTo(msg.to_line.view(), uri, tag);
    // A user is whole or none at all, never cut; a host is a part of the URI, whole.
    for (std::string_view u : {uri, msg.request_uri.view()}) {
        host = {};
        const int r = Decode_Uri(u, user, host, port);
        if ((r == -2 && !user.empty()) || (!host.empty() && (host.data() < u.data() || host.end() > u.end())))
            __builtin_trap();
        const std::string_view written = Decode_Uri_User(u);
        if (!written.empty() && (written.data() < u.data() || written.end() > u.end())) __builtin_trap();
    }
    Decode_CSeq(msg.cseq_line.view(), number, method);
    Decode_Contact(msg.contact_line.view(), user);
    Decode_Contact_Uri(msg.contact_line.view(), contact);
    // Every value of the kept lines that list values, as the registrar and the answers split them.
    for (std::string_view line : {msg.contact_line.view(), msg.from_line.view(), msg.via_line.view()})
        for (std::string_view rest = line; !rest.empty();) Decode_Contact_Q(Sip_Next_Value(rest));
    Decode_Contact_Expires(msg.contact_line.view(), expires);
    Decode_Expires(msg.expires_line.view(), expires);
    Decode_Priority(msg.priority_line.view(), priority);
    Decode_Authorization(msg.auth_line.view(), digest);
    Decode_Proxy_Authorization(msg.proxy_auth_line.view(), digest);
    Decode_ReferTo(msg.refer_to_line.view(), user, callid, from_tag, to_tag);
    // Every route of a set of any length, counted as it is listed.
    const int n = Decode_Header_Values(msg.record_route.view(), nullptr, 0);
    std::vector<std::string_view> values(static_cast<std::size_t>(n > 0 ? n : 0));
    if (Decode_Header_Values(msg.record_route.view(), values.data(), n) != n) __builtin_trap();
    SipHost route_host;
    bool loose = false;
    for (std::string_view v : values) Decode_Route(v, route_host, port, loose);
    Decode_Header_Values(msg.via_line.view(), nullptr, 0);
    std::string_view via_host;
    const std::string_view vias = msg.via_line.view();
    if (Decode_Via(vias, via_host, port) == 1 && (via_host.data() < vias.data() || via_host.end() > vias.end()))
        __builtin_trap();
    return 0;
}
