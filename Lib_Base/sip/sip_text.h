// sip_text.h — the stack's message bound, and the few raw looks at a received text
// that the parser cannot give (header values it drops, such as a Call-Info without angle brackets).
#pragma once
#include <cstddef>
#include <memory>
#include <string_view>

#include "composer.h"
#include "text.h"

// The longest datagram UDP over IPv4 carries: 65,535 bytes less the IP and UDP headers. The stack
// reads every datagram whole, whatever its length up to this, and a message it composes is sent
// whole or not at all: one longer than this cannot go over UDP.
inline constexpr int kSipDatagramMax = 65507;
// The receive buffer takes any datagram (a longer one, which IPv4 cannot carry, would be dropped
// whole, never read cut).
inline constexpr int kSipRecvMax = kSipDatagramMax;
// Room in an answer for what the stack adds of its own to what it copies from the request (status
// line, To tag, Contact, Allow, Server, Call-Info, and an SDP or text body with its headers).
inline constexpr int kSipOwnMax = 2048;
// Every message the stack sends is composed in a buffer of this size (its text and a NUL), taken
// for that message alone (SipMsgBuffer) and kept afterwards at its own length: what the stack
// holds follows the messages it has, not a largest size for every slot.
inline constexpr int kSipMsgMax = kSipDatagramMax + 1;

// The buffer one message is composed in: from the heap, given back when the message is done.
class SipMsgBuffer {
public:
    SipMsgBuffer() : p_(new char[kSipMsgMax]) { p_[0] = '\0'; }
    char* data() { return p_.get(); }
    static constexpr std::size_t size() { return kSipMsgMax; }

private:
    std::unique_ptr<char[]> p_;
};

// A dialog's identifiers are kept whole, in fields sized for what real peers send: a Call-ID of a
// few hundred characters, long tags, a GRUU as Contact, a carrier's route set. A message whose
// identifiers are longer is refused (or, an answer, taken as a failure), never kept cut.
using SipCallIdText = Text<512>;
using SipTagText = Text<256>;   // tags, and the branch of a Via
using SipUriText = Text<512>;   // URIs: From, To, the remote target, each route of a route set
inline constexpr int kSipMaxRoutes = 8;

// A host the stack sends to or hears from, and its port: a dotted IPv4 address or a host name,
// held whole. Names come in messages (a Contact, a Record-Route, a Via) and a DNS name has up to
// 253 characters, where the gateway's IPV4_ADDRESS holds 23.
struct SipAddr {
    char ip[256];
    int port;
};

// Copies src whole into dst; when it does not fit, dst is left empty and the result is false.
template <std::size_t N>
bool copy_whole(Text<N>& dst, std::string_view src)
{
    if (src.size() >= N) {
        dst.clear();
        return false;
    }
    copy_text(dst, src);
    return true;
}
template <std::size_t N>
bool copy_whole(char (&dst)[N], std::string_view src)
{
    if (src.size() >= N) {
        dst[0] = '\0';
        return false;
    }
    copy_text(dst, src);
    return true;
}

// The value of the first header line named name (long form, any case) in a received text, up to the
// end of that line, without the blanks around it; empty, with a null data(), when there is none. Looks only at the header
// section. index picks among several lines of that name: 0 the first, 1 the second, ...
std::string_view Sip_Raw_Header(std::string_view text, std::string_view name, int index = 0);

// The body of a received text: what follows the first empty line.
std::string_view Sip_Raw_Body(std::string_view text);

// Fresh random tokens for tags, branches (with the magic cookie) and Call-IDs.
void Sip_Random_Token(char* out, int size, int digits);
// A random number from 0 to n, both included (0 for n below 1).
int Sip_Random_Upto(int n);

// FNV-1a of s, going on from h: enough to tell a copy of a datagram from another request, and to
// spread identifiers over a table's buckets (not to stand against texts made to collide).
inline constexpr unsigned long long kSipHashStart = 14695981039346656037ULL;
unsigned long long Sip_Hash(std::string_view s, unsigned long long h = kSipHashStart);

// Milliseconds of the program's one monotonic clock.
long long Sip_Now_Ms();

// Digits-only decimal number up to 2^31-1 (a CSeq's range); -1 for anything else.
int Sip_Read_Number(std::string_view s);
