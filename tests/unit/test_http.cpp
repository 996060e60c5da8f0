// The HTTP broadcast server's pieces: reply text, header read and parse, upload and play-count
// readers over a socket pair, the refusals of the running server, and the logger it shares with
// the main loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gate_test_board.h"
#include "http_interface.h"
#include "multi_log.h"
#include "text.h"
#include "wl_net.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Builds the exact reply the server sends: a fixed status line, the Date from g_http_build_date,
// Content-Length as the body's strlen, and the body followed by CRLF. "{\"success\":true}" is 16
// characters, hence "Content-Length: 16".
std::string Reply(const char* body)
{
    return std::string("HTTP/1.1 200 OK\r\nDate: ") + g_http_build_date +
           "\r\nServer: Cassini/3.5.0.0\r\nContent-Type: application/x-json;charset=UTF-8\r\nContent-Length: " +
           std::to_string(std::strlen(body)) + "\r\nConnection:keep-alive\r\n\r\n" + body + "\r\n";
}
const std::string kTrue = Reply("{\"success\":true}");
const std::string kFalse = Reply("{\"success\":false}");

// A connected pair: the server's end (non-blocking, as the server makes it) and the client's.
struct Pair {
    // Each end is -1 once closed, so the destructor closes only ends still open.
    int server = -1, client = -1;
    Pair()
    {
        int fds[2];
        // Without a pair no case can run, so the process stops.
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
        server = fds[0];
        client = fds[1];
        // The server end is made non-blocking as the server makes its sockets, so the readers'
        // handling of empty reads is exercised.
        wlnet_set_nonblock(server);
    }
    ~Pair()
    {
        if (server >= 0) close(server);
        if (client >= 0) close(client);
    }
    // A short write fails the test; the ASSERT returns only from Send.
    void Send(const std::string& s) { ASSERT_EQ(write(client, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    void CloseClient()
    {
        // Closing the client gives the server end end-of-file. Setting -1 keeps the destructor
        // from closing the descriptor a second time.
        close(client);
        client = -1;
    }
};

// get_server_request hands back a new[] buffer or null. Null becomes the text "(null)" so cases
// compare plain strings, and delete[] of null does nothing.
std::string Header(int sock)
{
    char* text = get_server_request(sock);
    std::string s = text ? text : "(null)";
    delete[] text;
    return s;
}

// Fixture for the HTTP pieces. Uploads are stored as tmp.wav or tmp.mp3 in the working directory,
// so it is set to the test root and leftovers are removed. The limits are saved, and the
// conversion flag and the request are cleared.
class Http : public GateTest {
protected:
    void SetUp() override
    {
        GateTest::SetUp();
        ASSERT_EQ(chdir(root.c_str()), 0);
        std::remove("tmp.wav");
        std::remove("tmp.mp3");
        saved = g_sHttpLimits;
        g_flg_deal = 0;
        req = {};
    }
    void TearDown() override
    {
        // The limits and the conversion flag are restored. The broadcast status is reset under its
        // mutex, the lock the server code and the state test use.
        g_sHttpLimits = saved;
        g_flg_deal = 0;
        std::lock_guard<std::mutex> lock(g_sBroadInfo.m_mtxLock);
        g_sBroadInfo.broad_status = 0;
    }
    HTTP_LIMITS_T saved;
};

TEST_F(Http, ReplyTextIsExact)
{
    char buf[2048];
    int n = set_respone_headers(buf, sizeof buf, &req, "{\"success\":true}");
    EXPECT_EQ(std::string(buf, n), kTrue);
    n = set_respone_headers(buf, sizeof buf, &req, "{\"success\":false}");
    EXPECT_EQ(std::string(buf, n), kFalse);
    EXPECT_THAT(kTrue, HasSubstr("Content-Length: 16\r\n"));
    // A buffer of 100 cannot hold the reply, and the result is -1 rather than a cut reply.
    EXPECT_EQ(set_respone_headers(buf, 100, &req, "{\"success\":true}"), -1);  // never cut short
}

TEST_F(Http, HeaderParse)
{
    // Fields per row: return code, request kind (1 upload, 2 instant broadcast, 3 stop, 4 channel
    // update, -1 unknown), channel, content type, boundary and length.
    struct Case {
        const char* text;
        int rc, kind, channel;
        const char *type, *boundary;
        long length;
    } cases[] = {
        {"GET /upload/upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=----abc\r\n"
         "Content-Length: 1234\r\n\r\n",
         0, 1, 0, "multipart/form-data;", "----abc", 1234},
        {"POST /broadcast/InstantBroadcast HTTP/1.1\r\n\r\n", 0, 2, 0, "", "", 0},
        {"GET /x/broadcast/StopBroadcast?y HTTP/1.1\r\n\r\n", 0, 3, 0, "", "", 0},
        {"GET /broadcast/updateChannel?channel=7 HTTP/1.1\r\n\r\n", 0, 4, 7, "", "", 0},
        {"GET /broadcast/updateChannel HTTP/1.1\r\n\r\n", 0, 4, 0, "", "", 0},  // no "channel=": 0
        {"GET /broadcast/updateChannel?channel=99999999999999 HTTP/1.1\r\n\r\n", 0, 4, 2147483647, "", "", 0},
        {"GET /index.html HTTP/1.1\r\n\r\n", -1, -1, 0, "", "", 0},
        // Order of the search: an upload path wins over a later kind.
        {"GET /broadcast/StopBroadcast/upload/upload HTTP/1.1\r\n\r\n", 0, 1, 0, "", "", 0},
        // A boundary ends at the line's end, also a bare LF.
        {"GET /upload/upload\nContent-Type: a; boundary=xyz\n\n\n\n", 0, 1, 0, "a;", "xyz", 0},
        {"GET /upload/upload\r\nContent-Length: -5\r\n\r\n", 0, 1, 0, "", "", -5},
    };
    for (const Case& c : cases) {
        request_header_def r{};
        EXPECT_EQ(get_req_header(c.text, &r), c.rc) << c.text;
        EXPECT_EQ(r.status_type, c.kind) << c.text;
        EXPECT_EQ(r.channel_num, c.channel) << c.text;
        EXPECT_STREQ(r.content_type, c.type) << c.text;
        EXPECT_STREQ(r.boundary, c.boundary) << c.text;
        EXPECT_EQ(r.content_length, c.length) << c.text;
    }
    // Over-long values are cut to their fields.
    std::string text = "GET /upload/upload\r\nContent-Type: " + std::string(300, 't') + "; boundary=" +
                       std::string(400, 'b') + "\r\n\r\n";
    request_header_def r{};
    EXPECT_EQ(get_req_header(text.c_str(), &r), 0);
    EXPECT_EQ(std::strlen(r.content_type), 127u);
    EXPECT_EQ(std::strlen(r.boundary), 255u);
}

TEST_F(Http, HeaderReadEndsAtFourBreaksAndLeavesTheBody)
{
    struct Case {
        std::string sent, want;
    } cases[] = {
        {"GET /a HTTP/1.1\r\nHost: h\r\n\r\nBODY", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"GET /a HTTP/1.1\n\n\n\nBODY", "GET /a HTTP/1.1\n\n\n\n"},
        {"\r\n\r\nBODY", "\r\n\r\n"},  // nothing before the breaks: looked at from the start only
    };
    // Reading stops right after the blank line, so the next read on the non-blocking end returns
    // exactly the 4 body bytes still waiting.
    for (const Case& c : cases) {
        Pair p;
        p.Send(c.sent);
        EXPECT_EQ(Header(p.server), c.want);
        char rest[16] = {};
        EXPECT_EQ(read(p.server, rest, sizeof rest), 4);
        EXPECT_STREQ(rest, "BODY");
    }
}

TEST_F(Http, HeaderReadRefusals)
{
    // A bound of 300 for the header; the trickling client below needs far longer.
    g_sHttpLimits.m_iHeaderMs = 300;
    {  // the peer closes before the header is complete
        Pair p;
        p.Send("GET /broadcast/StopBroadcast HTTP/1.1\r\n");
        p.CloseClient();
        EXPECT_EQ(Header(p.server), "(null)");
    }
    {  // longer than the buffer: refused after 8191 bytes, nothing written beyond it
        Pair p;
        p.Send("GET /broadcast/StopBroadcast HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n");
        EXPECT_EQ(Header(p.server), "(null)");
    }
    {  // exactly 8191 bytes still fit
        Pair p;
        std::string h = "GET /broadcast/StopBroadcast HTTP/1.1\r\nX: ";
        // The prefix, the filler and the closing four bytes add up to exactly 8191 bytes.
        h += std::string(8191 - h.size() - 4, 'a') + "\r\n\r\n";
        p.Send(h);
        EXPECT_EQ(Header(p.server), h);
    }
    {  // a client that trickles its header gets no more than the header bound
        Pair p;
        int fd = p.client;
        // 41 bytes at 30 ms each take about 1.2 s, well past the 300 bound. The thread stops as
        // soon as a write fails.
        std::thread slow([fd] {
            for (char ch : std::string("GET /broadcast/StopBroadcast HTTP/1.1\r\n\r\n")) {
                if (write(fd, &ch, 1) != 1) return;
                usleep(30000);
            }
        });
        EXPECT_EQ(Header(p.server), "(null)");
        slow.join();
    }
}

// Builds a one-part form body: delimiter line, disposition with the file name, content type, blank
// line, the data, CRLF and the closing delimiter "--boundary--".
std::string Multipart(const std::string& boundary, const std::string& filename, const std::string& data)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
}

// Runs the upload reader on body as the request's whole body; its result.
int Upload(const std::string& body, const std::string& boundary, Pair& p, bool close_after = true)
{
    // The request is filled as the header parser would have left it: boundary, body length and the
    // server end of the pair.
    req = {};
    copy_text(req.boundary, boundary);
    req.content_length = static_cast<long>(body.size());
    req.sock_fd = p.server;
    int fd = p.client;
    // The body is written from another thread while the reader drains it on this one, so bodies
    // larger than the pair's buffer cannot block the writer.
    std::thread writer([&body, fd] {
        // In pieces, as a network delivers it.
        for (std::size_t at = 0; at < body.size(); at += 1000) {
            std::size_t n = std::min<std::size_t>(1000, body.size() - at);
            if (write(fd, body.data() + at, n) != static_cast<ssize_t>(n)) return;
        }
    });
    int rc = parser_request_download(&req);
    writer.join();
    if (close_after) p.CloseClient();
    return rc;
}

// Patterned binary data that includes NUL, CR and LF bytes. For example, i=1 gives 7, and i=256
// gives (1792+1)&0xFF = 1.
std::string Bytes(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return s;
}

TEST_F(Http, UploadKeepsExactlyTheFileBytes)
{
    const std::string b = "------------------------d74496d66958873e";
    struct Case {
        std::string filename, data, file;
        int flag;
    } cases[] = {
        {"a.wav", Bytes(100), "tmp.wav", 1},    // fits the first read: no delimiter behind it
        {"b.mp3", Bytes(20000), "tmp.mp3", 2},  // many reads
        {"c.WAV", Bytes(4000), "tmp.wav", 1},   // the delimiter straddles two reads
        {"d.MP3", "\r\n\r\n--" + b + "\r\nfilename=\"x.txt\"\r\n", "tmp.mp3", 2},  // look-alikes inside
        {"e.wav", "", "tmp.wav", 1},
    };
    for (const Case& c : cases) {
        Pair p;
        g_flg_deal = 0;
        std::string body = Multipart(b, c.filename, c.data);
        EXPECT_EQ(Upload(body, b, p), 0) << c.filename;
        EXPECT_EQ(g_flg_deal.load(), c.flag) << c.filename;
        EXPECT_STREQ(req.file_name, c.file.c_str());
        // After a stored upload, content_length holds the file's own size, not the body's.
        EXPECT_EQ(req.content_length, static_cast<long>(c.data.size())) << c.filename;
        EXPECT_EQ(read_file(root + "/" + c.file), c.data) << c.filename;
        std::remove(c.file.c_str());
    }
}

TEST_F(Http, UploadNotStored)
{
    const std::string b = "xyz";
    struct Case {
        std::string body;
    } cases[] = {
        {Multipart(b, "a.txt", "data.wav")},                 // another extension; ".wav" only in the data
        {Multipart(b, "a.Wav", "x")},                        // neither case of the four
        {"--xyz\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nabc.wav\r\n--xyz--\r\n"},  // no file name
    };
    for (const Case& c : cases) {
        Pair p;
        EXPECT_EQ(Upload(c.body, b, p), -1) << c.body;
        EXPECT_EQ(g_flg_deal.load(), 0);
        EXPECT_FALSE(std::filesystem::exists(root + "/tmp.wav"));
        EXPECT_FALSE(std::filesystem::exists(root + "/tmp.mp3"));
    }
    // No bytes at all: the reader gives up at the 200 body bound.
    Pair p;  // nothing comes at all
    req = {};
    req.sock_fd = p.server;
    req.content_length = 100;
    g_sHttpLimits.m_iBodyMs = 200;
    EXPECT_EQ(parser_request_download(&req), -1);
}

TEST_F(Http, UploadBodyIsBounded)
{
    // A client that stops in the middle: the reader gives up at the body bound instead of
    // waiting for the rest, and keeps nothing of a file that did not come whole.
    g_sHttpLimits.m_iBodyMs = 300;
    const std::string b = "xyz";
    std::string body = Multipart(b, "a.wav", Bytes(10000));
    Pair p;
    req = {};
    copy_text(req.boundary, b);
    req.content_length = static_cast<long>(body.size());
    req.sock_fd = p.server;
    // Half the body arrives, then 40 single bytes 20 ms apart. The body is never complete.
    p.Send(body.substr(0, 5000));
    int fd = p.client;
    std::thread slow([fd] {
        for (int i = 0; i < 40; ++i) {
            if (write(fd, "z", 1) != 1) return;
            usleep(20000);
        }
    });
    EXPECT_EQ(parser_request_download(&req), -1);
    slow.join();
    // The half-written file is not kept, and no conversion is flagged.
    EXPECT_FALSE(std::filesystem::exists(root + "/tmp.wav"));
    EXPECT_EQ(g_flg_deal.load(), 0);
}

TEST_F(Http, UploadCutShortIsNotKept)
{
    // Each row: how much of the body comes before the client closes.
    const std::string b = "xyz";
    const std::string body = Multipart(b, "a.mp3", Bytes(9000));
    // body.size()-9000 is the framing around the data. The cuts leave 100 or 5000 data bytes, or
    // drop the last 12 bytes: the 11-byte closing "\r\n--xyz--\r\n" and one data byte.
    for (std::size_t sent : {body.size() - 9000 + 100, body.size() - 9000 + 5000, body.size() - 12}) {
        Pair p;
        g_flg_deal = 0;
        req = {};
        copy_text(req.boundary, b);
        req.content_length = static_cast<long>(body.size());
        req.sock_fd = p.server;
        p.Send(body.substr(0, sent));
        p.CloseClient();
        EXPECT_EQ(parser_request_download(&req), -1) << sent;
        EXPECT_FALSE(std::filesystem::exists(root + "/tmp.mp3")) << sent;
        EXPECT_EQ(g_flg_deal.load(), 0) << sent;
    }
}

TEST_F(Http, PlayCount)
{
    struct Case {
        const char* body;
        int count;
    } cases[] = {
        {"times=3", 3}, {"{\"times\":4}", 4}, {"\"times\"=5", 5}, {"a=1&times:6", 6},
        {"times=2&times:9", 2}, {"count=3", -1},
    };
    for (const Case& c : cases) {
        Pair p;
        p.Send(c.body);
        req = {};
        req.sock_fd = p.server;
        EXPECT_EQ(parser_request_play(&req), c.count) << c.body;
    }
    // A peer that closes without sending gives -1.
    Pair p;
    p.CloseClient();
    req = {};
    req.sock_fd = p.server;
    EXPECT_EQ(parser_request_play(&req), -1);
}

// Binding port 0 on loopback makes the system choose a free port. The socket is closed and the
// port number returned.
int FreePort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// One request to the server on port; everything it answered.
std::string Ask(int port, const std::string& request)
{
    int s = wlnet_tcp_connect("127.0.0.1", port, 2000);
    if (s < 0) return "(no connection)";
    if (!request.empty() && write(s, request.data(), request.size()) < 0) return "(not sent)";
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(s, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    close(s);
    return got;
}

// Every descriptor is valid, 0 included: failures are -1, never 0.
TEST(WlNet, FailuresAreMinusOne)
{
    int port = FreePort();
    EXPECT_EQ(wlnet_tcp_connect("127.0.0.1", port, 500), -1);  // nobody listens
    EXPECT_EQ(wlnet_tcp_connect("not an address", port, 500), -1);
    // TCP ports 0 and 65536 are both refused.
    EXPECT_EQ(wlnet_tcp_create(nullptr, 0), -1);
    EXPECT_EQ(wlnet_tcp_create(nullptr, 65536), -1);
    EXPECT_EQ(wlnet_udp_create(nullptr, 0), -1);
    int udp = wlnet_udp_create("127.0.0.1", port);
    ASSERT_GE(udp, 0);
    // A second UDP socket on a bound port fails.
    EXPECT_EQ(wlnet_udp_create("127.0.0.1", port), -1);  // the port is taken
    EXPECT_EQ(wlnet_close(udp), 0);
    EXPECT_EQ(wlnet_close(-1), -1);
    int listener = wlnet_tcp_create("127.0.0.1", port);
    ASSERT_GE(listener, 0);
    int client = wlnet_tcp_connect("127.0.0.1", port, 2000);
    ASSERT_GE(client, 0);
    char peer[16];
    // wlnet_get_port reports the peer's port, which here is the listener's.
    EXPECT_EQ(wlnet_get_port(client), port);
    EXPECT_STREQ(wlnet_get_ip(client, peer), "127.0.0.1");
    EXPECT_STREQ(wlnet_get_ip(-1, peer), "0.0.0.0");
    EXPECT_STREQ(wlnet_get_ip_by_socket(-1, peer), "127.0.0.1");
    int served = wlnet_tcp_accept(listener, peer, &port);
    EXPECT_GE(served, 0);
    EXPECT_STREQ(peer, "127.0.0.1");
    for (int fd : {served, client, listener}) EXPECT_EQ(wlnet_close(fd), 0);
}

// Fixture that runs the real server on its own thread. SetUp waits until fd_server is set, meaning
// the server listens. TearDown stops it and checks that it returned 0, cleared fd_server and
// accepts no more connections.
class HttpServer : public Http {
protected:
    void SetUp() override
    {
        Http::SetUp();
        port = FreePort();
        // result is written by the server thread and read only after the join.
        server = std::thread([this] { result = http_interface_server(port); });
        while (fd_server < 0) usleep(1000);
    }
    void TearDown() override
    {
        http_interface_server_stop();
        server.join();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(fd_server.load(), -1);
        EXPECT_EQ(Ask(port, ""), "(no connection)");
        Http::TearDown();
    }
    int port = 0, result = -1;
    std::thread server;
};

TEST_F(HttpServer, EveryRequestIsRefusedWhileAConversionRuns)
{
    // A conversion in progress: each of the three requests is answered false and logged once, and
    // the stop does nothing.
    g_flg_deal = 2;
    for (const char* path : {"/broadcast/StopBroadcast", "/broadcast/InstantBroadcast", "/upload/upload"})
        EXPECT_EQ(Ask(port, std::string("GET ") + path + " HTTP/1.1\r\n\r\n"), kFalse) << path;
    EXPECT_EQ(count_of(Flow(), "broad cannot use while deal file......"), 3u);
    EXPECT_EQ(Broad_GetStatus(), 0);
    g_flg_deal = 0;
    // With the flag cleared, the same stop succeeds.
    EXPECT_EQ(Ask(port, "GET /broadcast/StopBroadcast HTTP/1.1\r\n\r\n"), kTrue);
}

TEST_F(HttpServer, AnUploadAboveTheLimitIsRefusedBeforeAnythingIsRemoved)
{
    g_sHttpLimits.m_lMaxUpload = 1000;
    write_file(root + "/1.wav", "old");
    // 1001 bytes over a 1000 limit is refused from the header alone, and the old 1.wav is still
    // there afterwards.
    EXPECT_EQ(Ask(port, "POST /upload/upload HTTP/1.1\r\nContent-Length: 1001\r\n\r\n"), kFalse);
    EXPECT_THAT(Flow(), HasSubstr("broad upload too large:1001, limit:1000......"));
    EXPECT_EQ(read_file(root + "/1.wav"), "old");
    std::remove("1.wav");
}

TEST_F(HttpServer, BroadcastStateMoves)
{
    struct Step {
        const char* request;
        int status, count;
        const char* logged;  // a new flow-log line, or null
    } steps[] = {
        {"GET /broadcast/StopBroadcast HTTP/1.1\r\n\r\n", 0, 0, "broad has stopped......"},
        {"POST /broadcast/InstantBroadcast HTTP/1.1\r\n\r\ntimes=3", 1, 3, nullptr},
        {"POST /broadcast/InstantBroadcast HTTP/1.1\r\n\r\ntimes=5", 1, 3, "broad started, please stop......"},
        {"GET /broadcast/StopBroadcast HTTP/1.1\r\n\r\n", 3, 3, nullptr},
    };
    for (const Step& s : steps) {
        // Only the flow-log text added by this request is checked.
        std::size_t before = Flow().size();
        EXPECT_EQ(Ask(port, s.request), kTrue) << s.request;
        std::lock_guard<std::mutex> lock(g_sBroadInfo.m_mtxLock);
        EXPECT_EQ(g_sBroadInfo.broad_status, s.status) << s.request;
        EXPECT_EQ(g_sBroadInfo.broad_count, s.count) << s.request;
        std::string added = Flow().substr(before);
        if (s.logged) EXPECT_THAT(added, HasSubstr(s.logged)) << s.request;
        else EXPECT_THAT(added, Not(HasSubstr("ERROR"))) << s.request;
    }
    // After these steps an upload is refused, with the log saying playing.
    EXPECT_EQ(Ask(port, "POST /upload/upload HTTP/1.1\r\nContent-Length: 10\r\n\r\n"), kFalse);
    EXPECT_THAT(Flow(), HasSubstr("broad cannot upload while playing......"));
}

// The logger is shared by the loop and the HTTP threads: every entry arrives whole and counted,
// rotation included.
TEST_F(Http, LoggerSharedByThreads)
{
    // The logger is reset and set up for one flow file. The 300 in the setup is the limit that the
    // file counts below work from.
    fresh_logger();
    LOG_INIT_T r{E_LOG_FILE_FLOW, static_cast<LOG_LEVEL_E>(0), 0, 300, 10, "/tmp/log/threads.log",
                 "/root/log/threads.log"};
    std::filesystem::remove(root + "/tmp/log/threads.log");
    // Old backups starting with "threads.log" are removed so that the files counted below all come
    // from this run.
    for (auto& e : std::filesystem::directory_iterator(root + "/root/log"))
        if (e.path().filename().string().rfind("threads.log", 0) == 0) std::filesystem::remove(e.path());
    ASSERT_EQ(MultiLog_Init(&r, 1), 0);
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([t] {
            // 4 threads write 500 entries each, 2000 in all.
            for (int i = 0; i < kEach; ++i) MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_FLOW, 1, "thread %d entry %d", t, i);
        });
    for (auto& th : ts) th.join();

    std::string all = read_file(root + "/tmp/log/threads.log");
    int files = 1;
    for (auto& e : std::filesystem::directory_iterator(root + "/root/log")) {
        if (e.path().filename().string().rfind("threads.log_", 0) != 0) continue;
        std::string bak = read_file(e.path());
        EXPECT_LE(count_of(bak, "\r\n\n"), 302u);  // a full file holds the limit and one more
        all += bak;
        ++files;
    }
    // With 301 entries a file, 2000 entries give 1 + 1999/301 = 1 + 6 = 7 files: the current one
    // plus 6 backups.
    EXPECT_EQ(files, 1 + (kThreads * kEach - 1) / 301);
    // "\r\n\n" ends each entry, and all 2000 are present across the files.
    EXPECT_EQ(count_of(all, "\r\n\n"), static_cast<std::size_t>(kThreads * kEach));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(count_of(all, "thread " + std::to_string(t) + " entry " + std::to_string(i) + " <"), 1u);
}

}  // namespace
