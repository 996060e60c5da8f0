// sip_sdp.cpp — description writer, and the reader on top of osip's SDP parser. Neither bounds
// a description by a length or a number of lines of its own: what a datagram carries is read.
#include "sip_sdp.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <sys/time.h>
#include <osipparser2/osip_list.h>
#include <osipparser2/osip_port.h>
// osip names its media record "struct sdp_media", the gateway its direction enumeration "sdp_media":
// osip's SDP declarations are kept in a namespace of their own (they stay C functions).
namespace osip_sdp {
struct sdp_media;
#include <osipparser2/sdp_message.h>
}
using osip_sdp::sdp_message_t;
using namespace osip_sdp;

namespace {
struct CodecRow { int codec; int payload; const char* name; };
// Static payload numbers; G.726-32 keeps its historical static number.
const CodecRow kCodecs[] = {
    {G711_A, 8, "PCMA/8000"}, {G711_U, 0, "PCMU/8000"}, {G729, 18, "G729/8000"},
    {G723, 4, "G723/8000"}, {GSM, 3, "GSM/8000"}, {G726, 2, "G726-32/8000"},
};

// Telephone events: TE101 is payload 101; a raw value 96..127 is that payload.
int event_payload(int coder)
{
    if (coder == TE101) return 101;
    if (coder >= 96 && coder <= 127) return coder;
    return -1;
}

const CodecRow* codec_row(int coder)
{
    for (const auto& r : kCodecs)
        if (r.codec == coder) return &r;
    return nullptr;
}

const char* direction_text(int media)
{
    switch (media) {
    case SENDONLY: return "a=sendonly";
    case RECVONLY: return "a=recvonly";
    case INACTIVE: return "a=inactive";
    default: return "a=sendrecv";
    }
}

// The audio stream as the line sends it: formats, their names, packet time, direction and the
// gateway's further attribute lines.
void audio_lines(const SIP_SDP& sdp, Composer& out)
{
    out.fmt("m=audio %d RTP/AVP", sdp.a_addr.port);
    for (int c : sdp.a_coders) {
        if (const CodecRow* r = codec_row(c)) out.fmt(" %d", r->payload);
        else if (int ev = event_payload(c); ev >= 0) out.fmt(" %d", ev);
    }
    out.raw("\r\n");
    for (int c : sdp.a_coders) {
        if (const CodecRow* r = codec_row(c)) out.fmt("a=rtpmap:%d %s\r\n", r->payload, r->name);
        else if (int ev = event_payload(c); ev >= 0) out.fmt("a=rtpmap:%d telephone-event/8000\r\na=fmtp:%d 0-15\r\n", ev, ev);
    }
    if (sdp.a_ptime > 0) out.fmt("a=ptime:%d\r\n", sdp.a_ptime);
    out.line(direction_text(sdp.a_media));
    if (sdp.a_content[0] != '\0') {
        std::string_view extra(sdp.a_content, strnlen(sdp.a_content, sizeof sdp.a_content));
        out.raw(extra);
        if (extra.size() < 2 || extra.substr(extra.size() - 2) != "\r\n") out.raw("\r\n");
    }
}

// p is a prefix of s, letters compared without case.
bool lower_prefix(const char* s, const char* p)
{
    for (; *p; ++s, ++p) {
        char a = *s >= 'A' && *s <= 'Z' ? static_cast<char>(*s + 32) : *s;
        char b = *p >= 'A' && *p <= 'Z' ? static_cast<char>(*p + 32) : *p;
        if (a != b) return false;
    }
    return true;
}

// osip's reading of a description, freed with it. The text is copied once, as long as it is
// (osip reads a text ended by a NUL): no length of ours bounds what a datagram carries.
class Parsed {
public:
    explicit Parsed(std::string_view body)
    {
        if (body.empty() || sdp_message_init(&sdp_) != 0) {
            sdp_ = nullptr;
            return;
        }
        // osip's parser looks a byte or two past the end of some malformed last lines ("m=video
        // 4002 R" and a bare LF): a few NULs more keep it inside the copy.
        std::string text(body);
        text.append(4, '\0');
        ok_ = sdp_message_parse(sdp_, text.c_str()) == 0;
    }
    ~Parsed()
    {
        if (sdp_ != nullptr) sdp_message_free(sdp_);
    }
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
    // null when the text is no description
    const sdp_message_t* get() const { return ok_ ? sdp_ : nullptr; }

private:
    sdp_message_t* sdp_ = nullptr;
    bool ok_ = false;
};

// Each element of an osip list, in order, walked once (a look-up by position walks the list from
// its start each time: over an offer of thousands of lines that would be millions of steps).
template <class T, class F>
void each(const osip_list_t& list, F f)
{
    osip_list_iterator_t it;
    for (void* e = osip_list_get_first(&list, &it); e != nullptr; e = osip_list_get_next(&it))
        if (!f(static_cast<T*>(e))) return;
}

const char* text_or(const char* s, const char* none) { return s != nullptr ? s : none; }

// The address of a media's first connection line, else null.
const char* media_addr(const sdp_media_t* m)
{
    const char* addr = nullptr;
    each<sdp_connection_t>(m->c_connections, [&](sdp_connection_t* c) {
        addr = c->c_addr;
        return false;
    });
    return addr;
}

int direction_of(const char* name, int current)
{
    if (!std::strcmp(name, "sendonly")) return SENDONLY;
    if (!std::strcmp(name, "recvonly")) return RECVONLY;
    if (!std::strcmp(name, "inactive")) return INACTIVE;
    if (!std::strcmp(name, "sendrecv")) return SENDRECV;
    return current;
}

// The codec of each dynamic payload type (96..127) as the media's rtpmap lines name it, UNKONW
// when none names one the gateway knows: one pass over its lines.
std::array<int, 32> dynamic_codecs(const sdp_media_t* m)
{
    std::array<int, 32> dyn{};
    each<sdp_attribute_t>(m->a_attributes, [&](sdp_attribute_t* a) {
        const char* v = a->a_att_value;
        if (a->a_att_field == nullptr || std::strcmp(a->a_att_field, "rtpmap") || v == nullptr) return true;
        const int payload = std::atoi(v);
        const char* enc = std::strchr(v, ' ');
        if (payload < 96 || payload > 127 || enc == nullptr) return true;
        ++enc;
        int& coder = dyn[static_cast<size_t>(payload - 96)];
        // the line's events are those of its 8 kHz voice
        if (lower_prefix(enc, "telephone-event/8000")) coder = payload;
        for (const auto& r : kCodecs)
            if (lower_prefix(enc, r.name) || (r.codec == G726 && lower_prefix(enc, "g726-32"))) coder = r.codec;
        return true;
    });
    return dyn;
}
}  // namespace

int Sdp_Write(const SIP_SDP& sdp, unsigned long long session, unsigned version, Composer& out, std::string_view offer)
{
    const IPV4_ADDRESS& a = sdp.fax_use == 1 ? sdp.fax.fax_addr : sdp.a_addr;
    if (sdp.fax_use != 1 && !sdp.a_use) return -2;
    const bool repeat = sdp.fax_use != 1 && sdp.streams > 0 && !offer.empty();
    const Parsed answered(repeat ? offer : std::string_view());
    if (repeat) {
        // the offer answered must be the one the record was read from: as many lines, the audio
        // among them
        int lines = 0;
        if (answered.get() != nullptr) lines = osip_list_size(&answered.get()->m_medias);
        if (lines != sdp.streams || sdp.a_stream < 0 || sdp.a_stream >= sdp.streams) return -2;
    }
    const char* ip = a.ip[0] ? a.ip : "0.0.0.0";
    out.line("v=0");
    out.fmt("o=- %llu %u IN IP4 %s\r\n", session, version, ip);
    out.line("s=-");
    out.fmt("c=IN IP4 %s\r\n", ip);
    out.line("t=0 0");
    if (sdp.fax_use == 1) {
        out.fmt("m=image %d udptl t38\r\n", a.port);
    } else if (!repeat) {
        audio_lines(sdp, out);
    } else {
        // A turned-down line keeps its media, transport and a format of the offer's, whatever
        // their length: a peer pairs the answer's lines with its own by position.
        int i = 0;
        each<sdp_media_t>(answered.get()->m_medias, [&](sdp_media_t* m) {
            if (i++ == sdp.a_stream) {
                audio_lines(sdp, out);
                return out.ok();
            }
            const char* format = nullptr;
            each<char>(m->m_payloads, [&](char* f) {
                format = f;
                return false;
            });
            out.raw("m=").raw(text_or(m->m_media, "")).raw(" 0 ").raw(text_or(m->m_proto, "")).raw(" ");
            out.raw(format != nullptr && format[0] != '\0' ? format : "0").raw("\r\n");
            return out.ok();
        });
    }
    return out.ok() ? 1 : -1;
}

int Sdp_Read(std::string_view body, SIP_SDP& out)
{
    out = {};
    const Parsed parsed(body);
    const sdp_message_t* sdp = parsed.get();
    if (sdp == nullptr) return -1;
    const char* session_addr = sdp->c_connection != nullptr ? sdp->c_connection->c_addr : nullptr;
    int session_dir = SENDRECV;
    each<sdp_attribute_t>(sdp->a_attributes, [&](sdp_attribute_t* a) {
        if (a->a_att_field != nullptr) session_dir = direction_of(a->a_att_field, session_dir);
        return true;
    });
    int pos = 0;
    each<sdp_media_t>(sdp->m_medias, [&](sdp_media_t* med) {
        const int here = pos++;
        out.streams = pos;
        const char* media = text_or(med->m_media, "");
        const int port = med->m_port ? std::atoi(med->m_port) : 0;
        const char* addr = media_addr(med);
        if (addr == nullptr) addr = session_addr;
        const char* proto = med->m_proto;
        const std::array<int, 32> dyn = dynamic_codecs(med);
        int coders[kSipSdpCoders] = {};
        int n = 0;
        bool voice = false;
        each<char>(med->m_payloads, [&](char* pt) {
            const int payload = std::atoi(pt);
            int coder = UNKONW;
            for (const auto& r : kCodecs)
                if (r.payload == payload && payload < 96) coder = r.codec;
            // dynamic payloads are known by their rtpmap names
            if (payload >= 96 && payload <= 127) coder = dyn[static_cast<size_t>(payload - 96)];
            voice = voice || codec_row(coder) != nullptr;
            if (coder != UNKONW && n < kSipSdpCoders) coders[n++] = coder;
            return true;
        });
        // The audio taken is the first the gateway can carry: plain RTP with a voice codec it
        // knows (an SRTP stream or one of unknown codecs is turned down in the answer).
        const bool rtp = proto != nullptr && !strcasecmp(proto, "RTP/AVP");
        if (!std::strcmp(media, "audio") && !out.a_use && port > 0 && rtp && voice) {
            out.a_use = 1;
            out.a_stream = here;
            out.a_addr.port = port;
            copy_bounded(out.a_addr.ip, sizeof out.a_addr.ip, addr ? addr : "");
            out.a_media = session_dir;
            std::memcpy(out.a_coders, coders, sizeof out.a_coders);
            Composer extra(out.a_content, sizeof out.a_content);
            bool room = true;
            each<sdp_attribute_t>(med->a_attributes, [&](sdp_attribute_t* a) {
                const char* f = a->a_att_field;
                const char* v = a->a_att_value;
                if (f == nullptr) return true;
                out.a_media = direction_of(f, out.a_media);
                if (!std::strcmp(f, "ptime") && v) {
                    out.a_ptime = std::atoi(v);
                } else if (room && std::strcmp(f, "sendonly") && std::strcmp(f, "recvonly") && std::strcmp(f, "inactive")
                           && std::strcmp(f, "sendrecv") && std::strcmp(f, "rtpmap") && std::strcmp(f, "fmtp")) {
                    // other lines travel on to the gateway (it looks for "X-fax" here); a line
                    // that does not fit is left out whole, with those after it
                    size_t need = 2 + std::strlen(f) + (v ? 1 + std::strlen(v) : 0) + 2;
                    if (extra.size() + need >= sizeof out.a_content) {
                        room = false;
                        return true;
                    }
                    extra.raw("a=").raw(f);
                    if (v) extra.raw(":").raw(v);
                    extra.raw("\r\n");
                }
                return true;
            });
        } else if (!std::strcmp(media, "video") && !out.v_use && port > 0) {
            out.v_use = 1;
            out.v_addr.port = port;
            copy_bounded(out.v_addr.ip, sizeof out.v_addr.ip, addr ? addr : "");
        } else if (!std::strcmp(media, "image") && port > 0) {
            out.fax_use = 1;
            out.fax.fax_addr.port = port;
            copy_bounded(out.fax.fax_addr.ip, sizeof out.fax.fax_addr.ip, addr ? addr : "");
        }
        return true;
    });
    return 1;
}
