#include "sip_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "link_net.h"
#include "settings.h"
#include "sip_check.h"
#include "sip_legs.h"
#include "sip_reg.h"
#include "sip_resolve.h"
#include "sip_response.h"
#include "sip_text.h"
#include "sip_trans.h"
#include "swlog.h"

int g_sip_fd = -1;

namespace {

std::array<char, kSipRecvMax + 1> g_recv_buffer;
SIP_MSG_T g_recv_msg;

bool dotted_address(const char* ip, in_addr& out) { return ip != nullptr && inet_pton(AF_INET, ip, &out) == 1; }

// Where one of the characters of set first stands in text outside a quoted string (a Via
// parameter's value may be one, holding ";" and ","), or text.size().
std::size_t find_unquoted(std::string_view text, std::string_view set)
{
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted && c == '\\') ++i;
        else if (c == '"') quoted = !quoted;
        else if (!quoted && set.find(c) != std::string_view::npos) return i;
    }
    return text.size();
}

// The parameters of a Via value (the text after its first ";"): each as written, and its name
// and value trimmed of the blanks a peer may put around ";" and "=" (an empty value for none).
template <typename Fn>
void for_each_via_param(std::string_view params, Fn fn)
{
    auto trim = [](std::string_view t) {
        const std::size_t first = t.find_first_not_of(" \t");
        if (first == std::string_view::npos) return std::string_view();
        return t.substr(first, t.find_last_not_of(" \t") - first + 1);
    };
    while (!params.empty()) {
        const std::size_t end = find_unquoted(params, ";");
        const std::string_view param = params.substr(0, end);
        const std::size_t eq = find_first_of_or_end(param, "=");
        fn(param, trim(param.substr(0, eq)), eq < param.size() ? trim(param.substr(eq + 1)) : std::string_view());
        params = end < params.size() ? params.substr(end + 1) : std::string_view();
    }
}

bool same_name(std::string_view a, std::string_view b) { return a.size() == b.size() && Sip_Prefix(a, b); }

// The top Via value of a block of Via lines: its text (up to a comma or the end of its line),
// where its parameters start, its sent-by, and whether it asks for rport or has received.
struct TopVia {
    std::string_view text;
    std::size_t params = 0;   // index just after the first ";", or text.size()
    std::string_view host;    // as written, whole: an address or a name of any length
    int port = 0;
    bool rport = false, received = false;
};

bool top_via(std::string_view block, TopVia& v)
{
    if (Decode_Via(block, v.host, v.port) < 0) return false;
    v.text = block.substr(0, find_unquoted(block, ",\r"));
    const std::size_t semi = v.text.find(';');
    v.params = semi == std::string_view::npos ? v.text.size() : semi + 1;
    for_each_via_param(v.text.substr(v.params), [&v](std::string_view, std::string_view name, std::string_view) {
        if (same_name(name, "rport")) v.rport = true;
        if (same_name(name, "received")) v.received = true;
    });
    return true;
}

// The top Via of a request, as its answers carry it back: "received" with the address the
// request came from where the Via names another host, or where the sender asked for "rport",
// which then gets the port it came from. A phone behind a NAT learns from them where it is
// seen. Only the top value is the switch's to mark: the values below it belong to the proxies
// the request crossed, which match their answers by them. What the sender wrote itself in
// "received" or "rport" proves nothing and is replaced by what its source shows: kept, a forged
// value would tell a phone or proxy that reads it (and anyone who answers by it) a third host or
// port. The block marked is written anew into the message's memory.
void mark_source(SIP_MSG_T& msg, const TopVia& v, const char* src_ip, int src_port)
{
    char port_text[8] = {};
    Composer p(port_text, sizeof port_text);
    p.number(src_port);
    const std::string_view src = src_ip, port = p.view();
    const bool add_received = !v.received && (v.rport || v.host != src);
    bool stale = add_received;
    std::size_t marks = 1;   // the received added, and each value written anew
    const std::string_view params = v.text.substr(v.params);
    for_each_via_param(params, [&](std::string_view, std::string_view name, std::string_view value) {
        const bool rport = same_name(name, "rport"), received = same_name(name, "received");
        if (rport || received) ++marks;
        if ((rport && value != port) || (received && value != src)) stale = true;
    });
    if (!stale) return;
    const std::string_view block = msg.via_line.view();
    // What each mark may add: ";received=" and an address, or "=" and a port after "rport"; a
    // Via of many empty marks, marked in part, would keep the values its sender wrote.
    const std::size_t size = block.size() + marks * 32;
    char* at = msg.arena.open(size);
    if (at == nullptr) return;
    Composer m(at, size + 1);
    const std::string_view head = v.text.substr(0, v.params);
    m.raw(head);
    bool first = true;
    for_each_via_param(params, [&](std::string_view param, std::string_view name, std::string_view) {
        if (!first) m.raw(";");
        first = false;
        if (same_name(name, "rport")) m.raw(name).raw("=").raw(port);
        else if (same_name(name, "received")) m.raw(name).raw("=").raw(src);
        else m.raw(param);
    });
    if (add_received) m.raw(first && head.ends_with(';') ? "" : ";").raw("received=").raw(src);
    m.raw(block.substr(v.text.size()));
    if (!m.ok()) {
        msg.arena.commit(0);
        return;
    }
    msg.via_line = msg.arena.commit(m.size());
}

// The requests that act on the leg whose Call-ID they carry.
bool in_dialog_request(int type)
{
    switch (type) {
    case SIP_INVITE:
    case SIP_CANCEL:
    case SIP_BYE:
    case SIP_ACK:
    case SIP_INFO:
    case SIP_REFER:
        return true;
    default:
        return false;
    }
}

constexpr int kBadRequest = 400;
constexpr int kBadExtension = 420;
constexpr int kServerError = 500;

// What a 501 tells a peer that used a method the switch does not take: the methods it does.
constexpr std::string_view kAllowLine =
    "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, REGISTER, INFO, MESSAGE, SUBSCRIBE, NOTIFY, REFER";

// A request with a method the switch does not take, as opposed to a response with a code it
// does not know or a datagram that is no SIP at all: its start line had a URI and the version,
// and it has what an answer echoes.
bool request_of_another_method(const SIP_MSG_T& msg)
{
    return msg.status_code == 0 && msg.version.view() == "SIP/2.0" && !msg.request_uri.empty() &&
           !msg.via_line.empty() && !msg.cseq_line.empty();
}

// A request that cannot be served as it came: a request URI of a scheme the switch does not
// serve (416: it serves "sip:" only, over UDP). What breaks the grammar (no CSeq, one that
// cannot be read) never comes this far (sip_check.h).
// 1 refused (and answered, but an ACK); 0 to be served, or dropped by the dispatch.
int refuse_request(const SIP_MSG_T& msg)
{
    // Without a Via and a Call-ID there is no request to answer: such a datagram is dropped as
    // before.
    if (msg.status_code != 0 || msg.via_line.empty() || msg.callid_line.empty()) return 0;
    int code = 0;
    char phrase[64] = {};
    if (msg.msg_type >= SIP_INVITE && !Sip_Prefix(msg.request_uri.view(), "sip:")) {
        code = 416;
    } else if (msg.msg_type >= SIP_INVITE && msg.msg_type != SIP_ACK && msg.msg_type != SIP_CANCEL &&
               !msg.required.empty()) {
        // The switch implements no extension: a request that requires one (reliable ringing,
        // session timers, ...) is refused with the tags it named, never served without it.
        code = kBadExtension;
    } else {
        return 0;
    }
    Write_Logf("request %d refused %d %s\n", msg.msg_type, code, phrase);
    if (msg.msg_type == SIP_ACK) return 1;   // an ACK is never answered
    if (code == kBadExtension) {
        SipLine unsupported;
        SipLineComposer(unsupported, 14 + msg.required.size()).raw("Unsupported: ").raw(msg.required.view());
        Send_Msg_Refusal(msg, code, phrase, unsupported.view());
        return 1;
    }
    Send_Msg_Refusal(msg, code, phrase);
    return 1;
}

bool has_to_tag(const SIP_MSG_T& msg)
{
    std::string_view uri, tag;
    return Decode_FromTo(msg.to_line.view(), uri, tag) >= 0 && !tag.empty();
}

// A request with a To tag belongs to a dialog: one the switch holds no more (or never held) is
// told so, whatever the method, and nothing of it is taken.
bool names_gone_dialog(const SIP_MSG_T& msg, bool has_leg) { return !has_leg && has_to_tag(msg); }

}  // namespace

int Sip_Server_Create(int port)
{
    if (g_sip_fd >= 0) {   // descriptor 0 is a socket like any other
        Write_Log("warning : sip server have been created\n");
        return 0;
    }
    const int fd = Link_Udp_Bind(port);
    if (fd == -1) {
        Report_Console_And_Log("error:create sip udp server failed, socket error\n");
        return -1;
    }
    if (fd < 0) {
        // A port outside 0..65535 fails like a bind.
        Report_Console_And_Log("error:create sip udp server failed, bind local address error!\n");
        return -1;
    }
    // Each datagram tells at which of the board's addresses it arrived: the address its sender
    // reaches the switch at, which is what the switch shows that sender.
    const int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    // A burst (every phone of a site registering after a power cut) or a moment the loop spends
    // on other links waits in the socket instead of being dropped: the system's default holds a
    // hundred-odd datagrams, a few milliseconds of a busy site. The system caps what is asked
    // at net.core.rmem_max.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSipRecvBuffer, sizeof kSipRecvBuffer);
    g_sip_fd = fd;
    std::printf("Bind  SIP  Server  Port = [%i]  Success \n", port);
    std::fflush(stdout);
    return 1;
}

namespace {

// Sends from the board's address from (a dotted address) when given, so a party hears the switch
// from the address it sends to; the system's choice otherwise, or when that address is no longer
// the board's.
ssize_t send_from(const char* text, std::size_t length, const sockaddr_in& to, socklen_t to_len, const char* from)
{
    in_addr source{};
    if (dotted_address(from, source) && source.s_addr != htonl(INADDR_ANY)) {
        iovec iov{const_cast<char*>(text), length};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        msghdr mh{};
        mh.msg_name = const_cast<sockaddr_in*>(&to);
        mh.msg_namelen = to_len;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst = source;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        const ssize_t n = sendmsg(g_sip_fd, &mh, 0);
        if (n >= 0) return n;
    }
    return sendto(g_sip_fd, text, length, 0, reinterpret_cast<const sockaddr*>(&to), to_len);
}

}  // namespace

namespace {

// A datagram to a host name whose answer is awaited: it goes when the address comes, or fails
// its request when the name does not resolve. Its transaction's clock runs on meanwhile, and a
// copy the leg's slot sends while the first still waits is that same datagram.
struct HeldDatagram {
    std::string text;    // empty: the entry is free
    SipHost host;
    int port = 0;
    Text<16> from;
    long long order = 0; // datagrams to one name go in the order they were sent
};

std::array<HeldDatagram, kSipHeldDatagrams> g_held;
int g_held_count = 0;
long long g_held_order = 0;

int hold_datagram(std::string_view text, const char* host, int port, const char* from)
{
    const std::string_view sender = from != nullptr ? from : "";
    if (text.empty()) return 1;   // nothing to send
    int free_entry = -1;
    for (int i = 0; i < kSipHeldDatagrams; ++i) {
        const HeldDatagram& h = g_held[static_cast<std::size_t>(i)];
        if (h.text.empty()) {
            if (free_entry < 0) free_entry = i;
        } else if (h.port == port && h.text == text && h.host.view() == host && h.from.view() == sender) {
            return 1;
        }
    }
    if (free_entry < 0) {
        Write_Logf("error:no room to hold a datagram for %s:%d until its address comes, not sent\n", host, port);
        return -1;
    }
    HeldDatagram& h = g_held[static_cast<std::size_t>(free_entry)];
    h.text.assign(text);
    copy_text(h.host, host);
    h.port = port;
    copy_text(h.from, sender);
    h.order = ++g_held_order;
    ++g_held_count;
    return 1;
}

void log_sent(const char* text, const char* ip, int port)
{
    if (sip_debug == 0) return;
    char head[96 + kSipHostMax];
    std::snprintf(head, sizeof head, "Send_Udp_Data remoteip = %s remoteport = %d \n", ip, port);
    Write_Log_Texts({head, "send data = \n", text, "\n"});
}

}  // namespace

int Sip_Send_Held()
{
    Sip_Resolve_Collect();
    if (g_held_count == 0) return 1;
    // The oldest first, so the ACK of an answer goes before the BYE that follows it.
    std::array<int, kSipHeldDatagrams> order;
    int n = 0;
    for (int i = 0; i < kSipHeldDatagrams; ++i)
        if (!g_held[static_cast<std::size_t>(i)].text.empty()) order[static_cast<std::size_t>(n++)] = i;
    std::sort(order.begin(), order.begin() + n, [](int a, int b) {
        return g_held[static_cast<std::size_t>(a)].order < g_held[static_cast<std::size_t>(b)].order;
    });
    for (int k = 0; k < n; ++k) {
        HeldDatagram& h = g_held[static_cast<std::size_t>(order[static_cast<std::size_t>(k)])];
        sockaddr_in to{};
        to.sin_family = AF_INET;
        const int resolved = Sip_Resolve(h.host.view(), to.sin_addr);
        if (resolved == 0) continue;
        const SipHost host = h.host;
        const int port = h.port;
        if (resolved == 1) {
            to.sin_port = htons(static_cast<uint16_t>(port));
            if (send_from(h.text.data(), h.text.size(), to, sizeof to, h.from.s) < 0)
                Write_Logf("***********************函数 Send_Udp_Data 发送错误 ip=%s port=%d\n", host.s, port);
            else
                log_sent(h.text.c_str(), host.s, port);
        }
        h.text.clear();
        --g_held_count;
        if (resolved < 0) {
            // What cannot reach its host fails as a transport error: the calls that send there
            // end, and whoever of them can be reached is told.
            Write_Logf("error:%s does not resolve, the request to it fails\n", host.s);
            Sip_Chn_Unreachable(host.view(), port);
        }
    }
    return 1;
}

int Send_Udp_Data(const char* text, std::size_t length, const char* ip, int port, const char* from)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    bool sent = text != nullptr && ip != nullptr && ip[0] != '\0' && port >= 1 && port <= 65535;
    if (sent && !dotted_address(ip, to.sin_addr) && Sip_Resolve(ip, to.sin_addr) != 1)
        return hold_datagram(std::string_view(text, length), ip, port, from);
    if (sent) {
        to.sin_port = htons(static_cast<uint16_t>(port));
        sent = send_from(text, length, to, sizeof to, from) >= 0;
    }
    if (!sent) {
        Write_Logf("***********************函数 Send_Udp_Data 发送错误 ip=%s port=%d\n", ip ? ip : "", port);
        return -1;
    }
    log_sent(text, ip, port);
    return 1;
}

int Send_Udp_Data_Direct(const char* text, std::size_t length, const SIP_MSG_T& msg)
{
    if (text == nullptr || send_from(text, length, msg.src_addr, msg.src_addr_len, msg.local_ip.s) < 0) {
        Write_Log("*************************函数:Send_Udp_Data_Direct 出错\n");
        return -1;
    }
    Write_Log_Texts({"Send_Udp_Data_Direct send data = \n", text, "\n"});
    return 1;
}

int Sip_Recv_Udp(char* buffer, std::size_t size, sockaddr_in& addr, socklen_t& addr_len, in_addr* local)
{
    iovec iov{buffer, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr mh{};
    mh.msg_name = &addr;
    mh.msg_namelen = sizeof addr;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    // MSG_TRUNC: the whole length, so a datagram that did not fit is told from one that did.
    const ssize_t n = recvmsg(g_sip_fd, &mh, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) return -1;
    addr_len = mh.msg_namelen;
    if (local != nullptr) {
        *local = in_addr{};
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            // A datagram sent to a broadcast or group address names no address of the board: the
            // one the board would answer from does.
            const uint32_t dst = ntohl(info.ipi_addr.s_addr);
            *local = IN_MULTICAST(dst) || dst == INADDR_BROADCAST || dst == INADDR_ANY ? info.ipi_spec_dst
                                                                                       : info.ipi_addr;
        }
    }
    return static_cast<int>(n);
}

namespace {

// A datagram longer than the receive buffer: what was kept of a request names its sender well
// enough for a 513; served, it would be served cut (an offer without its last lines, say).
void refuse_cut_datagram(const char* text, std::size_t kept, const sockaddr_in& from, socklen_t from_len,
                         const in_addr* local)
{
    SIP_MSG_T& msg = g_recv_msg;
    if (Sip_Recv_Decode(text, kept, from, from_len, msg, local) != 1) return;
    Write_Logf("datagram of more than %zu bytes, refused 513\n", kSipRecvMax);
    if (msg.status_code == 0 && msg.msg_type != SIP_ACK && !msg.callid_line.empty()) Send_Msg_Response(msg, 513);
}

}  // namespace

int Sip_Recv_Proc()
{
    for (int i = 0; i < kSipRecvPerPass; ++i) {
        sockaddr_in from{};
        socklen_t from_len = 0;
        in_addr local{};
        int n = Sip_Recv_Udp(g_recv_buffer.data(), kSipRecvMax, from, from_len, &local);
        if (n < 0) break;   // nothing waits
        // A keepalive (CRLF) or a flood of tiny datagrams is skipped, counted against the pass's
        // budget: ending the pass there would leave the REGISTERs behind them waiting.
        if (n < kSipMinDatagram) continue;
        const std::size_t kept = std::min(static_cast<std::size_t>(n), kSipRecvMax);
        g_recv_buffer[kept] = '\0';
        if (kept < static_cast<std::size_t>(n)) {
            refuse_cut_datagram(g_recv_buffer.data(), kept, from, from_len, local.s_addr == 0 ? nullptr : &local);
            continue;
        }
        Sip_Recv_Datagram(g_recv_buffer.data(), kept, from, from_len, local.s_addr == 0 ? nullptr : &local);
    }
    return 1;
}

void Sip_Ipv4_Text(in_addr addr, char (&text)[16])
{
    // Every datagram's source is written out, twice for a request that is answered: the C
    // library's inet_ntop goes through a formatted print for each.
    const auto* octet = reinterpret_cast<const unsigned char*>(&addr.s_addr);
    char* p = text;
    for (int k = 0; k < 4; ++k) {
        unsigned v = octet[k];
        if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
        if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
        *p++ = static_cast<char>('0' + v % 10);
        *p++ = k < 3 ? '.' : '\0';
    }
}

int Sip_Recv_Decode(const char* text, std::size_t length, const sockaddr_in& from, socklen_t from_len,
                    SIP_MSG_T& msg, const in_addr* local)
{
    char src_ip[INET_ADDRSTRLEN] = {};
    Sip_Ipv4_Text(from.sin_addr, src_ip);
    const int src_port = ntohs(from.sin_port);
    msg = {};
    msg.src_addr = from;
    msg.src_addr_len = from_len;
    if (local != nullptr) Sip_Ipv4_Text(*local, msg.local_ip.s);
    if (soft_inet_enable == 1) {
        copy_text(msg.reply_ip, src_ip);
        msg.reply_port = src_port;
    }
    if (Sip_Decode(text, length, msg) != 1) return -1;
    // Answers go to the address the request came from, whatever its Via names: a phone behind a
    // NAT, or one that names the address of another interface, hears nothing anywhere else. The
    // port is the one its top Via names (5060 when none), the source port only when it asked
    // for rport: a phone that sends from one port and listens on another hears its answers
    // there.
    copy_text(msg.reply_ip, src_ip);
    msg.reply_port = src_port;
    TopVia top;
    if (msg.status_code == 0 && top_via(msg.via_line.view(), top)) {
        if (!top.rport && top.port >= 1) msg.reply_port = top.port;
        mark_source(msg, top, src_ip, src_port);
    }
    return 1;
}

int Sip_Recv_Datagram(const char* text, std::size_t length, const sockaddr_in& from, socklen_t from_len,
                      const in_addr* local)
{
    if (sip_debug != 0) {
        char src_ip[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, src_ip, sizeof src_ip);
        char head[64];
        std::snprintf(head, sizeof head, "recv data from ip=%s port=%d \n", src_ip, ntohs(from.sin_port));
        // The text as it arrived, up to its first NUL (it need not be terminated), and no more
        // than a formatted log text holds.
        const std::string_view as_arrived =
            text == nullptr ? std::string_view() : std::string_view(text, std::min(length, kLogTextMax - 1));
        Write_Log_Texts({head, "recv data = \n", as_arrived, "\n"});
    }

    SIP_MSG_T& msg = g_recv_msg;
    if (Sip_Recv_Decode(text, length, from, from_len, msg, local) != 1) {
        Write_Log("error:Sip_Decode error\n");
        return -1;
    }
    // What breaks the grammar is refused or dropped here, before any handler acts on it.
    if (Sip_Check_Message(std::string_view(text, length), msg) != 0) return 1;
    OnRecvSip(msg);
    return 1;
}

void Sip_Msg_Source(const SIP_MSG_T& msg, Text<16>& ip, int& port)
{
    if (msg.src_addr_len == 0) {
        copy_text(ip, msg.reply_ip.view());
        port = msg.reply_port;
        return;
    }
    Sip_Ipv4_Text(msg.src_addr.sin_addr, ip.s);
    port = ntohs(msg.src_addr.sin_port);
}

int Sip_Msg_Names_Source(const SIP_MSG_T& msg)
{
    Text<16> ip;
    std::string_view via_host;
    int port = 0, via_port = 0;
    Sip_Msg_Source(msg, ip, port);
    if (Decode_Via(msg.via_line.view(), via_host, via_port) < 0) return 0;
    return !ip.empty() && via_host == ip.view() ? 1 : 0;
}

int Sip_Find_Chn_By_Callid(const char* callid)
{
    if (callid == nullptr) return -2;
    return Sip_Chn_Find_Callid(callid);
}

int OnRecvSip(SIP_MSG_T& msg)
{
    if (msg.status_code == 0 && refuse_request(msg) != 0) return 0;
    std::string_view value;
    if (Decode_HeaderValue(msg.callid_line.view(), value) < 0) return -1;
    // value is the tail of callid_line, so it is terminated.
    const char* callid = value.data();
    Write_Logf("OnRecvSip :callid: %s \n", callid);
    // A copy of a request answered already: its sender missed the answer, and gets it again.
    if (Sip_Trans_Answer_Again(msg) != 0) {
        Write_Logf("request %d sent again, answered as before\n", msg.msg_type);
        return 0;
    }
    int leg = callid == nullptr ? -2 : Sip_Chn_Find_Dialog(value, msg);
    bool has_leg = leg >= 0;
    int r = 0;
    // A caller's INVITE that came again by a second way is refused before anything asks where it
    // came from: through another proxy, its source is none of the dialog's.
    if (has_leg && OnRecv_Merged(msg, leg) == 1) return 0;
    // The ACK of a failure the switch sends again until it comes: that INVITE is over. The ACK
    // of a merged copy's 482 carries that answer's tag, not the dialog's, and is no request of
    // the dialog's far end.
    if (msg.msg_type == SIP_ACK && Sip_Trans_Acked(msg) == 1) return 0;
    // Knowing a Call-ID proves nothing: a request acts in a dialog only from its far end.
    if (has_leg && in_dialog_request(msg.msg_type) && !Sip_Chn_From_Far_End(leg, msg)) {
        Write_Logf("request %d for sip_chn[%d] not from its far end, 481\n", msg.msg_type, leg);
        if (msg.msg_type != SIP_ACK) Send_Msg_Response(msg, 481);   // an ACK is never answered
        return 0;
    }
    // An answer acts on a leg only as the answer to a request of the leg's, from where it went:
    // anyone who knows the Call-ID and the tags could otherwise end the call or move its media.
    if (has_leg && msg.status_code != 0 && !Sip_Chn_Own_Answer(leg, msg)) {
        Write_Logf("answer %d for sip_chn[%d] to no request of its, or not from where it went, dropped\n",
                   msg.status_code, leg);
        return 0;
    }
    // A request older than one its party sent since would undo what came after it: a late INFO
    // keys the line again, a late BYE ends a call that went on. An ACK or a CANCEL carries its
    // INVITE's number, whatever came after.
    if (has_leg && in_dialog_request(msg.msg_type) && msg.msg_type != SIP_ACK && msg.msg_type != SIP_CANCEL &&
        !Sip_Chn_In_Order(leg, msg)) {
        Write_Logf("request %d for sip_chn[%d] out of order in its dialog, 500\n", msg.msg_type, leg);
        Send_Msg_Response(msg, kServerError);
        return 0;
    }

    switch (msg.msg_type) {
    case SIP_RES_100:
        if (has_leg) OnRecv_Trying(msg, leg);
        break;
    case SIP_RES_180:
        if (!has_leg) {
            Write_Logf("OnRecv_Ring : Could not Find chn =  %d\n", leg);
        } else if ((r = OnRecv_Ring(msg, leg)) < 0) {
            Write_Logf("OnRecv_Ring return  %d\n", r);
        }
        break;
    case SIP_RES_200:
        if (has_leg) OnRecv_200OK(msg, leg);
        break;
    case SIP_RES_ERROR:
        // Without a leg the handler still acknowledges a failure to an INVITE.
        OnRecv_ResError(msg, leg);
        break;
    case SIP_INVITE:
        if (has_leg) {
            OnRecv_ReInvite(msg, leg);
        } else if (has_to_tag(msg)) {
            // A re-INVITE of a dialog that has ended (it crossed the BYE, or came late): it is
            // no new call, and must not ring the callee again.
            Write_Logf("re-INVITE for no dialog, callid %s, 481\n", callid);
            Send_Msg_Response(msg, 481);
        } else {
            OnRecv_Invite(msg, callid);
        }
        break;
    // A BYE or CANCEL that matches nothing is told so: a 200 would let its sender believe it
    // ended a call or a transaction that may still stand elsewhere. A refused INVITE's
    // transaction stands, without its leg, until its failure is acknowledged.
    case SIP_CANCEL:
        if (has_leg) OnRecv_Cancel(msg, leg);
        else Send_Cancel_Answer(msg, -1);
        break;
    case SIP_BYE:
        if (has_leg) OnRecv_Bye(msg, leg);
        else Send_Msg_Response(msg, 481);
        break;
    case SIP_OPTIONS:
    case SIP_SUBSCRIBE:
        Send_Msg_Response(msg, names_gone_dialog(msg, has_leg) ? 481 : 200);
        break;
    case SIP_REGISTER:
        if ((r = OnRecv_Reg(msg)) < 0) Write_Logf("OnRecv_Reg return  %d\n", r);
        break;
    case SIP_ACK:
        if (has_leg) OnRecv_Ack(msg, leg);
        break;   // any other ACK for no leg is dropped
    case SIP_INFO:
        // An INFO belongs to a call's dialog: one for no call is told so (RFC 6086).
        Send_Msg_Response(msg, has_leg ? 200 : 481);
        if (has_leg) OnRecv_Info(msg, leg);
        break;
    case SIP_MESSAGE:
        if (names_gone_dialog(msg, has_leg)) {
            Send_Msg_Response(msg, 481);
            break;
        }
        if (Sip_Max_Forwards(msg) <= 0) {   // it has gone round too often: a loop
            Send_Msg_Response(msg, 483);
            break;
        }
        Send_Msg_Response(msg, 200);
        OnRecv_Message(msg);
        break;
    case SIP_NOTIFY:
        // A console's switch command is answered whatever the handler made of it; any other
        // NOTIFY belongs to a subscription, which lives in a dialog.
        Send_Msg_Response(msg, OnRecv_SetSwitch(msg) == -1 && names_gone_dialog(msg, has_leg) ? 481 : 200);
        break;
    case SIP_REFER:
        if (!has_leg) {
            // One in a dialog that is gone is told so; one outside any dialog is not taken.
            Send_Msg_Response(msg, has_to_tag(msg) ? 481 : 488);
            break;
        }
        Send_Msg_Response(msg, 202);
        if (OnRecv_Refer(msg, leg) < 0) Send_Refer_Notify(msg, leg, 2);
        break;
    case SIP_PRACK:
    case SIP_OTHER:
        // UPDATE, PRACK and any method the switch does not take get their final answer: left
        // unanswered, a phone repeats its request for 32 s and then ends its call.
        if (request_of_another_method(msg)) Send_Msg_Response(msg, 501, kAllowLine);
        break;   // a response of an unknown code is dropped
    default:
        break;
    }
    return 0;
}
