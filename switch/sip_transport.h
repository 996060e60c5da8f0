// sip_transport.h — the switch's one SIP socket (UDP on sip_server_local_port, every local
// address): its creation, the two senders the builders use, and the receive step that reads
// the waiting datagrams on every loop pass, decodes each and hands it to its handler by kind
// and by whether a SIP leg has its Call-ID.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include "sip_decode.h"

inline constexpr int kSipRecvPerPass = 100;       // so SIP never starves the other links
// Any datagram UDP carries is read whole (phones with ICE candidates, video and SRTP write
// INVITEs of several kilobytes); the text stays terminated.
inline constexpr std::size_t kSipRecvMax = 65535;
inline constexpr int kSipMinDatagram = 5;         // anything shorter (keepalives) is skipped
inline constexpr int kSipRecvBuffer = 4 << 20;    // bytes of datagrams the socket may hold unread

extern int g_sip_fd;   // -1 until created

// 1 created; 0 the socket exists already; -1 failure (printed and logged).
int Sip_Server_Create(int port);

// Datagrams that wait for the address of the name they go to (sip_resolve.h).
inline constexpr int kSipHeldDatagrams = 64;

// Sends length bytes of text to ip:port, from the board's address from when one is given (the
// address the party sends to): 1 sent, or held until ip, a host name, has its address; -1 when
// ip is empty, the port is outside 1..65535, no room is left to hold it, or the send fails
// (logged).
int Send_Udp_Data(const char* text, std::size_t length, const char* ip, int port, const char* from = nullptr);
// The step of held datagrams, on every loop pass: each whose name has its address goes, in the
// order they were sent; each whose name does not resolve fails its request as a transport
// error, which ends the calls of the legs that send there (Sip_Chn_Unreachable). Always 1.
int Sip_Send_Held();
// Sends back to where a decoded datagram came from, whatever its Via says, from the address it
// was sent to: 1; -1 (logged).
int Send_Udp_Data_Direct(const char* text, std::size_t length, const SIP_MSG_T& msg);

// One non-blocking receive of at most size bytes: the datagram's whole length (above size when
// only its first size bytes were kept), or -1 when nothing waits.
// local, when given, gets the board's address the datagram was sent to (0 when unknown).
int Sip_Recv_Udp(char* buffer, std::size_t size, sockaddr_in& addr, socklen_t& addr_len, in_addr* local = nullptr);

// The receive step: at most 100 datagrams, each of 5 bytes or more handed to Sip_Recv_Datagram;
// a request longer than kSipRecvMax (none over IPv4) would be refused whole (513), never served
// cut. Always 1.
int Sip_Recv_Proc();

// One received datagram, text[0..length) from `from` (no terminator needed): logged, decoded
// with its reply address and dispatched; local, when known, is the board's address it was sent
// to. 1; -1 it could not be decoded (logged).
int Sip_Recv_Datagram(const char* text, std::size_t length, const sockaddr_in& from, socklen_t from_len,
                      const in_addr* local = nullptr);
// The decoding half of it: msg zeroed, the sender's address and (public-network mode) the reply
// address filled in, the text decoded; a Via host that is no address is replaced by the sender.
// 1; -1 it could not be decoded.
int Sip_Recv_Decode(const char* text, std::size_t length, const sockaddr_in& from, socklen_t from_len,
                    SIP_MSG_T& msg, const in_addr* local = nullptr);

// The dotted text of an IPv4 address, as inet_ntop writes it ("192.168.0.7"), always terminated.
void Sip_Ipv4_Text(in_addr addr, char (&text)[16]);

// Where a decoded datagram came from, as dotted text and port: what proves who sent it. A
// message that carries no source (one built by hand) gives its reply address.
void Sip_Msg_Source(const SIP_MSG_T& msg, Text<16>& ip, int& port);
// 1 when the message's top Via names the host it came from: its sender knows the address it is
// reached at, and its Contact can be trusted to lead there; 0 behind a NAT, or when the sender
// names an interface it does not send from.
int Sip_Msg_Names_Source(const SIP_MSG_T& msg);

// Dispatches one decoded message: 0; -1 when it has no Call-ID line (nothing is answered).
int OnRecvSip(SIP_MSG_T& msg);

// The first leg in use whose Call-ID value equals callid exactly; -1 none; -2 no text given.
int Sip_Find_Chn_By_Callid(const char* callid);
