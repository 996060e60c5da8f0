#include "sip_trans.h"

#include <algorithm>
#include <climits>

#include "sip_client.h"
#include "sip_legs.h"
#include "sip_reg.h"
#include "sip_text.h"
#include "sip_transport.h"
#include "swlog.h"

std::array<SipTrans, kMaxSipTrans> siptrans;

namespace {

unsigned g_trans_clock = 0;   // ticks since start-up

// The digest of each entry's request, 0 for a free one: every request the switch receives is
// looked up, and a lookup reads this short table, not the entries with their answers.
std::array<std::uint64_t, kMaxSipTrans> g_trans_key{};

// Who each entry's request came from (source_key), when it was kept (0: never since the start)
// and in which order, beside the digests: a new answer counts its source's entries in its part
// and finds a free one there, every REGISTER, from these short tables, not the entries.
std::array<std::uint64_t, kMaxSipTrans> g_trans_source{};
std::array<std::uint64_t, kMaxSipTrans> g_trans_taken{};
std::array<unsigned, kMaxSipTrans> g_trans_kept{};

std::uint64_t g_trans_order = 0;           // answers kept since start-up
long long g_trans_next_due = LLONG_MAX;    // the earliest copy of a failure due; none looked at before
// A failure acknowledged or given up while it held that time leaves it stale: it is taken anew
// before the loop sleeps to it, rather than waking the loop for nothing.
bool g_trans_due_stale = false;

// Before an entry's copies stop.
void forget_due(const SipTrans& t)
{
    if (t.resend_due != 0 && std::min(t.resend_due, t.resend_end) <= g_trans_next_due) g_trans_due_stale = true;
}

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

std::uint64_t source_key(const Sender& from)
{
    return Sip_Digest(from.ip.view()) * 65537u + static_cast<std::uint64_t>(from.port);
}

}  // namespace

std::string_view Sip_Top_Branch(std::string_view vias)
{
    const std::string_view top = vias.substr(0, find_first_of_or_end(vias, ",\r"));
    bool found = false;
    const std::string_view branch = Decode_Param_Value(top, "branch", found);
    return branch.empty() ? top : branch;
}

namespace {

// What the ACK of a failure to an INVITE repeats of it, digested: its Call-ID and its top Via's
// branch (the ACK of a 2xx has a branch of its own).
std::uint64_t ack_key(std::string_view callid, std::string_view vias)
{
    return Sip_Digest(Sip_Top_Branch(vias), Sip_Digest("\r", Sip_Digest(callid)));
}

std::uint64_t ack_key(const SIP_MSG_T& msg)
{
    std::string_view callid;
    if (Decode_HeaderValue(msg.callid_line.view(), callid) < 0) return 0;
    return ack_key(callid, msg.via_line.view());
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

// The entry a new answer of source takes in its part: a free or ended one while the source holds
// fewer than its share of the part, else the source's own oldest (one no longer sent again, if
// it has one), so that no source pushes out another's answers; the part's oldest only when the
// part is full of sources within their shares.
int entry_to_take(bool known, std::uint64_t source)
{
    const int first = known ? 0 : kKnownTrans;
    const int end = known ? kKnownTrans : kMaxSipTrans;
    int free_entry = -1, oldest = -1, own = 0, own_oldest = -1, own_settled = -1;
    auto older = [](int i, int than) {
        return than < 0 || g_trans_taken[static_cast<std::size_t>(i)] < g_trans_taken[static_cast<std::size_t>(than)];
    };
    for (int i = first; i < end; ++i) {
        const auto at = static_cast<std::size_t>(i);
        // As live() reads the entry: taken, and within its time.
        if (g_trans_taken[at] == 0 || g_trans_clock - g_trans_kept[at] > static_cast<unsigned>(kTransKeepSeconds)) {
            if (free_entry < 0) free_entry = i;
            continue;
        }
        if (older(i, oldest)) oldest = i;
        if (g_trans_source[at] != source) continue;
        ++own;
        if (older(i, own_oldest)) own_oldest = i;
        if (siptrans[at].resend_due == 0 && older(i, own_settled)) own_settled = i;
    }
    if (own >= kTransShare) return own_settled >= 0 ? own_settled : own_oldest;
    return free_entry >= 0 ? free_entry : oldest;
}

// Keeps answer to the request of method with digest from sender, in the part of its sender. A
// known party's failure to an INVITE (ack: what its ACK repeats) goes again until that ACK
// comes. A stranger's goes once, and again for each copy of its INVITE: sent on its own eleven
// times, a refusal would make the switch a loudspeaker for anyone who writes another's address
// as the source of INVITEs.
int store(int method, std::uint64_t digest, const Sender& from, bool known, std::string_view answer, const char* ip,
          int port, const char* local, std::uint64_t ack)
{
    const std::uint64_t source = source_key(from);
    const int i = entry_to_take(known, source);
    SipTrans& t = siptrans[static_cast<std::size_t>(i)];
    forget_due(t);
    t = SipTrans{};
    t.use = 1;
    t.src_ip = from.ip;
    t.src_port = from.port;
    t.method = method;
    t.cseq = from.cseq;
    t.request = digest;
    t.kept = g_trans_clock;
    t.order = ++g_trans_order;
    copy_text(t.to_ip, ip != nullptr ? ip : "");
    t.to_port = port;
    copy_text(t.local_ip, local != nullptr ? local : "");
    copy_text(t.answer, answer);
    if (method == SIP_INVITE && known) {
        const SipResend s = Sip_Resend_Schedule(SIP_RES_ERROR);
        const long long now = Sip_Client_Now();
        t.ack = ack;
        t.resend_due = now + s.first_ms;
        t.resend_wait = Sip_Resend_Next(s, s.first_ms);
        t.resend_end = now + s.give_up_ms;
        g_trans_next_due = std::min(g_trans_next_due, t.resend_due);
    }
    g_trans_key[static_cast<std::size_t>(i)] = digest;
    g_trans_source[static_cast<std::size_t>(i)] = source;
    g_trans_taken[static_cast<std::size_t>(i)] = t.order;
    g_trans_kept[static_cast<std::size_t>(i)] = t.kept;
    return 1;
}

// Sends an entry's answer: where it went first, or back to its request's source.
int send_kept(const SipTrans& t)
{
    const std::string_view answer = t.answer.view();
    if (t.to_ip.empty()) return Send_Udp_Data(answer.data(), answer.size(), t.src_ip.s, t.src_port, t.local_ip.s);
    return Send_Udp_Data(answer.data(), answer.size(), t.to_ip.s, t.to_port, t.local_ip.s);
}

}  // namespace

void Sip_Trans_Init()
{
    siptrans.fill(SipTrans{});
    g_trans_key.fill(0);
    g_trans_source.fill(0);
    g_trans_taken.fill(0);
    g_trans_kept.fill(0);
    g_trans_clock = 0;
    g_trans_order = 0;
    g_trans_next_due = LLONG_MAX;
    g_trans_due_stale = false;
}

void Sip_Trans_Tick() { ++g_trans_clock; }

int Sip_Trans_Find(const SIP_MSG_T& msg) { return find(msg); }

int Sip_Trans_Keep(const SIP_MSG_T& msg, std::string_view answer, const char* ip, int port, const char* local)
{
    if (!kept_answer(msg, answer) || find(msg) >= 0) return 0;
    Sender from;
    read_sender(msg, from);
    const bool known = known_sender(msg, answer, from.ip, from.port);
    return store(msg.msg_type, msg.digest, from, known, answer, ip, port, local,
                 msg.msg_type == SIP_INVITE ? ack_key(msg) : 0);
}

int Sip_Trans_Keep_Failure(int leg, std::string_view answer, const char* ip, int port, const char* local)
{
    if (leg < 0 || leg >= kMaxSipLegs || !failure(answer)) return 0;
    const SipLeg& l = sip_chn[static_cast<std::size_t>(leg)];
    if (l.use != 1 || l.invite_digest == 0) return 0;
    // A failure after the 200 (a release while the ACK is on its way) answers nothing: the
    // INVITE had its final answer.
    if (l.dir != 0 || (l.st != sip_calling_wait_ring && l.st != sip_calling_wait_200)) return 0;
    Sender from;
    copy_text(from.ip, l.far_ip.view());
    from.port = l.far_port;
    from.cseq = l.remote_cseq;
    if (find(l.invite_digest, SIP_INVITE, [&from](Sender& s) { s = from; }) >= 0) return 0;
    // A refused caller is known only by its registration: a stranger's INVITEs that fail (a
    // scanner's, refused 403) must not push out the answers kept for the parties.
    const bool known = Sip_Reg_By_Source(from.ip.view(), from.port, false) >= 0;
    return store(SIP_INVITE, l.invite_digest, from, known, answer, ip, port, local,
                 ack_key(l.callid.view(), l.via_line.view()));
}

int Sip_Trans_Answer_Again(const SIP_MSG_T& msg)
{
    const int i = find(msg);
    if (i < 0) return 0;
    const SipTrans& t = siptrans[static_cast<std::size_t>(i)];
    if (t.acked == 1) return 2;
    if (t.to_ip.empty()) {
        const std::string_view answer = t.answer.view();
        return Send_Udp_Data_Direct(answer.data(), answer.size(), msg);
    }
    return send_kept(t);
}

namespace {

// The kept failure of the INVITE that msg, a request of its transaction (its ACK or CANCEL),
// names: from the INVITE's source, with its Call-ID, CSeq number and top Via branch. nullptr
// none.
SipTrans* failed_invite(const SIP_MSG_T& msg)
{
    if (msg.status_code != 0) return nullptr;
    const std::uint64_t key = ack_key(msg);
    if (key == 0) return nullptr;
    Sender from;
    read_sender(msg, from);
    for (SipTrans& t : siptrans) {
        if (t.ack == key && live(t) && t.method == SIP_INVITE && t.cseq == from.cseq && t.src_port == from.port &&
            t.src_ip.view() == from.ip.view())
            return &t;
    }
    return nullptr;
}

}  // namespace

int Sip_Trans_Acked(const SIP_MSG_T& msg)
{
    if (msg.msg_type != SIP_ACK) return 0;
    SipTrans* t = failed_invite(msg);
    if (t == nullptr) return 0;
    t->acked = 1;
    forget_due(*t);
    t->resend_due = 0;
    return 1;
}

bool Sip_Trans_Of_Invite(const SIP_MSG_T& msg, std::string_view callid, std::string_view vias)
{
    const std::uint64_t key = ack_key(msg);
    return key != 0 && key == ack_key(callid, vias);
}

int Sip_Trans_Cancels(const SIP_MSG_T& msg, std::string_view& to_line)
{
    const SipTrans* t = msg.msg_type == SIP_CANCEL ? failed_invite(msg) : nullptr;
    if (t == nullptr) return 0;
    // The failure was written here, its To line in the one long form the decoder hands over.
    const std::string_view answer = t->answer.view();
    const std::size_t at = answer.find("\r\nTo: ");
    if (at != std::string_view::npos) {
        const std::string_view rest = answer.substr(at + 2);
        to_line = rest.substr(0, rest.find('\r'));
    }
    return 1;
}

int Sip_Trans_Step(long long now_ms)
{
    if (now_ms < g_trans_next_due) return 1;
    g_trans_next_due = LLONG_MAX;
    g_trans_due_stale = false;
    for (std::size_t i = 0; i < siptrans.size(); ++i) {
        SipTrans& t = siptrans[i];
        if (t.resend_due == 0) continue;
        if (t.use != 1 || now_ms >= t.resend_end) {
            Write_Logf("failure kept in %zu never acknowledged, no longer sent\n", i);
            t.resend_due = 0;
            continue;
        }
        if (now_ms >= t.resend_due) {
            send_kept(t);
            t.resend_due = now_ms + t.resend_wait;
            t.resend_wait = Sip_Resend_Next(Sip_Resend_Schedule(SIP_RES_ERROR), t.resend_wait);
        }
        g_trans_next_due = std::min(g_trans_next_due, std::min(t.resend_due, t.resend_end));
    }
    return 1;
}

long long Sip_Trans_Next_Due()
{
    if (!g_trans_due_stale) return g_trans_next_due;
    g_trans_due_stale = false;
    g_trans_next_due = LLONG_MAX;
    for (const SipTrans& t : siptrans)
        if (t.resend_due != 0) g_trans_next_due = std::min(g_trans_next_due, std::min(t.resend_due, t.resend_end));
    return g_trans_next_due;
}
