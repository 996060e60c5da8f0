// sip_msg.h — the texts of the stack's messages: the method table, what is read out of osip's
// parsed messages, where requests go, and the requests and answers the stack composes.
#pragma once
#include <string_view>

#include "sip_stack.h"

struct osip_from;
struct osip_uri;

// Send codes: what the gateway asks for with LIBSIP_Send.
enum {
    S_REGISTER = 100, S_INVITE = 200, S_RING = 202, S_ANSWER = 203, S_ACK = 204, S_REFER = 205, S_INFO = 206,
    S_BYE = 208, S_CANCEL = 209, S_REINVITE = 211, S_REINVITE_OK = 212, S_RING182 = 216, S_UPDATE = 217,
    S_UPDATE_OK = 218, S_OPTIONS = 219, S_SUBSCRIBE = 221, S_BYE_OK = 224, S_FAILURE = 226, S_OPTIONS_OK = 227,
    S_INFO_OK = 229, S_NOTIFY_OK = 230, S_PUBLISH = 231,
};

struct MethodRow { int method; const char* name; int auth_type; int resend_code; };
const MethodRow* Sip_Method_Row(int method);   // null for a method the stack does not know
const char* Sip_Method_Name(int method);       // "" for none
int Sip_Method_Of(const char* name);           // sip_code_method, 0 for none

// Read out of a parsed message; empty (or -1, 0) when it has none. The identifiers are read whole
// or not at all: false (and empty) when one does not fit its field.
bool Sip_Call_Id_Of(const osip_message* sip, SipCallIdText& out);
bool Sip_Tag_Of(osip_from* h, SipTagText& out);
bool Sip_Uri_Of(osip_uri* u, SipUriText& out);
void Sip_User_Of(osip_from* h, Text<64>& out);
bool Sip_Branch_Of(const osip_message* sip, SipTagText& out);   // of the top Via
// Every identifier of a dialog the message may make or change fits its field: Call-ID, tags, From
// and To URIs, the Contact and each Record-Route (no more of them than a route set holds).
bool Sip_Dialog_Fits(const osip_message* sip);
int Sip_Cseq_Number(const osip_message* sip);
int Sip_Cseq_Method(const osip_message* sip);
std::string_view Sip_Header_Value(const osip_message* sip, const char* name);
// The request names an option tag in Require (the stack supports none: RFC 3261 8.2.2.3).
bool Sip_Requires_Extension(const osip_message* sip);
int Sip_Body_Kind(const osip_message* sip, std::string_view& body);   // 1 SDP, 2 XML, 4 other text, 0 none
void Sip_Body_Type(const osip_message* sip, Text<64>& out);            // "type/subtype" of the body; empty none

// Addresses.
bool Sip_Has_Addr(const SipAddr& a);
// A host the stack may send to: a dotted IPv4 address or a host name (letters, digits, '-', '_'
// and dots between labels) shorter than size, the field it is kept in.
bool Sip_Host_Ok(const char* host, std::size_t size);
// src (where a message came from) is the host a: the same address, or a's name resolves to it.
bool Sip_Addr_Is(const SipAddr& a, const SipAddr& src);
bool Sip_Same_Addr(const SipAddr& a, const SipAddr& b);
bool Sip_Target_Addr(const SipChn& c, SipAddr& out);   // the remote target's host (an IP or a name) and port
SipAddr Sip_Out_Of_Dialog_Dest(const SipChn& c);   // the channel's host, else the SBC, else the default
// The host (an IP or a name) and port of a route (a Record-Route value); loose: it has lr; uri: its URI.
bool Sip_Route_Addr(std::string_view route, SipAddr& out, bool* loose, SipUriText* uri);
// Where the channel's in-dialog requests go: the first route, else the dialog's hop, else the
// remote target.
SipAddr Sip_Dialog_Dest(const SipChn& c);
// The route set from a message's Record-Route values: in order (the answering side), or reversed
// (the calling side). false when it does not fit (Sip_Dialog_Fits); the channel's is then empty.
bool Sip_Read_Routes(SipChn& c, const osip_message* sip, bool reverse);
const char* Sip_Stack_Host();
void Sip_Addr_Text(const SipAddr& a, Composer& m);  // "ip" or "ip:port" (port 5060 left out)

// Composing. Text slots, or -1 when the text does not fit or the pool is full.
void Sip_New_Branch(char* out, int size);
void Sip_Via_Line(Composer& m, const SipChn& c, const char* branch);
void Sip_Clear_One_Message(SipChn& c);   // the setters that concern one message only
int Sip_Compose_Request(SipChn& c, int method, int cseq, const char* branch, const char* auth_line);
// A challenged request of ours again with credentials (RFC 3261 22.2, 22.3): a new branch, CSeq
// cseq, the Authorization (or Proxy-Authorization) line answering ch with nc in place of any
// earlier one, everything else as it was (Request-URI, route, From, To, Call-ID, body). The text
// slot; -4 the text does not fit, -5 the pool is full.
int Sip_Compose_Authorized(std::string_view old, int method, int cseq, const SipChallenge& ch, const AUTH_ELEMENT_T& auth,
                           int nc);
// Answers the request of a server transaction (c null: no channel, no body). 0 sent, -1 not.
int Sip_Answer(int ctx, int status, SipChn* c, int data_type);
void Sip_Answer_Plain(int ctx, int status, int retry_after_s = -1);
// The answer to a received request fits a datagram, leaving reserve bytes for what the stack may
// add (kSipOwnMax for an answer the gateway gives, with a body; 0 for one the stack gives as it
// is): a request that fails this is refused at once, before anything of it is kept.
bool Sip_Answer_Fits(const osip_message* sip, int reserve);
// An answer (no channel, no body) to a request that has no transaction, into out; its length, or
// -1 when it does not fit. Every copy of the request gets the same text, To tag included.
int Sip_Answer_Stateless(const osip_message* sip, int status, char* out, int size);
