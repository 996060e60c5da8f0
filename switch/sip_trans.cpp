#include "sip_trans.h"

#include "sip_legs.h"
#include "sip_reg.h"
#include "sip_text.h"
#include "sip_transport.h"

std::array<SipTrans, kMaxSipTrans> siptrans;

namespace {

unsigned g_trans_clock = 0;   // ticks since start-up

// The digest of each entry's request, 0 for a free one: every request the switch receives is
// looked up, and a lookup reads this short table, not the entries with their answers.
std::array<std::uint64_t, kMaxSipTrans> g_trans_key{};

// Where each part takes its next entry. Every answer is kept for the same time and the entries
// of a part are taken in turn, so the next one is the part's oldest (or a free or ended one).
int g_next_known = 0;
int g_next_stranger = kKnownTrans;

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
    bool source_read = false;
    for (int i = 0; i < kMaxSipTrans; ++i) {
        if (g_trans_key[static_cast<std::size_t>(i)] != msg.digest) continue;
        if (!source_read) {
            Sip_Msg_Source(msg, ip, port);
            source_read = true;
        }
        if (same_request(siptrans[static_cast<std::size_t>(i)], msg, ip, port, Decode_CSeq_Number(msg))) return i;
    }
    return -1;
}

// A party the switch knows: a REGISTER it accepted, a registered party's source, or the far end
// of a leg the request belongs to. Anyone else is a stranger, whatever its request says.
bool known_sender(const SIP_MSG_T& msg, std::string_view answer, const Text<16>& ip, int port)
{
    if (msg.msg_type == SIP_REGISTER) return answer.substr(0, 9) == "SIP/2.0 2";
    if (Sip_Reg_By_Source(ip.view(), port, false) >= 0) return true;
    std::string_view callid;
    if (Decode_HeaderValue(msg.callid_line.view(), callid) < 0) return false;
    const int leg = Sip_Chn_Find_Callid(callid);
    return leg >= 0 && Sip_Chn_From_Far_End(leg, msg);
}

// The entry a new answer takes in its sender's part.
int entry_to_take(bool known)
{
    int& next = known ? g_next_known : g_next_stranger;
    const int first = known ? 0 : kKnownTrans;
    const int end = known ? kKnownTrans : kMaxSipTrans;
    const int i = next;
    next = i + 1 < end ? i + 1 : first;
    return i;
}

}  // namespace

void Sip_Trans_Init()
{
    siptrans.fill(SipTrans{});
    g_trans_key.fill(0);
    g_trans_clock = 0;
    g_next_known = 0;
    g_next_stranger = kKnownTrans;
}

void Sip_Trans_Tick() { ++g_trans_clock; }

int Sip_Trans_Find(const SIP_MSG_T& msg) { return find(msg); }

int Sip_Trans_Keep(const SIP_MSG_T& msg, std::string_view answer, const char* ip, int port, const char* local)
{
    if (!kept_kind(msg) || find(msg) >= 0) return 0;
    if (answer.size() >= kSipMsgMax) return -1;
    Text<16> src_ip;
    int src_port = 0;
    Sip_Msg_Source(msg, src_ip, src_port);
    const int i = entry_to_take(known_sender(msg, answer, src_ip, src_port));
    SipTrans& t = siptrans[static_cast<std::size_t>(i)];
    t = SipTrans{};
    t.use = 1;
    t.src_ip = src_ip;
    t.src_port = src_port;
    t.method = msg.msg_type;
    t.cseq = Decode_CSeq_Number(msg);
    t.request = msg.digest;
    t.kept = g_trans_clock;
    copy_text(t.to_ip, ip != nullptr ? ip : "");
    t.to_port = port;
    copy_text(t.local_ip, local != nullptr ? local : "");
    copy_text(t.answer, answer);
    g_trans_key[static_cast<std::size_t>(i)] = msg.digest;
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
