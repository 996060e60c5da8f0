// sip_trans.h — the answers the switch gave requests other than ACK (of an INVITE, only its final
// failure), kept for 64 T1 (32 s, as long as a peer sends its request again), so that a copy of a
// request whose answer was lost gets the answer the first copy got and is not served a second
// time (a BYE whose 200 was lost must not meet 481, an INFO must not key a line twice, an INVITE
// whose 486 was lost must not ring the callee again). A known party's failure to an INVITE is
// also sent again on its own, from T1 doubling up to T2, until its ACK comes or for 64 T1: after
// a 100 the caller no longer repeats its INVITE, and would wait for ever for a failure that was
// lost. Once acknowledged, its INVITE's copies are absorbed.
// A fixed table in two parts: the answers to the parties the switch knows (a registered source,
// the far end of a leg, a REGISTER that passed) and those to strangers. Scanners on a public
// address send requests without end; they only push out each other's answers, never a known
// party's. Within a part each source (address and port) holds a bounded share: a source that
// sends more gives up its own oldest answers, so a scanner that registers numbers of its own
// (a known party then) cannot push out the answers of the others. A full part gives up its
// oldest answer, and its request, should it come again, is served anew.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

#include "sip_decode.h"
#include "sip_response.h"   // kSipMsgMax
#include "text.h"

// Known parties' answers take entries 0 to kKnownTrans - 1, strangers' the rest.
inline constexpr int kKnownTrans = 256;
inline constexpr int kStrangerTrans = 64;
inline constexpr int kMaxSipTrans = kKnownTrans + kStrangerTrans;
inline constexpr int kTransKeepSeconds = 32;
// The answers one source may hold in a part.
inline constexpr int kTransShare = 32;

// One answered request. A free entry is SipTrans{}.
struct SipTrans {
    int use = 0;
    // What makes a datagram a copy of the request: its source, its method and CSeq number, and
    // its whole text (the Via's branch and sent-by among it). A peer that used a branch again for
    // another request (its text differs) is served anew.
    Text<16> src_ip;
    int src_port = 0;
    int method = 0;                // SIP_MSG_TYPE
    int cseq = 0;
    std::uint64_t request = 0;     // SIP_MSG_T::digest
    unsigned kept = 0;             // tick of the answer
    Text<16> to_ip;                // where the answer went; empty: back to the source
    int to_port = 0;
    Text<16> local_ip;             // the board's address it went from
    std::uint64_t order = 0;       // when it was kept, in the order of all answers
    // A failure to an INVITE: what its ACK repeats (the INVITE's Call-ID and top Via branch),
    // digested, and when it goes again (transactions' clock, ms; resend_due 0: not any more).
    std::uint64_t ack = 0;
    long long resend_due = 0;
    long long resend_end = 0;
    int resend_wait = 0;
    int acked = 0;                 // 1 once its ACK came
    SipLine answer;                // at its own length
};

extern std::array<SipTrans, kMaxSipTrans> siptrans;

// Start-up: every entry free, the clock at 0.
void Sip_Trans_Init();

// One second of the clock that ends the entries (the one-second tick calls it).
void Sip_Trans_Tick();

// The entry whose answer serves msg, a copy of a request answered within the last 32 s; -1 none
// (also for an ACK or a response, and for an INVITE answered otherwise than with a failure).
int Sip_Trans_Find(const SIP_MSG_T& msg);

// Keeps answer, sent to ip:port (ip empty or null: back to msg's source) from the board's
// address local, as the answer to request msg, in the part of its sender. 1 kept; 0 msg is no
// request kept here, or its answer is kept already (a second answer does not replace the first).
// The answer is kept whole, at its own length. Of an INVITE only a final failure is kept: its provisional
// answers and its 2xx are repeated by its leg.
int Sip_Trans_Keep(const SIP_MSG_T& msg, std::string_view answer, const char* ip, int port, const char* local);

// Keeps answer, a final failure to the INVITE of the party that opened leg, sent to ip:port from
// the board's address local, for that INVITE's copies: the leg is freed right after. Returns as
// Sip_Trans_Keep; 0 also for a leg the switch opened, an INVITE that had its final answer
// already, or an answer that is no failure.
int Sip_Trans_Keep_Failure(int leg, std::string_view answer, const char* ip, int port, const char* local);

// Sends the kept answer of a copy of a request again: 1 sent; 2 a copy of an INVITE whose
// failure was acknowledged, absorbed (nothing sent); 0 msg is no copy of a request answered
// here; -1 the send failed.
int Sip_Trans_Answer_Again(const SIP_MSG_T& msg);

// msg, an ACK, acknowledges a failure kept here (from the INVITE's source, in its transaction:
// its Call-ID, CSeq number and top Via branch): the failure is no longer sent again. 1; 0 it
// acknowledges nothing kept (an ACK of a 2xx, or of a failure no longer kept).
int Sip_Trans_Acked(const SIP_MSG_T& msg);

// The branch of the top Via of a block of Via lines; the whole top Via when it has none (an
// older peer's), which its ACK repeats all the same. A CANCEL or ACK may write the INVITE's Via
// in another form: the name in any case, blanks around ";" and "=".
std::string_view Sip_Top_Branch(std::string_view vias);

// msg, an ACK or CANCEL, is of the transaction of the INVITE whose Call-ID value and Via lines
// are given: it repeats that Call-ID and the branch of its top Via (a peer without branches, its
// whole top Via).
bool Sip_Trans_Of_Invite(const SIP_MSG_T& msg, std::string_view callid, std::string_view vias);

// msg, a CANCEL, names an INVITE whose failure is kept here (from its source, in its
// transaction): that transaction stands until the failure is acknowledged, so the CANCEL is
// answered 200, with the failure's To line (to_line, a view into the kept failure, valid until
// the next answer is kept), and changes nothing. 1; 0 it names nothing kept.
int Sip_Trans_Cancels(const SIP_MSG_T& msg, std::string_view& to_line);

// Sends the failures due at now_ms (transactions' clock) again and ends those whose 64 T1 are
// over. The loop calls it at every pass; it works only once something is due. 1.
int Sip_Trans_Step(long long now_ms);
// When a failure next goes again (transactions' clock, ms); LLONG_MAX none.
long long Sip_Trans_Next_Due();
