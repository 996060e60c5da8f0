// sip_text.h — the stack's message bound, and the few raw looks at a received text
// that the parser cannot give (header values it drops, such as a Call-Info without angle brackets).
#pragma once
#include <cstddef>
#include <string_view>

#include "composer.h"
#include "text.h"

// The largest datagram the stack takes; a longer one is dropped whole, never read cut.
inline constexpr int kSipRecvMax = 8191;
// Room in an answer for what the stack adds of its own to what it copies from the request (status
// line, To tag, Contact, Allow, Server, Call-Info, and an SDP or text body with its headers).
inline constexpr int kSipOwnMax = 2048;
// Every message the stack sends is composed here: an answer copies at most a received request's
// headers and adds kSipOwnMax, a request carries at most the dialog's fields (routes, target,
// Call-ID, tags) and a body.
inline constexpr int kSipMsgMax = 16384;
static_assert(kSipMsgMax > kSipRecvMax + kSipOwnMax);

// A dialog's identifiers are kept whole, in fields sized for what real peers send: a Call-ID of a
// few hundred characters, long tags, a GRUU as Contact, a carrier's route set. A message whose
// identifiers are longer is refused (or, an answer, taken as a failure), never kept cut.
using SipCallIdText = Text<512>;
using SipTagText = Text<256>;   // tags, and the branch of a Via
using SipUriText = Text<512>;   // URIs: From, To, the remote target, each route of a route set
inline constexpr int kSipMaxRoutes = 8;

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
// end of that line, without the blanks around it; empty when there is none. Looks only at the header
// section.
std::string_view Sip_Raw_Header(std::string_view text, std::string_view name);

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
