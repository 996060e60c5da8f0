// sip_msg.cpp — the method table, reading osip's parsed messages, destinations, and composing
// the stack's requests and answers.
#include "sip_msg.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <osip2/osip.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include "sip_sdp.h"
#include "sip_text.h"

static const MethodRow kMethods[] = {
    {SIP_REQUEST_MSG_INVITE, "INVITE", E_INVITE, S_INVITE}, {SIP_REQUEST_MSG_ACK, "ACK", E_AUTH_NONE, 0},
    {SIP_REQUEST_MSG_BYE, "BYE", E_BYE, S_BYE}, {SIP_REQUEST_MSG_CANCEL, "CANCEL", E_CANCEL, S_CANCEL},
    {SIP_REQUEST_MSG_OPTIONS, "OPTIONS", E_OPTIONS, 0}, {SIP_REQUEST_MSG_REGISTER, "REGISTER", E_REGISTER, S_REGISTER},
    {SIP_REQUEST_MSG_INFO, "INFO", E_INFO, 0}, {SIP_REQUEST_MSG_PRACK, "PRACK", E_PRACK, 0},
    {SIP_REQUEST_MSG_SUBSCRIBE, "SUBSCRIBE", E_SUBCRIBE, S_SUBSCRIBE}, {SIP_REQUEST_MSG_NOTIFY, "NOTIFY", E_NOTIFY, 0},
    {SIP_REQUEST_MSG_UPDATE, "UPDATE", E_UPDATE, 0}, {SIP_REQUEST_MSG_MESSAGE, "MESSAGE", E_MESSAGE, 0},
    {SIP_REQUEST_MSG_REFER, "REFER", E_REFER, 0}, {SIP_REQUEST_MSG_PUBLISH, "PUBLISH", E_AUTH_NONE, 0},
};

const MethodRow* Sip_Method_Row(int method)
{
    for (const auto& r : kMethods)
        if (r.method == method) return &r;
    return nullptr;
}

const char* Sip_Method_Name(int method)
{
    const MethodRow* r = Sip_Method_Row(method);
    return r ? r->name : "";
}

int Sip_Method_Of(const char* name)
{
    if (name == nullptr) return 0;
    for (const auto& r : kMethods)
        if (!std::strcmp(r.name, name)) return r.method;
    return 0;
}

static const char* reason_phrase(int status)
{
    switch (status) {
    case 100: return "Trying";
    case 180: return "Ringing";
    case 182: return "Queued";
    case 183: return "Session Progress";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 415: return "Unsupported Media Type";
    case 420: return "Bad Extension";
    case 480: return "Temporarily Unavailable";
    case 481: return "Call/Transaction Does Not Exist";
    case 486: return "Busy Here";
    case 487: return "Request Terminated";
    case 488: return "Not Acceptable Here";
    case 491: return "Request Pending";
    case 500: return "Server Internal Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 513: return "Message Too Large";
    case 603: return "Decline";
    default: break;
    }
    if (status < 200) return "Session Progress";
    if (status < 300) return "OK";
    if (status < 400) return "Redirection";
    if (status < 500) return "Request Failure";
    if (status < 600) return "Server Failure";
    return "Global Failure";
}

// ---- texts read from osip's structures

namespace {
// osip hands out texts it allocated: copied whole into the field, then given back.
template <std::size_t N>
bool keep_osip_text(Text<N>& dst, int rc, char*& s)
{
    bool whole = true;
    if (rc == 0 && s != nullptr) whole = copy_whole(dst, s);
    else dst.clear();
    if (s != nullptr) osip_free(s);
    s = nullptr;
    return whole;
}
}  // namespace

bool Sip_Call_Id_Of(const osip_message_t* sip, SipCallIdText& out)
{
    char* s = nullptr;
    int rc = sip->call_id ? osip_call_id_to_str(sip->call_id, &s) : -1;
    return keep_osip_text(out, rc, s);
}

bool Sip_Tag_Of(osip_from_t* h, SipTagText& out)
{
    out.clear();
    static char tag_name[] = "tag";   // osip's lookup takes a writable name
    osip_generic_param_t* p = nullptr;
    if (h != nullptr && osip_generic_param_get_byname(&h->gen_params, tag_name, &p) == 0 && p != nullptr && p->gvalue != nullptr)
        return copy_whole(out, p->gvalue);
    return true;
}

bool Sip_Uri_Of(osip_uri_t* u, SipUriText& out)
{
    char* s = nullptr;
    int rc = u ? osip_uri_to_str(u, &s) : -1;
    return keep_osip_text(out, rc, s);
}

void Sip_User_Of(osip_from_t* h, Text<64>& out)
{
    out.clear();
    if (h != nullptr && h->url != nullptr && h->url->username != nullptr) copy_text(out, h->url->username);
}

bool Sip_Branch_Of(const osip_message_t* sip, SipTagText& out)
{
    out.clear();
    static char branch_name[] = "branch";   // osip's lookup takes a writable name
    osip_via_t* v = static_cast<osip_via_t*>(osip_list_get(&sip->vias, 0));
    osip_generic_param_t* p = nullptr;
    if (v != nullptr && osip_via_param_get_byname(v, branch_name, &p) == 0 && p != nullptr && p->gvalue != nullptr)
        return copy_whole(out, p->gvalue);
    return true;
}

bool Sip_Dialog_Fits(const osip_message_t* sip)
{
    SipCallIdText cid;
    SipTagText tag;
    SipUriText uri;
    if (!Sip_Call_Id_Of(sip, cid) || !Sip_Tag_Of(sip->from, tag) || !Sip_Tag_Of(sip->to, tag)) return false;
    if (!Sip_Uri_Of(sip->from ? sip->from->url : nullptr, uri) || !Sip_Uri_Of(sip->to ? sip->to->url : nullptr, uri))
        return false;
    osip_contact_t* ct = nullptr;
    if (osip_message_get_contact(sip, 0, &ct) >= 0 && ct != nullptr && !Sip_Uri_Of(ct->url, uri)) return false;
    const int n = osip_list_size(&sip->record_routes);
    if (n > kSipMaxRoutes) return false;
    for (int i = 0; i < n; ++i) {
        auto* rr = static_cast<osip_record_route_t*>(osip_list_get(&sip->record_routes, i));
        char* text = nullptr;
        if (rr == nullptr || osip_record_route_to_str(rr, &text) != 0 || text == nullptr || !copy_whole(uri, text)) {
            if (text != nullptr) osip_free(text);
            return false;
        }
        osip_free(text);
    }
    return true;
}

int Sip_Cseq_Number(const osip_message_t* sip)
{
    if (sip->cseq == nullptr || sip->cseq->number == nullptr) return -1;
    return Sip_Read_Number(sip->cseq->number);
}

int Sip_Cseq_Method(const osip_message_t* sip)
{
    return sip->cseq ? Sip_Method_Of(sip->cseq->method) : 0;
}

std::string_view Sip_Header_Value(const osip_message_t* sip, const char* name)
{
    osip_header_t* h = nullptr;
    if (osip_message_header_get_byname(sip, name, 0, &h) >= 0 && h != nullptr && h->hvalue != nullptr) return h->hvalue;
    return {};
}

// Body kind as the gateway counts it: 1 SDP, 2 XML, 4 any other text, 0 none.
int Sip_Body_Kind(const osip_message_t* sip, std::string_view& body)
{
    body = {};
    osip_body_t* b = nullptr;
    if (osip_message_get_body(sip, 0, &b) != 0 || b == nullptr || b->body == nullptr || b->length == 0) return 0;
    body = std::string_view(b->body, b->length);
    const osip_content_type_t* ct = sip->content_type;
    const char* type = ct && ct->type ? ct->type : "";
    const char* sub = ct && ct->subtype ? ct->subtype : "";
    if (!strcasecmp(type, "application") && !strcasecmp(sub, "sdp")) return 1;
    if (std::strstr(sub, "xml") != nullptr || std::strstr(sub, "XML") != nullptr) return 2;
    return 4;
}

void Sip_Body_Type(const osip_message_t* sip, Text<64>& out)
{
    out.clear();
    std::string_view body;
    const osip_content_type_t* ct = sip->content_type;
    if (Sip_Body_Kind(sip, body) == 0 || ct == nullptr || ct->type == nullptr || ct->subtype == nullptr) return;
    Composer t(out.s, sizeof out.s);
    t.raw(ct->type).raw("/").raw(ct->subtype);
    if (!t.ok()) out.clear();   // a type cut short would pass for another
}

// ---- destinations

SipAddr Sip_Addr_Of(const IPV4_ADDRESS& a)
{
    SipAddr d{};
    copy_bounded(d.ip, sizeof d.ip, std::string_view(a.ip, strnlen(a.ip, sizeof a.ip)));
    d.port = a.port;
    return d;
}

bool Sip_Has_Addr(const SipAddr& a) { return a.ip[0] != '\0' && a.port > 0; }

SipAddr Sip_Out_Of_Dialog_Dest(const SipChn& c)
{
    if (Sip_Has_Addr(c.user_host)) return c.user_host;
    if (Sip_Has_Addr(g_sSipCfg.sbc)) return g_sSipCfg.sbc;
    SipAddr d{};
    copy_bounded(d.ip, sizeof d.ip, g_sSipCfg.cfg.m_chDefaultHost);
    d.port = g_sSipCfg.cfg.m_iDefaultPort > 0 ? g_sSipCfg.cfg.m_iDefaultPort : 5060;
    return d;
}

bool Sip_Same_Addr(const SipAddr& a, const SipAddr& b) { return a.port == b.port && !std::strcmp(a.ip, b.ip); }

bool Sip_Host_Ok(const char* host, std::size_t size)
{
    if (host == nullptr || host[0] == '\0' || host[0] == '.' || host[0] == '-') return false;
    std::size_t n = 0;
    for (; host[n] != '\0'; ++n) {
        const char c = host[n];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!letter && !(c == '.' && host[n + 1] != '.')) return false;
        if (n + 1 >= size) return false;   // kept whole or not at all
    }
    return true;
}

bool Sip_Addr_Is(const SipAddr& a, const SipAddr& src)
{
    if (a.port != src.port) return false;
    if (!std::strcmp(a.ip, src.ip)) return true;
    in_addr probe{};
    if (a.ip[0] == '\0' || inet_pton(AF_INET, a.ip, &probe) == 1) return false;
    IPV4_ADDRESS got{};
    return LIBSIP_Resolve(a.ip, &got, nullptr, 0) == 1 && !std::strcmp(got.ip, src.ip);
}

// The host and port of a URI: an IPv4 address or a host name (resolved when something is sent
// there). A host that no field of the stack could keep whole, or no host name at all (an IPv6
// reference), is none.
static bool uri_addr(const osip_uri_t* u, SipAddr& out)
{
    if (u == nullptr || u->host == nullptr || !Sip_Host_Ok(u->host, sizeof out.ip)) return false;
    const int port = u->port ? Sip_Read_Number(u->port) : 5060;
    if (port <= 0 || port > 65535) return false;
    copy_bounded(out.ip, sizeof out.ip, u->host);
    out.port = port;
    return true;
}

bool Sip_Target_Addr(const SipChn& c, SipAddr& out)
{
    bool found = false;
    osip_uri_t* u = nullptr;
    if (osip_uri_init(&u) == 0) {
        char t[SipUriText::capacity];
        copy_bounded(t, sizeof t, c.remote_target.empty() ? c.remote_uri.view() : c.remote_target.view());
        found = osip_uri_parse(u, t) == 0 && uri_addr(u, out);
        osip_uri_free(u);
    }
    return found;
}

bool Sip_Route_Addr(std::string_view route, SipAddr& out, bool* loose, SipUriText* uri)
{
    bool found = false;
    osip_route_t* r = nullptr;
    if (osip_route_init(&r) != 0) return false;
    char t[SipUriText::capacity];
    copy_bounded(t, sizeof t, route);
    if (osip_route_parse(r, t) == 0 && r->url != nullptr) {
        found = uri_addr(r->url, out);
        static char lr[] = "lr";   // osip's lookup takes a writable name
        osip_uri_param_t* p = nullptr;
        if (loose) *loose = osip_uri_uparam_get_byname(r->url, lr, &p) == 0 && p != nullptr;
        char* text = nullptr;
        if (uri != nullptr && osip_uri_to_str(r->url, &text) == 0 && text != nullptr) copy_text(*uri, text);
        if (text != nullptr) osip_free(text);
    }
    osip_route_free(r);
    return found;
}

SipAddr Sip_Dialog_Dest(const SipChn& c)
{
    SipAddr d{};
    if (c.route_n > 0 && Sip_Route_Addr(c.routes[0].view(), d, nullptr, nullptr)) return d;
    if (Sip_Has_Addr(c.hop)) return c.hop;
    if (Sip_Target_Addr(c, d)) return d;
    return c.peer;
}

bool Sip_Read_Routes(SipChn& c, const osip_message_t* sip, bool reverse)
{
    c.route_n = 0;
    const int n = osip_list_size(&sip->record_routes);
    if (n > kSipMaxRoutes) return false;
    for (int i = 0; i < n; ++i) {
        auto* rr = static_cast<osip_record_route_t*>(osip_list_get(&sip->record_routes, reverse ? n - 1 - i : i));
        char* text = nullptr;
        if (rr == nullptr || osip_record_route_to_str(rr, &text) != 0 || text == nullptr) continue;
        const bool whole = copy_whole(c.routes[static_cast<size_t>(c.route_n++)], text);
        osip_free(text);
        if (!whole) {
            c.route_n = 0;
            return false;
        }
    }
    return true;
}

const char* Sip_Stack_Host()
{
    return g_sSipCfg.cfg.m_chStackHost[0] ? g_sSipCfg.cfg.m_chStackHost : "127.0.0.1";
}

void Sip_Addr_Text(const SipAddr& a, Composer& m)
{
    m.raw(a.ip);
    if (a.port > 0 && a.port != 5060) m.fmt(":%d", a.port);
}

// ---- composing

void Sip_New_Branch(char* out, int size)
{
    char r[17];
    Sip_Random_Token(r, sizeof r, 16);
    Composer b(out, size);
    b.raw("z9hG4bK").raw(r);
}

void Sip_Via_Line(Composer& m, const SipChn& c, const char* branch)
{
    m.fmt("Via: SIP/2.0/UDP %s:%d", Sip_Stack_Host(), g_sSipCfg.cfg.m_iStackPort);
    if (c.rport) m.raw(";rport");
    m.raw(";branch=").raw(branch).raw("\r\n");
}

static void contact_line(Composer& m, std::string_view user)
{
    m.raw("Contact: <sip:");
    if (!user.empty()) m.raw(user).raw("@");
    m.fmt("%s:%d>\r\n", Sip_Stack_Host(), g_sSipCfg.cfg.m_iStackPort);
}

// Body of the next message of the channel, as its data type asks. Writes Content-Type and
// Content-Length, the empty line and the body. offer: the description the message answers (the
// body of the request it answers), empty for a request. false when it does not fit.
static bool body_lines(Composer& m, SipChn& c, int data_type, std::string_view offer)
{
    SipMsgBuffer body;
    Composer b(body.data(), body.size());
    const char* type = nullptr;
    if (data_type == 1) {
        // One session id for the dialog, only the version moves: a peer takes a new id for a
        // new session
        if (c.sdp_session == 0) c.sdp_session = static_cast<unsigned long long>(time(nullptr)) * 1000ULL + Sip_Now_Ms() % 1000;
        if (Sdp_Write(c.local_sdp, c.sdp_session, ++c.sdp_version, b, offer) == 1) type = "application/sdp";
    } else if (data_type == 2 && !c.xml_out.empty()) {
        b.raw(c.xml_out.view());
        type = "application/xml";
    } else if (data_type == 4 && !c.info_out.empty()) {
        b.raw(c.info_out.view());
        type = "text/plain";
    }
    if (!b.ok()) return false;
    if (type == nullptr) {
        m.raw("Content-Length: 0\r\n\r\n");
        return m.ok();
    }
    m.raw("Content-Type: ").raw(type).raw("\r\n");
    m.fmt("Content-Length: %d\r\n\r\n", static_cast<int>(b.size()));
    m.raw(b.view());
    return m.ok();
}

void Sip_Clear_One_Message(SipChn& c)
{
    c.data_type = 0;
    c.dis_reason = 0;
    c.info_out.clear();
    c.call_info_out = {};
    c.refer = {};
    c.xml_out.clear();
    c.accept_out.clear();
}

// A request of the channel: in its dialog when it has one, else toward its destination.
// Text slot, or -1 when it does not fit or the pool is full.
int Sip_Compose_Request(SipChn& c, int method, int cseq, const char* branch, const char* auth_line)
{
    SipMsgBuffer buf;
    Composer m(buf.data(), buf.size());
    const char* name = Sip_Method_Name(method);
    m.raw(name).raw(" ");
    const std::string_view target = c.remote_target.empty() ? c.remote_uri.view() : c.remote_target.view();
    // A strict router (a first route without lr) takes the request with its own URI in the
    // request line, and the remote target goes last in the Route lines instead.
    bool loose = true;
    SipAddr first{};
    SipUriText strict_uri;
    if (c.dlg && c.route_n > 0) Sip_Route_Addr(c.routes[0].view(), first, &loose, &strict_uri);
    if (c.dlg && !loose && !strict_uri.empty()) {
        m.raw(strict_uri.view());
    } else if (c.dlg) {
        m.raw(target);
    } else if (method == SIP_REQUEST_MSG_REGISTER) {
        m.raw("sip:");
        Sip_Addr_Text(c.dest, m);
    } else {
        m.raw(c.remote_uri.view());
    }
    m.raw(" SIP/2.0\r\n");
    Sip_Via_Line(m, c, branch);
    m.raw("Max-Forwards: 70\r\n");
    m.raw("From: <").raw(c.local_uri.view()).raw(">;tag=").raw(c.local_tag.view()).raw("\r\n");
    m.raw("To: <").raw(c.remote_uri.view()).raw(">");
    if (!c.remote_tag.empty() && method != SIP_REQUEST_MSG_REGISTER) m.raw(";tag=").raw(c.remote_tag.view());
    m.raw("\r\n");
    m.raw("Call-ID: ").raw(c.call_id.view()).raw("\r\n");
    m.fmt("CSeq: %d %s\r\n", cseq, name);
    if (c.dlg && c.route_n > 0) {
        for (int i = !loose && !strict_uri.empty() ? 1 : 0; i < c.route_n; ++i) m.raw("Route: ").raw(c.routes[static_cast<size_t>(i)].view()).raw("\r\n");
        if (!loose && !strict_uri.empty()) m.raw("Route: <").raw(target).raw(">\r\n");
    } else if (c.dlg && Sip_Has_Addr(c.hop) && !(Sip_Target_Addr(c, first) && Sip_Same_Addr(first, c.hop))) {
        // no route recorded: the request goes through the switch or proxy the dialog came
        // through, which must be told to pass it on to the remote target
        m.raw("Route: <sip:");
        Sip_Addr_Text(c.hop, m);
        m.raw(";lr>\r\n");
    }
    if (method != SIP_REQUEST_MSG_CANCEL && method != SIP_REQUEST_MSG_ACK) contact_line(m, c.from_tel.view());
    if (auth_line != nullptr) m.raw(auth_line);
    if (c.ua.use && c.ua.content[0]) m.raw("User-Agent: ").raw(std::string_view(c.ua.content, strnlen(c.ua.content, sizeof c.ua.content))).raw("\r\n");
    if (method == SIP_REQUEST_MSG_REGISTER) m.fmt("Expires: %d\r\n", c.expires);
    if (method == SIP_REQUEST_MSG_INVITE || method == SIP_REQUEST_MSG_UPDATE)
        m.raw("Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, NOTIFY, UPDATE\r\n");
    if (c.call_info_out.use && c.call_info_out.content[0])
        m.raw("Call-Info: ").raw(std::string_view(c.call_info_out.content, strnlen(c.call_info_out.content, sizeof c.call_info_out.content))).raw("\r\n");
    if (method == SIP_REQUEST_MSG_REFER) {
        m.raw("Refer-To: <sip:").raw(std::string_view(c.refer.m_chReferTel, strnlen(c.refer.m_chReferTel, sizeof c.refer.m_chReferTel))).raw("@");
        Sip_Addr_Text(c.dest, m);
        m.raw(">\r\n");
    }
    if (method == SIP_REQUEST_MSG_PUBLISH || method == SIP_REQUEST_MSG_SUBSCRIBE) m.raw("Event: presence\r\n");
    if (method == SIP_REQUEST_MSG_PUBLISH) m.fmt("Expires: %d\r\n", c.expires);
    int data_type = method == SIP_REQUEST_MSG_CANCEL || method == SIP_REQUEST_MSG_BYE ? 0 : c.data_type;
    if (method == SIP_REQUEST_MSG_INVITE && c.local_sdp.a_use) data_type = 1;   // an INVITE always offers
    if (method == SIP_REQUEST_MSG_PUBLISH) data_type = 2;
    if (!body_lines(m, c, data_type, {}) || !m.ok()) return -1;
    return Text_Store(m.c_str(), static_cast<int>(m.size()));
}

int Sip_Compose_Authorized(std::string_view text, int method, int cseq, const SipChallenge& ch, const AUTH_ELEMENT_T& auth,
                           int nc)
{
    size_t sp1 = text.find(' '), sp2 = sp1 == std::string_view::npos ? sp1 : text.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return -4;
    std::string_view ruri = text.substr(sp1 + 1, sp2 - sp1 - 1);
    char line[600];
    if (Digest_Authorization_Line(ch, std::string_view(auth.m_chUserName, strnlen(auth.m_chUserName, sizeof auth.m_chUserName)),
                                  std::string_view(auth.m_chPasswd, strnlen(auth.m_chPasswd, sizeof auth.m_chPasswd)),
                                  Sip_Method_Name(method), ruri, nc, line, sizeof line) != 1)
        return -4;
    char br[32];
    Sip_New_Branch(br, sizeof br);
    SipMsgBuffer buf;
    Composer m(buf.data(), buf.size());
    size_t pos = 0;
    bool placed = false;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view l = text.substr(pos, end - pos);
        size_t next = end + 2;
        if (l.empty()) {   // the end of the header section: the body follows unchanged
            if (!placed) m.raw(line);
            m.raw(text.substr(pos));
            break;
        }
        if (!strncasecmp(l.data(), "Via:", 4)) {
            size_t b = l.find(";branch=");
            m.raw(l.substr(0, b)).raw(";branch=").raw(br);
            if (b != std::string_view::npos) {
                size_t after = l.find(';', b + 1);
                if (after != std::string_view::npos) m.raw(l.substr(after));
            }
            m.raw("\r\n");
        } else if (!strncasecmp(l.data(), "CSeq:", 5)) {
            m.fmt("CSeq: %d %s\r\n", cseq, Sip_Method_Name(method));
            m.raw(line);
            placed = true;
        } else if (!strncasecmp(l.data(), "Authorization:", 14) || !strncasecmp(l.data(), "Proxy-Authorization:", 20)) {
            // the answer to the earlier challenge is replaced
        } else {
            m.raw(l).raw("\r\n");
        }
        pos = next;
    }
    if (!m.ok()) return -4;
    const int slot = Text_Store(m.c_str(), static_cast<int>(m.size()));
    return slot < 0 ? -5 : slot;
}

// The option tags a request requires, as its Require lines name them, joined by commas. The
// stack implements no extension, so any of them is one it does not support.
static void required_tags(const osip_message_t* sip, Composer& m)
{
    bool first = true;
    osip_header_t* h = nullptr;
    for (int pos = 0; (pos = osip_message_header_get_byname(sip, "require", pos, &h)) >= 0; ++pos) {
        if (h == nullptr || h->hvalue == nullptr) continue;
        std::string_view v = h->hvalue;
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        if (v.empty()) continue;
        if (!first) m.raw(", ");
        m.raw(v);
        first = false;
    }
}

bool Sip_Requires_Extension(const osip_message_t* sip)
{
    char buf[2];
    Composer m(buf, sizeof buf);
    required_tags(sip, m);
    return !m.ok() || m.size() > 0;
}

// An answer to a received request (sip): its Via lines, From, To (with our tag), Call-ID, CSeq.
// false when it does not fit.
static bool compose_answer_into(Composer& m, const osip_message_t* sip, int status, SipChn* c, int data_type, const char* to_tag,
                                int retry_after_s = -1)
{
    m.fmt("SIP/2.0 %d %s\r\n", status, reason_phrase(status));
    for (int i = 0; i < osip_list_size(&sip->vias); ++i) {
        osip_via_t* v = static_cast<osip_via_t*>(osip_list_get(&sip->vias, i));
        char* s = nullptr;
        if (v != nullptr && osip_via_to_str(v, &s) == 0 && s != nullptr) m.raw("Via: ").raw(s).raw("\r\n");
        if (s) osip_free(s);
    }
    char* s = nullptr;
    if (sip->from && osip_from_to_str(sip->from, &s) == 0 && s) m.raw("From: ").raw(s).raw("\r\n");
    if (s) osip_free(s);
    s = nullptr;
    if (sip->to && osip_to_to_str(sip->to, &s) == 0 && s) {
        m.raw("To: ").raw(s);
        SipTagText had;
        const bool tagged = !Sip_Tag_Of(sip->to, had) || !had.empty();
        if (!tagged && to_tag != nullptr && to_tag[0] != '\0' && status != 100) m.raw(";tag=").raw(to_tag);
        m.raw("\r\n");
    }
    if (s) osip_free(s);
    // copied whole from the request, whatever its length
    s = nullptr;
    if (sip->call_id && osip_call_id_to_str(sip->call_id, &s) == 0 && s) m.raw("Call-ID: ").raw(s).raw("\r\n");
    if (s) osip_free(s);
    m.fmt("CSeq: %d %s\r\n", Sip_Cseq_Number(sip), sip->cseq && sip->cseq->method ? sip->cseq->method : "");
    // the proxies that recorded their route learn it back in order, so the far end's requests
    // of this dialog come through them as ours do
    if (status > 100 && status < 300) {
        for (int i = 0; i < osip_list_size(&sip->record_routes); ++i) {
            auto* rr = static_cast<osip_record_route_t*>(osip_list_get(&sip->record_routes, i));
            char* text = nullptr;
            if (rr != nullptr && osip_record_route_to_str(rr, &text) == 0 && text != nullptr) m.raw("Record-Route: ").raw(text).raw("\r\n");
            if (text != nullptr) osip_free(text);
        }
    }
    const int method = Sip_Method_Of(sip->sip_method);
    if (c != nullptr && status >= 101 && status < 300 && (method == SIP_REQUEST_MSG_INVITE || method == SIP_REQUEST_MSG_UPDATE))
        contact_line(m, c->from_tel.view());
    if (status == 405 || (method == SIP_REQUEST_MSG_OPTIONS && status == 200)) {
        const LIBSIP_REPORT_MSG_T& r = g_sSipCfg.report;
        m.raw("Allow: ACK, CANCEL, OPTIONS");
        if (r.m_iInvite) m.raw(", INVITE");
        if (r.m_iBye) m.raw(", BYE");
        if (r.m_iInfo) m.raw(", INFO");
        if (r.m_iNotify) m.raw(", NOTIFY");
        if (r.m_iUpdate) m.raw(", UPDATE");
        m.raw("\r\n");
    }
    if (status == 420) {
        m.raw("Unsupported: ");
        required_tags(sip, m);
        m.raw("\r\n");
    }
    if (status == 415 && c != nullptr && !c->accept_out.empty()) m.raw("Accept: ").raw(c->accept_out.view()).raw("\r\n");
    if (retry_after_s >= 0) m.fmt("Retry-After: %d\r\n", retry_after_s);
    if (c != nullptr && c->ua.use && c->ua.content[0]) m.raw("Server: ").raw(std::string_view(c->ua.content, strnlen(c->ua.content, sizeof c->ua.content))).raw("\r\n");
    if (c != nullptr && c->call_info_out.use && c->call_info_out.content[0])
        m.raw("Call-Info: ").raw(std::string_view(c->call_info_out.content, strnlen(c->call_info_out.content, sizeof c->call_info_out.content))).raw("\r\n");
    if (c != nullptr) {
        // an answer's description answers the one the request offered
        std::string_view offer;
        if (data_type == 1 && Sip_Body_Kind(sip, offer) != 1) offer = {};
        if (!body_lines(m, *c, data_type, offer)) return false;
    } else {
        m.raw("Content-Length: 0\r\n\r\n");
    }
    return m.ok();
}

static int compose_answer(const osip_message_t* sip, int status, SipChn* c, int data_type, const char* to_tag,
                          int retry_after_s = -1)
{
    SipMsgBuffer buf;
    Composer m(buf.data(), buf.size());
    if (!compose_answer_into(m, sip, status, c, data_type, to_tag, retry_after_s)) return -1;
    return Text_Store(m.c_str(), static_cast<int>(m.size()));
}

// Answers the request of a server transaction. 0 sent, -1 not.
int Sip_Answer(int ctx, int status, SipChn* c, int data_type)
{
    if (!Trans_Live(ctx)) return -1;
    SipTrans& t = Trans_At(ctx);
    if (t.final_seen) return -1;
    osip_message_t* req = t.tr->orig_request;
    if (req == nullptr) return -1;
    const char* tag = c ? c->local_tag.s : nullptr;
    int text = compose_answer(req, status, c, data_type, tag);
    if (text >= 0) return Trans_Answer(ctx, text, status);
    if (status < 200) return -1;   // a provisional answer is not needed; the final one follows
    // A final answer that cannot be composed or kept still ends the request: a bare refusal, or,
    // when not even that can be kept, the transaction is dropped. Nothing waits for an answer
    // that never comes, holding its place in the table.
    text = compose_answer(req, 500, nullptr, 0, tag);
    if (text < 0 || Trans_Answer(ctx, text, 500) != 0) t.dead = 1;
    return -1;
}

bool Sip_Answer_Fits(const osip_message_t* sip, int reserve)
{
    SipMsgBuffer buf;
    Composer m(buf.data(), buf.size() - static_cast<std::size_t>(reserve));
    return compose_answer_into(m, sip, 200, nullptr, 0, "0123456789");
}

// Answers a server transaction that is not the gateway's (no channel, no body); with a
// Retry-After of that many seconds when retry_after_s is 0 or more.
void Sip_Answer_Plain(int ctx, int status, int retry_after_s)
{
    char tag[17];
    Sip_Random_Token(tag, sizeof tag, 10);
    if (!Trans_Live(ctx) || Trans_At(ctx).final_seen || Trans_At(ctx).tr->orig_request == nullptr) return;
    int text = compose_answer(Trans_At(ctx).tr->orig_request, status, nullptr, 0, tag, retry_after_s);
    if (text < 0 || Trans_Answer(ctx, text, status) != 0) Trans_At(ctx).dead = 1;   // dropped, as above
}

// The To tag of an answer without a transaction: drawn from the request (and a secret of this run),
// so that a copy whose kept answer has gone is answered with the same tag.
static void stateless_tag(const osip_message_t* sip, char* out, int size)
{
    static char secret[17];
    if (secret[0] == '\0') Sip_Random_Token(secret, sizeof secret, 16);
    SipCallIdText cid;
    SipTagText branch, from_tag;
    Sip_Call_Id_Of(sip, cid);
    Sip_Branch_Of(sip, branch);
    Sip_Tag_Of(sip->from, from_tag);
    std::uint64_t h = 14695981039346656037ull;   // FNV-1a, each piece closed by a byte no text has
    for (std::string_view piece : {std::string_view(secret), cid.view(), branch.view(), from_tag.view()}) {
        for (char ch : piece) h = (h ^ static_cast<unsigned char>(ch)) * 1099511628211ull;
        h = (h ^ 0xffu) * 1099511628211ull;
    }
    h ^= static_cast<std::uint64_t>(Sip_Cseq_Number(sip));
    Composer t(out, size);
    t.fmt("%010llx", static_cast<unsigned long long>(h & 0xffffffffffull));
}

int Sip_Answer_Stateless(const osip_message_t* sip, int status, char* out, int size)
{
    if (sip == nullptr || out == nullptr || size <= 0) return -1;
    char tag[17];
    stateless_tag(sip, tag, sizeof tag);
    Composer m(out, size);
    if (!compose_answer_into(m, sip, status, nullptr, 0, tag)) return -1;
    return static_cast<int>(m.size());
}
