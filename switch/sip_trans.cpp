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

// Every request but an ACK, which gets no answer.
bool answered_request(const SIP_MSG_T& msg) { return msg.status_code == 0 && msg.msg_type != SIP_ACK; }

// A final failure: the one answer of an INVITE kept here. Its provisional answers and its 2xx
// are its leg's to repeat.
bool failure(std::string_view answer)
{
    return answer.size() > 9 && answer.substr(0, 8) == "SIP/2.0 " && answer[8] >= '3' && answer[8] <= '6';
}

// The answers kept for msg: any of another request, only a failure of an INVITE.
bool kept_answer(const SIP_MSG_T& msg, std::string_view answer)
{
    return answered_request(msg) && (msg.msg_type != SIP_INVITE || failure(answer));
}

// Who sent a request, and its CSeq number.
struct Sender {
    Text<16> ip;
    int port = 0;
    int cseq = 0;
};

// The live entry of the request whose digest is digest, of method, from the sender read_sender
// writes; -1 none. Most requests match no entry's digest, and their sender is never read.
template <typename ReadSender>
int find(std::uint64_t digest, int method, ReadSender read_sender)
{
    Sender from;
    bool sender_read = false;
    for (int i = 0; i < kMaxSipTrans; ++i) {
        if (g_trans_key[static_cast<std::size_t>(i)] != digest) continue;
        if (!sender_read) {
            read_sender(from);
            sender_read = true;
        }
        const SipTrans& t = siptrans[static_cast<std::size_t>(i)];
        if (live(t) && t.method == method && t.cseq == from.cseq && t.request == digest && t.src_port == from.port &&
            t.src_ip.view() == from.ip.view())
            return i;
    }
    return -1;
}

void read_sender(const SIP_MSG_T& msg, Sender& from)
{
    Sip_Msg_Source(msg, from.ip, from.port);
    from.cseq = Decode_CSeq_Number(msg);
}

int find(const SIP_MSG_T& msg)
{
    if (!answered_request(msg)) return -1;
    return find(msg.digest, msg.msg_type, [&msg](Sender& from) { read_sender(msg, from); });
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

// Keeps answer to the request of method with digest from sender, in the part of its sender.
int store(int method, std::uint64_t digest, const Sender& from, bool known, std::string_view answer, const char* ip,
          int port, const char* local)
{
    if (answer.size() >= kSipMsgMax) return -1;
    const int i = entry_to_take(known);
    SipTrans& t = siptrans[static_cast<std::size_t>(i)];
    t = SipTrans{};
    t.use = 1;
    t.src_ip = from.ip;
    t.src_port = from.port;
    t.method = method;
    t.cseq = from.cseq;
    t.request = digest;
    t.kept = g_trans_clock;
    copy_text(t.to_ip, ip != nullptr ? ip : "");
    t.to_port = port;
    copy_text(t.local_ip, local != nullptr ? local : "");
    copy_text(t.answer, answer);
    g_trans_key[static_cast<std::size_t>(i)] = digest;
    return 1;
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
    if (!kept_answer(msg, answer) || find(msg) >= 0) return 0;
    Sender from;
    read_sender(msg, from);
    const bool known = known_sender(msg, answer, from.ip, from.port);
    return store(msg.msg_type, msg.digest, from, known, answer, ip, port, local);
}

int Sip_Trans_Keep_Failure(int leg, std::string_view answer, const char* ip, int port, const char* local)
{
    if (leg < 0 || leg >= kMaxSipLegs || !failure(answer)) return 0;
    const SipLeg& l = sip_chn[static_cast<std::size_t>(leg)];
    if (l.use != 1 || l.invite_digest == 0) return 0;
    Sender from;
    copy_text(from.ip, l.far_ip.view());
    from.port = l.far_port;
    from.cseq = l.remote_cseq;
    if (find(l.invite_digest, SIP_INVITE, [&from](Sender& s) { s = from; }) >= 0) return 0;
    // A refused caller is known only by its registration: a stranger's INVITEs that fail (a
    // scanner's, refused 403) must not push out the answers kept for the parties.
    const bool known = Sip_Reg_By_Source(from.ip.view(), from.port, false) >= 0;
    return store(SIP_INVITE, l.invite_digest, from, known, answer, ip, port, local);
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
