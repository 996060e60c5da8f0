#include "sip_nonce.h"

#include <cstring>

#include "sip_text.h"

std::array<SipNonce, kMaxSipNonce> sipnonce;

namespace {

unsigned g_nonce_clock = 0;   // ticks since start-up
unsigned g_nonce_order = 0;   // challenges since start-up

bool lapsed(const SipNonce& n) { return g_nonce_clock - n.issued > static_cast<unsigned>(kNonceOpenSeconds); }

// Open and still answerable.
bool is_open(const SipNonce& n) { return n.state == NONCE_OPEN && !lapsed(n); }

bool is_tel(const SipNonce& n, const char* tel) { return n.state != NONCE_FREE && std::strcmp(n.tel.s, tel) == 0; }

// Whether entry b is older than entry a (or a is none). The orders are compared by their
// distance from the newest, so the counter may wrap.
bool older(int a, int b) { return a < 0 || g_nonce_order - sipnonce[b].order > g_nonce_order - sipnonce[a].order; }

// The open entry to give up in a table full of open ones: the oldest of the sender that holds
// the most. Senders are counted in buckets of their address digests: two that share a bucket
// count as one, which only makes them give up their own a little sooner.
int open_entry_to_take()
{
    constexpr std::size_t kBuckets = 1024;
    static std::array<unsigned short, kBuckets> held;
    held.fill(0);
    for (const SipNonce& n : sipnonce) ++held[n.source % kBuckets];
    int take = -1;
    for (int i = 0; i < kMaxSipNonce; ++i) {
        const unsigned most = take < 0 ? 0 : held[sipnonce[take].source % kBuckets];
        const unsigned mine = held[sipnonce[i].source % kBuckets];
        if (mine > most || (mine == most && older(take, i))) take = i;
    }
    return take;
}

// The entry a new challenge takes: a free one, else the oldest closed or lapsed, else an open one.
int entry_to_take()
{
    int closed = -1;
    for (int i = 0; i < kMaxSipNonce; ++i) {
        const SipNonce& n = sipnonce[i];
        if (n.state == NONCE_FREE) return i;
        if (!is_open(n) && older(closed, i)) closed = i;
    }
    return closed >= 0 ? closed : open_entry_to_take();
}

}  // namespace

void Sip_Nonce_Init()
{
    sipnonce.fill(SipNonce{});
    g_nonce_clock = 0;
    g_nonce_order = 0;
}

void Sip_Nonce_Tick() { ++g_nonce_clock; }

std::uint64_t Sip_Nonce_Request_Key(std::string_view callid_line, std::string_view cseq_line)
{
    // Both lines with a separator that neither can hold.
    return Sip_Digest(cseq_line, Sip_Digest("\n", Sip_Digest(callid_line)));
}

int Sip_Nonce_Open(const char* tel, std::uint64_t request, std::uint64_t source)
{
    int own = -1;
    for (int i = 0; i < kMaxSipNonce; ++i) {
        const SipNonce& n = sipnonce[i];
        if (!is_open(n) || !is_tel(n, tel)) continue;
        if (n.request == request && !n.nonce.empty()) return i;   // a retransmission
        own = i;
    }
    const int i = own >= 0 ? own : entry_to_take();
    SipNonce& n = sipnonce[i];
    n = SipNonce{};
    n.state = NONCE_OPEN;
    copy_text(n.tel, tel);
    n.request = request;
    n.issued = g_nonce_clock;
    n.order = ++g_nonce_order;
    n.source = source;
    return i;
}

int Sip_Nonce_Check(const char* tel, std::string_view nonce)
{
    if (nonce.empty()) return -1;
    for (const SipNonce& n : sipnonce) {
        if (is_tel(n, tel) && n.nonce.view() == nonce) return is_open(n) ? 1 : 0;
    }
    return -1;
}

int Sip_Nonce_Close(const char* tel, std::string_view nonce, std::uint64_t passed)
{
    if (nonce.empty()) return -1;
    for (SipNonce& n : sipnonce) {
        if (is_open(n) && is_tel(n, tel) && n.nonce.view() == nonce) {
            n.state = NONCE_CLOSED;
            n.passed = passed;
            n.closed = g_nonce_clock;
            return 1;
        }
    }
    return -1;
}

bool Sip_Nonce_Passed(const char* tel, std::string_view nonce, std::uint64_t passed)
{
    if (nonce.empty() || passed == 0) return false;
    for (const SipNonce& n : sipnonce) {
        if (n.state == NONCE_CLOSED && is_tel(n, tel) && n.nonce.view() == nonce)
            return n.passed == passed && g_nonce_clock - n.closed <= static_cast<unsigned>(kNonceOpenSeconds);
    }
    return false;
}

const char* Sip_Nonce_Of(const char* tel)
{
    for (const SipNonce& n : sipnonce) {
        if (is_open(n) && is_tel(n, tel)) return n.nonce.s;
    }
    return "";
}
