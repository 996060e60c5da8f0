// Calls through proxies: the route set each end of a dialog keeps, where the requests inside it go
// and what they name, the CSeq that only rises, and our requests of one dialog going one at a time.
#include <gtest/gtest.h>

#include <vector>

#include "sip_peer.h"

namespace {

// Every value of the header lines named name, in order.
std::vector<std::string> headers(const std::string& msg, const std::string& name)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (true) {
        size_t end = msg.find("\r\n", pos);
        if (end == std::string::npos || end == pos) return out;
        std::string line = msg.substr(pos, end - pos);
        if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 && line[name.size()] == ':') {
            size_t v = name.size() + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            out.push_back(line.substr(v));
        }
        pos = end + 2;
    }
}

std::string uri_of(const Peer& p, const std::string& user = "300") { return "sip:" + user + "@127.0.0.1:" + std::to_string(p.port()); }
std::string route_of(const Peer& p, const std::string& params = ";lr") { return "<sip:127.0.0.1:" + std::to_string(p.port()) + params + ">"; }

// A far end reached through a proxy: the proxy relays the dialog-making messages, the phone is
// the remote target (its Contact). A second proxy stands farther along the path.
struct RouteTest : StackTest {
    Peer proxy, far_proxy, phone;

    // What the far end's dialog-making message carries: its Contact (the phone) and Record-Route lines.
    std::string dialog_lines(const std::vector<std::string>& record_routes) const
    {
        std::string extra;
        for (const auto& rr : record_routes) extra += "Record-Route: " + rr + "\r\n";
        return extra;
    }

    // The phone's call to the gateway, relayed by the proxy: the established dialog's To tag.
    std::string call_in(const std::vector<std::string>& record_routes, std::string* ringing = nullptr, std::string* ok = nullptr)
    {
        g_on_report = answer_call;
        std::string inv = peer_request("INVITE", port, proxy.port(), "rt-in@127.0.0.1", 1, "z9hG4bKrtin", "", dialog_lines(record_routes), kPeerSdp);
        inv.replace(inv.find("Contact: <sip:300@127.0.0.1:" + std::to_string(proxy.port()) + ">"),
                    std::string("Contact: <sip:300@127.0.0.1:" + std::to_string(proxy.port()) + ">").size(), "Contact: <" + uri_of(phone) + ">");
        proxy.send(inv, port);
        std::string r180 = proxy.next_starting("SIP/2.0 180");
        std::string r200 = proxy.next_starting("SIP/2.0 200");
        if (ringing) *ringing = r180;
        if (ok) *ok = r200;
        std::string tag = param(header(r200, "To"), "tag");
        proxy.send(peer_request("ACK", port, proxy.port(), "rt-in@127.0.0.1", 1, "z9hG4bKrtack", tag), port);
        pump_until([] { return count_reports(204) == 1; }, 1000);
        g_on_report = nullptr;
        return tag;
    }

    // The gateway's call to the phone through the proxy; the ACK of the 200, wherever it went
    // (the socket that got it in *at).
    std::string call_out(int chn, const std::vector<std::string>& record_routes, std::string* inv_out = nullptr, const Peer** at = nullptr)
    {
        g_on_report = [](const Report& r) { if (r.type == 203) LIBSIP_Send(204, r.chn); };
        EXPECT_EQ(LIBSIP_Send(200, chn), 0);
        std::string inv = proxy.next_starting("INVITE");
        if (inv_out) *inv_out = inv;
        proxy.send(answer_to(inv, "200 OK", "Contact: <" + uri_of(phone) + ">\r\n" + dialog_lines(record_routes), "ph1", kPeerSdp), port);
        std::string ack = first_of({&proxy, &far_proxy, &phone}, "ACK", at);
        g_on_report = nullptr;
        return ack;
    }

    // The first message starting with prefix that any of the sockets gets; which one in *at.
    static std::string first_of(std::initializer_list<const Peer*> socks, const std::string& prefix, const Peer** at, int ms = 1000)
    {
        long long end = now_ms() + ms;
        while (now_ms() < end) {
            LIBSIP_Thread();
            for (const Peer* p : socks) {
                char buf[8192];
                ssize_t n = recv(p->fd(), buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) continue;
                std::string m(buf, static_cast<size_t>(n));
                if (m.rfind(prefix, 0) != 0) continue;
                if (at) *at = p;
                return m;
            }
            sleep_ms(1);
        }
        return {};
    }
};

TEST_F(RouteTest, RequestsInsideTheDialogFollowTheRouteSetOnBothEnds)
{
    struct Case {
        const char* what;
        bool answering;                 // the gateway answered the call (else it placed it)
        int routes;                     // Record-Route values: 0 none, 1 the proxy, 2 the proxy and the far proxy
        const char* params;             // the proxy's URI parameters in its Record-Route
        const char* want_at;            // where the requests go: "proxy" or "phone"
        bool want_strict;               // the request line names the proxy, the target goes last in Route
    };
    const Case cases[] = {
        {"answered, one proxy recording", true, 1, ";lr;ftag=a1", "proxy", false},
        {"answered, two proxies recording", true, 2, ";lr", "proxy", false},
        {"placed, one proxy recording", false, 1, ";lr;ftag=a1", "proxy", false},
        {"placed, two proxies recording", false, 2, ";lr", "proxy", false},
        {"answered, a strict router", true, 1, "", "proxy", true},
        {"placed, a strict router", false, 2, "", "proxy", true},
        {"answered, no route recorded", true, 0, "", "proxy", false},
        {"placed, no route recorded", false, 0, "", "proxy", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_reports.clear();
        port = start_stack(peer.port());
        ASSERT_GT(port, 0);
        // The path seen from the gateway: the proxy first, then the far proxy.
        std::vector<std::string> path;
        if (c.routes >= 1) path.push_back(route_of(proxy, c.params));
        if (c.routes >= 2) path.push_back(route_of(far_proxy));
        int chn = -1;
        if (c.answering) {
            // Each proxy puts its Record-Route on top: the one nearest the gateway comes first.
            std::string ringing, ok;
            call_in(path, &ringing, &ok);
            ASSERT_FALSE(ok.empty());
            EXPECT_EQ(headers(ringing, "Record-Route"), path) << ringing;
            EXPECT_EQ(headers(ok, "Record-Route"), path) << ok;
            chn = g_reports.front().chn;
        } else {
            chn = call_chn_to(proxy.addr());
            // The 200 lists the proxies from the phone's end: the one nearest the gateway last.
            std::vector<std::string> rr(path.rbegin(), path.rend());
            const Peer* at = nullptr;
            std::string inv;
            std::string ack = call_out(chn, rr, &inv, &at);
            ASSERT_FALSE(ack.empty());
            EXPECT_EQ(headers(inv, "Route"), std::vector<std::string>{}) << "the INVITE names the switch in its request line";
            EXPECT_EQ(at, &proxy) << ack;
            EXPECT_EQ(header(ack, "CSeq"), "1 ACK");
        }
        // Requests of the gateway's inside the call, the ACK of a placed call checked as well.
        LIBSIP_SetDataType(chn, 4);
        LIBSIP_SetInfo(chn, "*");
        ASSERT_EQ(LIBSIP_Send(206, chn), 0);
        const Peer* at = nullptr;
        std::string info = first_of({&proxy, &far_proxy, &phone}, "INFO", &at);
        ASSERT_FALSE(info.empty());
        EXPECT_EQ(at, std::string(c.want_at) == "proxy" ? &proxy : &phone);
        std::vector<std::string> want_route = path;
        std::string want_uri = uri_of(phone);
        if (c.want_strict) {
            want_uri = path[0].substr(1, path[0].size() - 2);
            want_route.erase(want_route.begin());
            want_route.push_back("<" + uri_of(phone) + ">");
        } else if (c.routes == 0) {
            want_route = {route_of(proxy)};   // the proxy the dialog came through, loaded beforehand
        }
        EXPECT_EQ(start_line(info), "INFO " + want_uri + " SIP/2.0");
        EXPECT_EQ(headers(info, "Route"), want_route) << info;
        at->send(answer_to(info, "200 OK"), port);
        ASSERT_TRUE(pump_until([] { return count_reports(229) == 1; }, 1000));
        ASSERT_EQ(LIBSIP_Send(208, chn), 0);
        std::string bye = first_of({&proxy, &far_proxy, &phone}, "BYE", &at);
        EXPECT_EQ(at, std::string(c.want_at) == "proxy" ? &proxy : &phone);
        EXPECT_EQ(start_line(bye), "BYE " + want_uri + " SIP/2.0");
        EXPECT_EQ(headers(bye, "Route"), want_route) << bye;
        LIBSIP_ResetChn(chn);
        pump_for(5);
        for (const Peer* p : {&proxy, &far_proxy, &phone}) p->drain();
    }
}

TEST_F(RouteTest, WithoutAProxyBetweenTheRequestsGoStraightToTheTarget)
{
    // The far end is its own next hop: its Contact is where its messages come from.
    int chn = call_chn_to(phone.addr());
    g_on_report = [](const Report& r) { if (r.type == 203) LIBSIP_Send(204, r.chn); };
    ASSERT_EQ(LIBSIP_Send(200, chn), 0);
    std::string inv = phone.next_starting("INVITE");
    phone.send(answer_to(inv, "200 OK", "Contact: <" + uri_of(phone) + ">\r\n", "ph1", kPeerSdp), port);
    std::string ack = phone.next_starting("ACK");
    ASSERT_FALSE(ack.empty());
    EXPECT_EQ(start_line(ack), "ACK " + uri_of(phone) + " SIP/2.0");
    EXPECT_EQ(headers(ack, "Route"), std::vector<std::string>{}) << ack;
}

TEST_F(RouteTest, CancelGoesTheInvitesWay)
{
    int chn = call_chn_to(proxy.addr());
    ASSERT_EQ(LIBSIP_Send(200, chn), 0);
    std::string inv = proxy.next_starting("INVITE");
    proxy.send(answer_to(inv, "180 Ringing", "Contact: <" + uri_of(phone) + ">\r\nRecord-Route: " + route_of(far_proxy) + "\r\n", "ph1"), port);
    ASSERT_TRUE(pump_until([] { return count_reports(202) == 1; }, 1000));
    ASSERT_EQ(LIBSIP_Send(209, chn), 0);
    std::string cancel = proxy.next_starting("CANCEL");
    ASSERT_FALSE(cancel.empty()) << "the CANCEL goes where the INVITE went, whatever the early dialog's route";
    EXPECT_EQ(start_line(cancel), "CANCEL " + start_line(inv).substr(7));
    EXPECT_EQ(header(cancel, "Via"), header(inv, "Via"));
    EXPECT_EQ(header(cancel, "CSeq"), "1 CANCEL");
}

// A call the gateway placed and ended: the 200 that comes again (its ACK was lost on the way)
// gets the same ACK again, never a request with a CSeq below the ones the dialog has used.
TEST_F(RouteTest, RepeatedOkOfAnEndedCallGetsItsAckAgainAndNothingElse)
{
    int chn = call_chn_to(proxy.addr());
    std::string inv;
    const Peer* at = nullptr;
    std::vector<std::string> rr = {route_of(proxy, ";lr;ftag=x")};
    std::string ack = call_out(chn, rr, &inv, &at);
    ASSERT_FALSE(ack.empty());
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(LIBSIP_Send(206, chn), 0);
        std::string info = proxy.next_starting("INFO");
        EXPECT_EQ(header(info, "CSeq"), std::to_string(2 + i) + " INFO");
        proxy.send(answer_to(info, "200 OK"), port);
        ASSERT_TRUE(pump_until([&] { return count_reports(229) == i + 1; }, 1000));
    }
    ASSERT_EQ(LIBSIP_Send(208, chn), 0);
    std::string bye = proxy.next_starting("BYE");
    EXPECT_EQ(header(bye, "CSeq"), "5 BYE");
    proxy.send(answer_to(bye, "200 OK"), port);
    LIBSIP_ResetChn(chn);   // the gateway frees the handle at once
    pump_for(5);
    proxy.drain();   // copies of the BYE sent before its answer reached the stack

    const std::string ok = answer_to(inv, "200 OK", "Contact: <" + uri_of(phone) + ">\r\nRecord-Route: " + rr[0] + "\r\n", "ph1", kPeerSdp);
    for (int again = 0; again < 2; ++again) {
        proxy.send(ok, port);
        std::vector<std::string> got = proxy.first(2, 300);
        ASSERT_EQ(got.size(), 1u) << (got.size() > 1 ? got[1] : "");
        EXPECT_EQ(got[0], ack);
    }
    for (const Peer* p : {&far_proxy, &phone}) EXPECT_TRUE(p->next(50).empty());

    // a 2xx of a call that never was ours is ended the way it came, with CSeq above the INVITE's
    std::string stray = answer_to(inv, "200 OK", "Contact: <" + uri_of(phone) + ">\r\nRecord-Route: " + route_of(far_proxy) + "\r\n", "other-fork", kPeerSdp);
    proxy.send(stray, port);
    std::string stray_ack = first_of({&proxy, &far_proxy, &phone}, "ACK", &at);
    EXPECT_EQ(at, &far_proxy);
    EXPECT_EQ(headers(stray_ack, "Route"), std::vector<std::string>{route_of(far_proxy)});
    std::string stray_bye = first_of({&proxy, &far_proxy, &phone}, "BYE", &at);
    EXPECT_EQ(header(stray_bye, "CSeq"), "2 BYE");
    EXPECT_EQ(param(header(stray_bye, "To"), "tag"), "other-fork");
    at->send(answer_to(stray_bye, "200 OK"), port);
    // its copy gets that ACK again, and no second BYE
    proxy.send(stray, port);
    far_proxy.drain();
    std::vector<std::string> got = far_proxy.first(2, 300);
    ASSERT_EQ(got.size(), 1u) << (got.size() > 1 ? got[1] : "");
    EXPECT_EQ(got[0], stray_ack);
}

// The gateway hands over several requests of one call in a row (the floor messages): they go one
// at a time, each after the final answer to the one before, whatever that answer is.
TEST_F(RouteTest, RequestsOfOneDialogGoOneAtATimeInTheOrderHandedOver)
{
    int chn = call_chn_to(proxy.addr());
    ASSERT_FALSE(call_out(chn, {route_of(proxy)}).empty());
    const char* texts[] = {"*1", "@1-201-request", "#", "@2-201-release"};
    for (const char* t : texts) {
        LIBSIP_SetDataType(chn, 4);
        LIBSIP_SetInfo(chn, t);
        ASSERT_EQ(LIBSIP_Send(206, chn), 0);
    }
    struct Step { const char* answer; const char* extra; };   // whatever the answer, the next goes
    const Step answers[] = {
        {"488 Not Acceptable Here", ""},
        {"200 OK", ""},
        {"500 Server Internal Error", ""},
        {"200 OK", ""},
    };
    for (size_t i = 0; i < std::size(texts); ++i) {
        std::string info = proxy.next_starting("INFO");
        ASSERT_FALSE(info.empty()) << i;
        EXPECT_EQ(header(info, "CSeq"), std::to_string(2 + i) + " INFO");
        EXPECT_EQ(info.substr(info.find("\r\n\r\n") + 4), texts[i]);
        // nothing more goes before this one is answered, though its repeats do
        pump_for(60);
        std::string other = proxy.next(50);
        EXPECT_TRUE(other.empty() || other == info) << other;
        proxy.send(answer_to(info, answers[i].answer, answers[i].extra), port);
        proxy.drain();   // the repeats that went before the answer
    }
    ASSERT_TRUE(pump_until([] { return count_reports(229) == 2; }, 1000));
    ASSERT_EQ(LIBSIP_Send(206, chn), 0);
    std::string plain = proxy.next_starting("INFO");
    EXPECT_EQ(header(plain, "CSeq"), "6 INFO");

    // two more wait behind it; the hang-up goes at once, and what waited never goes
    ASSERT_EQ(LIBSIP_Send(206, chn), 0);
    ASSERT_EQ(LIBSIP_Send(206, chn), 0);
    ASSERT_EQ(LIBSIP_Send(208, chn), 0);
    std::string bye = proxy.next_starting("BYE");
    EXPECT_EQ(header(bye, "CSeq"), "9 BYE");
    proxy.send(answer_to(plain, "200 OK"), port);
    proxy.send(answer_to(bye, "200 OK"), port);
    proxy.drain();
    EXPECT_TRUE(proxy.next_starting("INFO", 200).empty());
}

// An unanswered request in flight holds the others back only until the stack gives it up.
TEST_F(RouteTest, TheNextGoesOnceTheOneInFlightTimesOut)
{
    int chn = call_chn_to(proxy.addr());
    ASSERT_FALSE(call_out(chn, {route_of(proxy)}).empty());
    ASSERT_EQ(LIBSIP_Send(206, chn), 0);
    ASSERT_EQ(LIBSIP_Send(206, chn), 0);
    std::string first = proxy.next_starting("INFO");
    EXPECT_EQ(header(first, "CSeq"), "2 INFO");
    std::string second = proxy.next_starting("INFO", 64 * 20 + 1000);
    while (second == first) second = proxy.next_starting("INFO", 64 * 20 + 1000);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(header(second, "CSeq"), "3 INFO");
    EXPECT_EQ(count_reports(300), 1) << "the time-out of the first was reported before the second went";
}

// Requests inside a dialog are taken from its next hop only: the proxy it came through, or its
// remote target when no route was recorded. Anyone else (the remote target too, once a route is
// recorded) gets 403, and the call goes on.
TEST_F(RouteTest, RequestsAreTakenOnlyFromTheDialogsNextHop)
{
    struct Case { const char* what; int routes; bool phone_taken; };
    const Case cases[] = {
        {"a route recorded", 1, false},
        {"no route recorded", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_reports.clear();
        port = start_stack(peer.port());
        ASSERT_GT(port, 0);
        std::vector<std::string> path;
        if (c.routes) path.push_back(route_of(proxy));
        const std::string tag = call_in(path);
        ASSERT_EQ(count_reports(204), 1);
        int cseq = 2;
        auto from = [&](const Peer& p, const std::string& method) {
            const std::string req = peer_request(method, port, p.port(), "rt-in@127.0.0.1", cseq, "z9hG4bKhop" + std::to_string(cseq), tag);
            p.send(req, port);
            ++cseq;
            return start_line(p.next_answer_to(req));
        };
        EXPECT_EQ(from(far_proxy, "BYE"), "SIP/2.0 403 Forbidden");
        EXPECT_EQ(from(phone, "INFO"), c.phone_taken ? "SIP/2.0 200 OK" : "SIP/2.0 403 Forbidden");
        EXPECT_EQ(count_reports(208), 0);
        g_on_report = [](const Report& r) { if (r.type == 208) LIBSIP_Send(224, r.chn); };
        EXPECT_EQ(from(proxy, "BYE"), "SIP/2.0 200 OK");
        EXPECT_EQ(count_reports(208), 1);
        g_on_report = nullptr;
        LIBSIP_ResetChn(g_reports.front().chn);
    }
}

}  // namespace
