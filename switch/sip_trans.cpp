#include "sip_trans.h"

#include "sip_transport.h"

std::array<SipTrans, kMaxSipTrans> siptrans;

namespace {

unsigned g_trans_clock = 0;   // ticks since start-up
unsigned g_trans_order = 0;   // answers kept since start-up
// The request digest of each entry, side by side: a lookup reads these few cache lines instead
// of one entry (and its answer) per slot, and looks at an entry itself only where they match.
// Written wherever an entry is; a stale one only costs a look at its entry.
std::array<std::uint64_t, kMaxSipTrans> g_trans_digest{};

bool live(const SipTrans& t) { return t.use == 1 && g_trans_clock - t.kept <= static_cast<unsigned>(kTransKeepSeconds); }

// Requests, but for an INVITE, whose copies its leg answers (its 100, 180 or 200 again), and an
// ACK, which gets no answer.
bool kept_kind(const SIP_MSG_T& msg)
{
    return msg.status_code == 0 && msg.msg_type != SIP_INVITE && msg.msg_type != SIP_ACK;
}

bool same_request(const SipTrans& t, const SIP_MSG_T& msg, const Text<16>& ip, int port, int cseq)
{
    return live(t) && t.method == msg.msg_type && t.cseq == cseq && t.request == msg.digest && t.src_port == port &&
           t.src_ip.view() == ip.view();
}

int find(const SIP_MSG_T& msg)
{
    if (!kept_kind(msg)) return -1;
    Text<16> ip;
    int port = 0;
    int cseq = 0;
    bool source_read = false;
    for (int i = 0; i < kMaxSipTrans; ++i) {
        if (g_trans_digest[static_cast<std::size_t>(i)] != msg.digest) continue;
        if (!source_read) {
            Sip_Msg_Source(msg, ip, port);
            cseq = Decode_CSeq_Number(msg);
            source_read = true;
        }
        if (same_request(siptrans[static_cast<std::size_t>(i)], msg, ip, port, cseq)) return i;
    }
    return -1;
}

// The entry a new answer takes: a free or ended one, else the oldest. The orders are compared by
// their distance from the newest, so the counter may wrap.
int entry_to_take()
{
    int oldest = 0;
    for (int i = 0; i < kMaxSipTrans; ++i) {
        if (!live(siptrans[i])) return i;
        if (g_trans_order - siptrans[i].order > g_trans_order - siptrans[oldest].order) oldest = i;
    }
    return oldest;
}

}  // namespace

void Sip_Trans_Init()
{
    siptrans.fill(SipTrans{});
    g_trans_digest.fill(0);
    g_trans_clock = 0;
    g_trans_order = 0;
}

void Sip_Trans_Tick() { ++g_trans_clock; }

int Sip_Trans_Find(const SIP_MSG_T& msg) { return find(msg); }

int Sip_Trans_Keep(const SIP_MSG_T& msg, std::string_view answer, const char* ip, int port, const char* local)
{
    if (!kept_kind(msg) || find(msg) >= 0) return 0;
    if (answer.size() >= kSipMsgMax) return -1;
    const auto entry = static_cast<std::size_t>(entry_to_take());
    SipTrans& t = siptrans[entry];
    t = SipTrans{};
    t.use = 1;
    Sip_Msg_Source(msg, t.src_ip, t.src_port);
    t.method = msg.msg_type;
    t.cseq = Decode_CSeq_Number(msg);
    t.request = msg.digest;
    g_trans_digest[entry] = msg.digest;
    t.kept = g_trans_clock;
    t.order = ++g_trans_order;
    copy_text(t.to_ip, ip != nullptr ? ip : "");
    t.to_port = port;
    copy_text(t.local_ip, local != nullptr ? local : "");
    copy_text(t.answer, answer);
    return 1;
}

int Sip_Trans_Answer_Again(const SIP_MSG_T& msg)
{
    const int i = find(msg);
    if (i < 0) return 0;
    const SipTrans& t = siptrans[static_cast<std::size_t>(i)];
    const std::string_view answer = t.answer.view();
    if (t.to_ip.empty()) return Send_Udp_Data_Direct(answer.data(), answer.size(), msg);
    return Send_Udp_Data(answer.data(), answer.size(), t.to_ip.s, t.to_port, t.local_ip.s);
}
