/*
 * Holds the transactions' millisecond clock, the resend schedules and a fixed table of ACKs sent
 * for failures to the switch's INVITEs. Sip_Client_Keep_Ack files each ACK under its Call-ID and
 * CSeq number. Sip_Client_Ack_Again finds a later copy of that failure by the same pair and sends
 * the stored bytes again over UDP. Entries lapse kFailureAckKeepMs after being kept, timed on the
 * clock the caller moves with Sip_Client_Set_Now.
 */
#include "sip_client.h"

#include "sip_text.h"
#include "sip_transport.h"
#include "swlog.h"

namespace {

long long g_now_ms = 0;

constexpr SipResend kInvite{kSipT1Ms, 0, kSipTransactionMs};
constexpr SipResend kRequest{kSipT1Ms, kSipT2Ms, kSipTransactionMs};

struct FailureAck {
    int use = 0;
    long long until = 0;   // clock ms after which the failure is no longer expected again
    Text<kSipLineMax> callid;
    int cseq = 0;
    SipLine text;
    Text<16> ip;
    int port = 0;
    Text<16> from;
};
std::array<FailureAck, kMaxFailureAcks> g_acks;

}  // namespace

SipResend Sip_Resend_Schedule(int kind) { return kind == SIP_INVITE ? kInvite : kRequest; }

int Sip_Resend_Next(const SipResend& s, int wait_ms)
{
    // Each wait doubles, and is capped only when cap_ms is above 0. For kRequest the waits run
    // 500, 1000, 2000, 4000, 4000; for kInvite they keep doubling.
    const int next = 2 * wait_ms;
    return s.cap_ms > 0 && next > s.cap_ms ? s.cap_ms : next;
}

long long Sip_Client_Now() { return g_now_ms; }
void Sip_Client_Set_Now(long long now_ms) { g_now_ms = now_ms; }

void Sip_Client_Init() { g_acks.fill(FailureAck{}); }

int Sip_Client_Keep_Ack(std::string_view callid, int cseq, std::string_view ack, const char* ip, int port,
                        const char* from)
{
    // An oversized Call-ID is refused before any entry is touched, so nothing kept is lost.
    if (callid.size() >= kSipLineMax) return -1;
    // The entry of the same transaction, else a free or lapsed one, else the one that lapses first.
    FailureAck* slot = nullptr;
    for (FailureAck& a : g_acks)
        if (slot == nullptr && a.use == 1 && a.cseq == cseq && a.callid.view() == callid) slot = &a;
    for (FailureAck& a : g_acks)
        if (slot == nullptr && (a.use == 0 || a.until <= g_now_ms)) slot = &a;
    // Every entry is taken and live. Since until is now plus a constant, the smallest until is the
    // entry kept first.
    if (slot == nullptr) {
        slot = &g_acks[0];
        for (FailureAck& a : g_acks)
            if (a.until < slot->until) slot = &a;
    }
    *slot = FailureAck{};
    slot->use = 1;
    slot->until = g_now_ms + kFailureAckKeepMs;
    copy_text(slot->callid, callid);
    slot->cseq = cseq;
    copy_text(slot->text, ack);
    copy_text(slot->ip, ip ? ip : "");
    slot->port = port;
    copy_text(slot->from, from ? from : "");
    return 1;
}

int Sip_Client_Ack_Again(const SIP_MSG_T& failure)
{
    int number = 0, method = 0;
    if (Decode_CSeq(failure.cseq_line.view(), number, method) < 0 || method != SIP_INVITE) return 0;
    std::string_view callid;
    if (Decode_HeaderValue(failure.callid_line.view(), callid) < 0) return 0;
    for (FailureAck& a : g_acks) {
        if (a.use != 1 || a.cseq != number || a.callid.view() != callid) continue;
        // A lapsed match is cleared and gets no ACK. The search ends at the first match either
        // way.
        if (a.until <= g_now_ms) {
            a = FailureAck{};
            return 0;
        }
        Send_Udp_Data(a.text.s, a.text.size(), a.ip.s, a.port, a.from.s);
        return 1;
    }
    return 0;
}
