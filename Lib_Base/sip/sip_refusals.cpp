// sip_refusals.cpp — the refusals of INVITEs answered without a transaction, kept in the order
// they went: a ring of entries, their texts in a ring of bytes, two hash indexes (the INVITE's
// datagram, for copies before they are parsed; its Call-ID, branch and CSeq, for its ACK), and
// for each step of the send schedule the first refusal that has not taken it yet. A refusal takes
// step k one wait after it went last; those that took step k - 1 did so in the order they went,
// so each step's refusals are due in that order too, and a poll looks at each step's front only.
#include "sip_refusals.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "sip_stack.h"

namespace {

constexpr int kBuckets = 2 * kSipMaxRefusals;
static_assert((kBuckets & (kBuckets - 1)) == 0, "the indexes take the low bits of a hash");
// Each wait of the schedule is T1 at least and the sends end at 64 T1.
constexpr int kMaxSteps = 64;

struct Refusal {
    long long made_ms = 0;      // when it first went
    long long last_ms = 0;      // when it went last
    std::uint64_t raw_hash = 0; // the INVITE's datagram
    std::uint64_t key_hash = 0; // its Call-ID, branch and CSeq
    int raw_len = 0;
    // A datagram's source, where its refusal goes too (RFC 3581 and the received mark of RFC
    // 3261 18.2.2 send it there): an address, which the gateway's short form holds. Thousands
    // are kept, so a host name's room in each would be memory a burst takes and never gives back.
    IPV4_ADDRESS src{};         // where the INVITE came from
    IPV4_ADDRESS to{};          // where the refusal goes
    std::uint64_t at = 0;       // its bytes in the text ring: the refusal, the Call-ID, the branch
    int len = 0, call_id_len = 0, branch_len = 0;
    int cseq = 0;
    int steps = 0;              // steps of the schedule passed
    int acked = 0;
    int next_raw = -1, next_key = -1;   // the next entry of the same index bucket
};

std::array<Refusal, kSipMaxRefusals> g_sRefusal;
char g_chRefusalText[kSipRefusalBytes];
std::array<int, kBuckets> g_iRefusalByRaw, g_iRefusalByKey;
// Refusals kept: numbers tail to head - 1, counted since the table was laid out; entry n % size.
std::uint64_t g_uRefusalHead = 0, g_uRefusalTail = 0;
std::uint64_t g_uRefusalTextHead = 0;   // bytes written to the text ring since then
// Each step of the schedule: its wait after the last send, and the first refusal that has not
// taken it yet.
std::array<long long, kMaxSteps> g_llStepWait{};
std::array<std::uint64_t, kMaxSteps> g_uStepNext{};
int g_iSteps = -1;   // -1: not laid out for the stack's current timers

Refusal& nth(std::uint64_t n) { return g_sRefusal[static_cast<size_t>(n % kSipMaxRefusals)]; }

const char* text_of(const Refusal& r) { return g_chRefusalText + r.at % kSipRefusalBytes; }

std::uint64_t key_hash(std::string_view call_id, std::string_view branch, int cseq)
{
    // each piece closed by a byte neither has, so that no two splits of one text hash alike
    std::uint64_t h = Sip_Hash(branch, Sip_Hash("\n", Sip_Hash(call_id)));
    return Sip_Hash(std::string_view(reinterpret_cast<const char*>(&cseq), sizeof cseq), Sip_Hash("\n", h));
}

int& bucket(std::array<int, kBuckets>& index, std::uint64_t h) { return index[static_cast<size_t>(h & (kBuckets - 1))]; }

void unlink(std::array<int, kBuckets>& index, std::uint64_t h, int slot, int Refusal::*next)
{
    for (int* p = &bucket(index, h); *p >= 0; p = &(g_sRefusal[static_cast<size_t>(*p)].*next)) {
        if (*p == slot) {
            *p = g_sRefusal[static_cast<size_t>(slot)].*next;
            return;
        }
    }
}

void drop_oldest()
{
    const int slot = static_cast<int>(g_uRefusalTail % kSipMaxRefusals);
    const Refusal& r = g_sRefusal[static_cast<size_t>(slot)];
    unlink(g_iRefusalByRaw, r.raw_hash, slot, &Refusal::next_raw);
    unlink(g_iRefusalByKey, r.key_hash, slot, &Refusal::next_key);
    ++g_uRefusalTail;
}

// The schedule of the stack's timers, as a server INVITE transaction's Timer G: the waits T1,
// 2 T1, 4 T1 ... each at most T2; the sends end 64 T1 after the first (Timer H), which no more
// than 64 waits of T1 at least fill.
void lay_out()
{
    g_iRefusalByRaw.fill(-1);
    g_iRefusalByKey.fill(-1);
    g_uRefusalHead = g_uRefusalTail = g_uRefusalTextHead = 0;
    g_uStepNext.fill(0);
    const long long t1 = std::max(1, g_sSipCfg.t1), t2 = std::max(g_sSipCfg.t1, g_sSipCfg.t2);
    long long wait = t1;
    for (long long& w : g_llStepWait) {
        w = wait;
        wait = std::min(2 * wait, t2);
    }
    g_iSteps = kMaxSteps;
}

void send(const Refusal& r)
{
    // after its ACK, copies of the INVITE are taken in silence, as its transaction would
    if (!r.acked) Stack_Send_Raw(text_of(r), r.len, Sip_Addr_Of(r.to));
}

Refusal* find_key(std::string_view call_id, std::string_view branch, int cseq)
{
    if (g_uRefusalHead == g_uRefusalTail) return nullptr;
    const std::uint64_t h = key_hash(call_id, branch, cseq);
    for (int i = bucket(g_iRefusalByKey, h); i >= 0; i = g_sRefusal[static_cast<size_t>(i)].next_key) {
        Refusal& r = g_sRefusal[static_cast<size_t>(i)];
        if (r.key_hash != h || r.cseq != cseq || r.call_id_len != static_cast<int>(call_id.size())
            || r.branch_len != static_cast<int>(branch.size()))
            continue;
        const char* ids = text_of(r) + r.len;
        if (call_id == std::string_view(ids, call_id.size()) && branch == std::string_view(ids + call_id.size(), branch.size()))
            return &r;
    }
    return nullptr;
}

}  // namespace

void Refusal_Keep(std::string_view raw, const SipAddr& src, std::string_view call_id, std::string_view branch, int cseq,
                  const SipAddr& to, const char* s, int len)
{
    if (s == nullptr || len <= 0 || len >= kSipMsgMax) return;
    // Not kept where an address does not fit: the refusal has gone once, and a copy of its
    // INVITE is read and refused again.
    if (std::strlen(src.ip) >= sizeof(IPV4_ADDRESS::ip) || std::strlen(to.ip) >= sizeof(IPV4_ADDRESS::ip)) return;
    if (g_iSteps < 0) lay_out();
    const std::uint64_t need = static_cast<std::uint64_t>(len) + call_id.size() + branch.size();
    if (need > kSipRefusalBytes / 4) return;
    // its bytes in one piece: what is left at the ring's end is skipped when they do not fit there
    std::uint64_t at = g_uRefusalTextHead;
    if (at % kSipRefusalBytes + need > kSipRefusalBytes) at += kSipRefusalBytes - at % kSipRefusalBytes;
    while (g_uRefusalTail < g_uRefusalHead
           && (g_uRefusalHead - g_uRefusalTail >= kSipMaxRefusals || at + need - nth(g_uRefusalTail).at > kSipRefusalBytes))
        drop_oldest();
    const int slot = static_cast<int>(g_uRefusalHead % kSipMaxRefusals);
    Refusal& r = g_sRefusal[static_cast<size_t>(slot)];
    r = {};
    r.made_ms = r.last_ms = Sip_Now_Ms();
    r.raw_hash = Sip_Hash(raw);
    r.raw_len = static_cast<int>(raw.size());
    r.key_hash = key_hash(call_id, branch, cseq);
    std::memcpy(r.src.ip, src.ip, std::strlen(src.ip) + 1);
    r.src.port = src.port;
    std::memcpy(r.to.ip, to.ip, std::strlen(to.ip) + 1);
    r.to.port = to.port;
    r.at = at;
    r.len = len;
    r.call_id_len = static_cast<int>(call_id.size());
    r.branch_len = static_cast<int>(branch.size());
    r.cseq = cseq;
    char* p = g_chRefusalText + at % kSipRefusalBytes;
    std::memcpy(p, s, static_cast<size_t>(len));
    std::memcpy(p + len, call_id.data(), call_id.size());
    std::memcpy(p + len + call_id.size(), branch.data(), branch.size());
    r.next_raw = std::exchange(bucket(g_iRefusalByRaw, r.raw_hash), slot);
    r.next_key = std::exchange(bucket(g_iRefusalByKey, r.key_hash), slot);
    ++g_uRefusalHead;
    g_uRefusalTextHead = at + need;
}

bool Refusal_Copy(std::string_view raw, const SipAddr& src)
{
    if (g_uRefusalHead == g_uRefusalTail) return false;
    const std::uint64_t h = Sip_Hash(raw);
    for (int i = bucket(g_iRefusalByRaw, h); i >= 0; i = g_sRefusal[static_cast<size_t>(i)].next_raw) {
        const Refusal& r = g_sRefusal[static_cast<size_t>(i)];
        if (r.raw_hash != h || r.raw_len != static_cast<int>(raw.size()) || r.src.port != src.port
            || std::strcmp(r.src.ip, src.ip) != 0)
            continue;
        send(r);
        return true;
    }
    return false;
}

bool Refusal_Again(std::string_view call_id, std::string_view branch, int cseq)
{
    const Refusal* r = find_key(call_id, branch, cseq);
    if (r == nullptr) return false;
    send(*r);
    return true;
}

bool Refusal_Ack(std::string_view call_id, std::string_view branch, int cseq)
{
    Refusal* r = find_key(call_id, branch, cseq);
    if (r == nullptr) return false;
    r->acked = 1;
    return true;
}

void Refusal_Run()
{
    if (g_uRefusalHead == g_uRefusalTail) return;
    const long long now = Sip_Now_Ms();
    // none goes at or past 64 T1
    const long long life = 64LL * g_sSipCfg.t1;
    while (g_uRefusalTail < g_uRefusalHead && now >= nth(g_uRefusalTail).made_ms + life) drop_oldest();
    for (int k = 0; k < g_iSteps; ++k) {
        std::uint64_t n = std::max(g_uStepNext[static_cast<size_t>(k)], g_uRefusalTail);
        for (; n < g_uRefusalHead; ++n) {
            Refusal& r = nth(n);
            // one that has not taken the step before has none after it that has
            if (r.steps < k || now < r.last_ms + g_llStepWait[static_cast<size_t>(k)]) break;
            send(r);
            r.steps = k + 1;
            r.last_ms = now;
        }
        g_uStepNext[static_cast<size_t>(k)] = n;
    }
}

void Refusal_Clear()
{
    g_uRefusalHead = g_uRefusalTail = 0;
    g_iSteps = -1;
}
