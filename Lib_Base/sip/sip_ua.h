// sip_ua.h — the user agent: the channel table behind the handles, the receive path with its
// reports, osip's notes, and the repeats of a 2xx until the ACK comes.
#pragma once
#include <string_view>

#include "sip_stack.h"

// Channels. Chn_Take: the handle, or -1 when every handle is held by a live call.
bool Chn_Valid(int chn);                 // in range and held
int Chn_Take(int kind);
bool Chn_Available();                    // Chn_Take would find a handle
void Chn_Free(int chn);                  // detaches its transactions; idempotent
void Chn_End(int chn);                   // the call is over; the handle may be reclaimed
int Chn_Reclaim(long long older_than_ms);   // frees ended handles; how many
int Chn_Find_Dialog(std::string_view call_id, std::string_view local_tag, std::string_view remote_tag);

// The receive path: one datagram from src, handled whole (reports included). Anything that does
// not parse as SIP is dropped without a report.
void Ua_On_Datagram(const char* buf, int len, const SipAddr& src);

// A request no transaction has: answered at once, without a transaction, when it is for nothing we
// have (a dialog, an INVITE to cancel) or one the stack refuses; a copy of a request answered so
// gets the same answer again. false when it needs a transaction.
bool Ua_Answer_Without_Transaction(const osip_message* sip, const SipAddr& src);
// A request that needs a transaction when none can be made: 503 at once, without one.
bool Ua_Answer_Busy(const osip_message* sip, const SipAddr& src);

// osip's notes, handed over by the stack after osip has returned.
void Ua_On_Transaction(int type, int ctx, osip_message* sip);
void Ua_On_Kill(int ctx);
void Ua_On_2xx_Again(int ctx, osip_message* sip);   // inside osip: sends the stored ACK again, nothing else
void Ua_On_Free(int ctx);                // the context goes: the channel forgets it

// An in-dialog request the stack composed (text slot): sent now, or queued until the final answer
// to the one in flight (a BYE goes at once, and drops what waits). 0 sent or queued, -5 not.
int Ua_Dialog_Send(int chn, int method, int text);
void Ua_Dialog_Next(int chn);            // the next one waiting goes, once none is in flight

// The request the channel's last challenge was to goes again with the channel's credentials
// (LIBSIP_SetAuthor): CSeq + 1, a new branch. stale_retry: it answers a stale challenge to a
// request that carried them already. 0 sent, -4 it does not fit, -5 not sent.
int Ua_Resend_Challenged(int chn, int stale_retry);

// CANCEL of our INVITE on client transaction ctx, toward where the INVITE went (once). 0 sent,
// else below 0.
int Ua_Cancel_Invite(int ctx);

// ACK for a 2xx to the channel's INVITE; kept to answer copies of the 2xx.
void Ua_Ack_2xx(int chn, const osip_message* resp);
// Our 2xx on server transaction ctx goes again until the ACK of cseq comes, or the call times out.
void Ua_Arm_Ok(SipChn& c, int ctx, int cseq);
void Ua_Run_Ok_Repeats();
// A 2xx is being repeated, or a re-INVITE refused with 491 waits to go again.
bool Ua_Timers_Armed();
// Cancelled INVITEs without a final answer 64 T1 after the CANCEL are given up (RFC 3261 9.1):
// the transaction ends, and its call is reported as cancelled (487).
void Ua_Run_Cancel_Give_Ups();
