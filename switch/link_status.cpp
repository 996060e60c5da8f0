/*
 * Serves dispatch consoles over TCP: a console asks to watch numbers and is then sent each change
 * of a watched number's state. A new connection waits in status_temp until a first frame that is a
 * heartbeat moves its socket to status_client; an idle or closed connection is dropped. Frames
 * from clients are turned by handle_frame into add, delete, query, heartbeat and register
 * requests, and watches live in status_check keyed by socket and number. Each table is scanned
 * only below its top, which grows as slots are taken and falls only in Init_Status_Tables.
 * Check_Tel_Status derives a state from registrations and call legs, and Send_Status_To_Dispatch
 * pushes changes.
 */
#include "link_status.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "board.h"
#include "link_net.h"
#include "settings.h"
#include "sip_legs.h"
#include "sip_reg.h"
#include "swlog.h"
#include "text.h"

// -1 until Create_Status_Scoket succeeds.
int g_status_listen_fd = -1;

namespace {

constexpr unsigned char kMarker = 0xF5;
// Marker, sequence, origin, type, then a 2-byte length counting the bytes after these six.
constexpr std::size_t kHeader = 6;
// The fixed width of a number in every frame; longer numbers are cut to it.
constexpr std::size_t kNumberBytes = 25;
constexpr std::size_t kReadMax = 20000;

// Frame types.
constexpr int kAdd = 0, kDelete = 1, kDone = 2, kFailed = 3, kQuery = 4, kStatus = 5, kHeartbeat = 6,
              kHeartbeatAnswer = 7, kRegister = 9, kRegisterAnswer = 10;

// A console frame: marker, a sequence byte, origin 1 or 2, type, length.
bool console_frame(const unsigned char* h) { return h[0] == kMarker && (h[2] == 1 || h[2] == 2); }
constexpr FrameShape kShape{kMarker, kHeader, 4, 0, console_frame};

// The longest frame kept across reads; longer ones are dropped.
using Pending = FramePending<128>;

// One console connection. Its own remnant buffer keeps partial frames from different consoles
// apart.
struct Conn {
    int use = 0;
    int sock = -1;
    std::int64_t last_us = 0;   // when the connection was accepted or last sent a frame
    Pending pending;
};

// One watch: the console on sock is told about number. status is the last state it was told, so
// only real changes are pushed.
struct Check {
    int use = 0;
    int sock = -1;
    int status = DISPATCH_ST_OFFLINE;
    Text<30> number;
};

std::array<Conn, kStatusSlots> status_temp;
std::array<Conn, kStatusSlots> status_client;
std::array<Check, kStatusSlots> status_check;
// The slots of each table in use all lie below its top: slots are taken lowest first, so the
// loop's every pass and every user's change of status look at the slots consoles use, not at
// all of them (a quarter of a megabyte, read twice a pass, with no console at all).
int g_temp_top = 0;
int g_client_top = 0;
int g_check_top = 0;

// The first top slots of a table. Slots above the top are never in use, since every slot in use
// raised the top.
template <typename T>
std::span<T> below_top(std::array<T, kStatusSlots>& table, int top)
{
    return {table.data(), static_cast<std::size_t>(top)};
}
// One scratch area shared by all connections, read one after another, with room for a remnant plus
// one read.
std::array<unsigned char, Pending::capacity + kReadMax> g_work;

// The number of a request: its 25 bytes as far as the frame holds them, cut at the first NUL.
struct Request {
    unsigned char seq;
    unsigned char raw[kNumberBytes];   // as received, zero beyond the frame
    // Room for all 25 bytes plus a terminator.
    Text<kNumberBytes + 1> number;
};

Request read_request(const unsigned char* frame, std::size_t size)
{
    Request r{};
    r.seq = frame[1];
    // A frame with 10 bytes after the header copies those 10; raw[10..24] stay zero, and the
    // number ends at the first NUL.
    const std::size_t n = size - kHeader < kNumberBytes ? size - kHeader : kNumberBytes;
    std::memcpy(r.raw, frame + kHeader, n);
    copy_text(r.number, Frame_Text(r.raw, kNumberBytes));
    return r;
}

// Frees the slot but leaves the table's top where it is.
void reset_conn(Conn& c)
{
    Link_Close(c.sock);
    c.use = 0;
    c.last_us = 0;
    c.pending.clear();
}

void clear_check(Check& k)
{
    k.use = 0;
    k.sock = -1;
    k.status = DISPATCH_ST_OFFLINE;
    k.number.clear();
}

// When a console goes, every watch it held goes with it.
void Delete_Check_By_Socket(int sock)
{
    for (Check& k : below_top(status_check, g_check_top))
        if (k.use == 1 && k.sock == sock) clear_check(k);
}

void Close_Status_Client(Conn& c)
{
    // Watches are found by c.sock, so they are deleted before reset_conn closes that socket.
    Delete_Check_By_Socket(c.sock);
    reset_conn(c);
}

// A send that failed closes the connection it went to, wherever it lives.
void close_socket(int sock)
{
    for (Conn& c : below_top(status_client, g_client_top))
        if (c.use == 1 && c.sock == sock) return Close_Status_Client(c);
    for (Conn& c : below_top(status_temp, g_temp_top))
        if (c.use == 1 && c.sock == sock) return reset_conn(c);
}

// Callers test the result: false means the socket has just been closed and its slot freed.
bool send_frame(int sock, const unsigned char* frame, std::size_t size, const char* failure)
{
    if (Link_Send(sock, frame, size)) return true;
    Write_Log(failure);
    close_socket(sock);
    return false;
}

// Frames sent from this side carry origin 2. The length is total minus the header: 42 gives 36.
void header(unsigned char* f, unsigned seq, int type, std::size_t total)
{
    f[0] = kMarker;
    f[1] = static_cast<unsigned char>(seq);
    f[2] = 2;
    f[3] = static_cast<unsigned char>(type);
    Put_U16(f + 4, static_cast<unsigned>(total - kHeader));
}

// A done ack is 41 bytes: number at 6..30, then the detail at 31. A failed ack is 42 bytes: detail
// at 6, then the number at 7..31. The callers use detail 0 for added, 1 for deleted, 2 for no free
// watch, and 3 for no such watch.
bool Send_Check_Ack(int sock, const Request& r, bool done, int detail)
{
    unsigned char f[42] = {};
    if (done) {
        header(f, r.seq, kDone, 41);
        std::memcpy(f + 6, r.raw, kNumberBytes);
        f[31] = static_cast<unsigned char>(detail);
        return send_frame(sock, f, 41, "send status 出错！断开连接！\n");
    }
    header(f, r.seq, kFailed, 42);
    f[6] = static_cast<unsigned char>(detail);
    std::memcpy(f + 7, r.raw, kNumberBytes);
    return send_frame(sock, f, 42, "send status 出错！断开连接！\n");
}

// An unasked push carries sequence 0, the status at byte 6 and the number, cut to 25 bytes, from
// byte 7.
bool Send_Result(int status, std::string_view number, int sock)
{
    unsigned char f[42] = {};
    header(f, 0, kStatus, 42);
    f[6] = static_cast<unsigned char>(status);
    std::memcpy(f + 7, number.data(), number.size() < kNumberBytes ? number.size() : kNumberBytes);
    Text<kNumberBytes + 1> shown;
    copy_text(shown, number);
    Write_Logf("状态查询 tel=[%s] result=[%d](0:空闲 1:忙 2:离线 3:不存在此号码 4:通话) sockid=[%d]\n", shown.s, status,
               sock);
    return send_frame(sock, f, 42, "send Send_Result 出错！断开连接！\n");
}

// Echoes the request's sequence. Byte 6 is 1 only in a register answer.
bool Send_Answer(int sock, unsigned seq, int type)
{
    unsigned char f[17] = {};
    header(f, seq, type, 17);
    f[6] = type == kRegisterAnswer ? 1 : 0;
    return send_frame(sock, f, 17, "send Send_Reg 出错！断开连接！\n");
}

// Only the first 25 characters count, so two numbers that differ only beyond them match.
bool same_number(const Check& k, std::string_view number)
{
    return k.number.view().substr(0, kNumberBytes) == number.substr(0, kNumberBytes);
}

// Finds only this socket's watch: two consoles watching one number hold separate slots.
int Find_Check(int sock, std::string_view number)
{
    for (int i = 0; i < g_check_top; ++i)
        if (status_check[i].use == 1 && status_check[i].sock == sock && same_number(status_check[i], number)) return i;
    return -1;
}

void Add_Check(int sock, const Request& r)
{
    // A repeated add takes no second slot; it is acked again and sent the current status.
    if (const int slot = Find_Check(sock, r.number.view()); slot >= 0) {
        if (!Send_Check_Ack(sock, r, true, 0)) return;
        Write_Logf("add check already! tel :%s\n", r.number.s);
        Send_Result(status_check[slot].status, r.number.view(), sock);
        return;
    }
    int slot = -1;
    // The lowest free slot is taken, which keeps the slots in use packed below the top.
    for (int i = 0; i < kStatusSlots && slot < 0; ++i)
        if (status_check[i].use == 0) slot = i;
    if (slot < 0) {
        Send_Check_Ack(sock, r, false, 2);
        return;
    }
    Check& k = status_check[slot];
    k.use = 1;
    g_check_top = std::max(g_check_top, slot + 1);
    k.sock = sock;
    copy_text(k.number, r.number.view());
    if (!Send_Check_Ack(sock, r, true, 0)) return;   // the failed send dropped the new check too
    Write_Logf("add check successful! queno is:%d tel is:%s\n", slot, r.number.s);
    // The first status comes from the tables, not from any earlier push.
    k.status = Check_Tel_Status(r.number.s);
    Send_Result(k.status, r.number.view(), sock);
}

void Delete_Check(int sock, const Request& r)
{
    Write_Log("delete check!\n");
    const int slot = Find_Check(sock, r.number.view());
    if (slot < 0) {
        Write_Logf("not exist tel while delete checke! tel :%s\n", r.number.s);
        Send_Check_Ack(sock, r, false, 3);
        return;
    }
    // The slot is cleared before the ack, so the watch is gone even if the ack fails.
    clear_check(status_check[slot]);
    if (Send_Check_Ack(sock, r, true, 1)) Write_Logf("delete check successful! queno is:%d tel is:%s\n", slot, r.number.s);
}

void Answer_Status_Query(int sock, const Request& r)
{
    Write_Log("query status!\n");
    const int slot = Find_Check(sock, r.number.view());
    // A number this console does not watch is answered as unknown, even if it exists.
    if (slot < 0) {
        Write_Log("not exist tel in query status!\n");
        Send_Result(DISPATCH_ST_UNKNOWN, r.number.view(), sock);
        return;
    }
    Send_Result(status_check[slot].status, r.number.view(), sock);
}

void handle_frame(int sock, const unsigned char* frame, std::size_t size)
{
    const Request r = read_request(frame, size);
    switch (frame[3]) {
    case kAdd: Add_Check(sock, r); break;
    case kDelete: Delete_Check(sock, r); break;
    case kQuery: Answer_Status_Query(sock, r); break;
    case kHeartbeat:
        if (Send_Answer(sock, r.seq, kHeartbeatAnswer)) Write_Log("Dispatch  heart beat\n");
        break;
    case kRegister:
        if (Send_Answer(sock, r.seq, kRegisterAnswer)) Write_Log("Dispatch register\n");
        break;
    default: Write_Log("recv status something!\n"); break;
    }
}

// Searches the whole table, not only below the top, so the slot at the top can be found and raise
// it.
int Find_Free_Status()
{
    for (int i = 0; i < kStatusSlots; ++i)
        if (status_client[i].use != 1) return i;
    return -1;
}

void read_temp(int slot, std::int64_t now)
{
    Conn& c = status_temp[slot];
    bool heartbeat = false;
    unsigned seq = 0;
    const int n = Frame_Read(c.sock, c.pending, g_work.data(), kReadMax, kShape,
                             [&](const unsigned char* f, std::size_t) {
                                 heartbeat = f[3] == kHeartbeat;
                                 seq = f[1];
                                 // The first frame's type and sequence are all this needs.
                                 return false;   // only the first frame can identify the console
                             });
    if (n < 0) {
        // A temporary connection's time is set only when it is accepted, so this is its whole wait
        // for a heartbeat.
        if (now - c.last_us > kConsoleIdleUs) {
            Write_Logf("status :%d  disconnect!\n", slot);
            reset_conn(c);
        }
        return;
    }
    if (n == 0) {
        Write_Logf("status_temp[%d] recv error!\n", slot);
        reset_conn(c);
        return;
    }
    // A first frame of any other type is dropped, and the connection waits on until it idles out.
    if (!heartbeat) return;
    // Bytes read after the heartbeat are discarded, so the client slot starts with an empty
    // remnant.
    c.pending.clear();
    const int free = Find_Free_Status();
    if (free < 0) {
        Write_Log("error Find_Free_Status!\n");
        Send_Answer(c.sock, seq, kHeartbeatAnswer);   // an answer echoes its request's sequence
        return;
    }
    Conn& to = status_client[free];
    // Wipes whatever an earlier user of the slot left.
    to = Conn{};
    to.use = 1;
    g_client_top = std::max(g_client_top, free + 1);
    to.sock = c.sock;
    to.last_us = now;
    c.sock = -1;   // moved, not closed
    reset_conn(c);
}

void read_client(int slot, std::int64_t now)
{
    Conn& c = status_client[slot];
    const int sock = c.sock;
    const int n = Frame_Read(sock, c.pending, g_work.data(), kReadMax, kShape,
                             [&](const unsigned char* f, std::size_t size) {
                                 // Any frame, of any type, keeps the console from idling out.
                                 c.last_us = now;
                                 handle_frame(sock, f, size);
                                 return c.use == 1 && c.sock == sock;   // a failed send closed it
                             });
    if (n < 0) {
        // After kConsoleIdleUs with no frame, the client and its watches are dropped.
        if (now - c.last_us > kConsoleIdleUs) {
            Write_Logf("status2:%d disconnect!\n", slot);
            Close_Status_Client(c);
        }
        return;
    }
    if (n == 0) {
        Write_Logf("status socket[%d]:%d error!\n", slot, sock);
        Close_Status_Client(c);
    }
}

}  // namespace

int Create_Status_Scoket()
{
    static constexpr ListenTexts kTexts{"状态查询socket 创建出错！\n", "Bind Status  Query  Port = [%ld]  Error\n", nullptr,
                                        nullptr};
    const int fd = Link_Tcp_Listen_Reported(sip_status_port, kTexts);
    // Returns the listener's result negated, a positive number, on failure, and 0 on success.
    if (fd < 0) return -fd;
    g_status_listen_fd = fd;
    std::printf("Bind  Status  Query  Port = [%ld]  Success \n", static_cast<long>(sip_status_port));
    std::fflush(stdout);
    return 0;
}

void Init_Status_Tables()
{
    for (Check& k : status_check) clear_check(k);
    for (Conn& c : status_client) c = Conn{};
    for (Conn& c : status_temp) c = Conn{};
    g_temp_top = g_client_top = g_check_top = 0;
}

int AcceptConnect_status()
{
    sockaddr_in peer{};
    int fd = Link_Accept(g_status_listen_fd, peer);
    // No connection waiting is not an error, so it returns 0.
    if (fd < 0) return 0;
    // A peer whose address reads as zero is closed at once.
    if (peer.sin_addr.s_addr == 0) {
        Write_Log("AcceptConnect_status ipaddress is null\n");
        Link_Close(fd);
        return -1;
    }
    Write_Log("accept connect status client \n");
    for (int i = 0; i < kStatusSlots; ++i) {
        Conn& c = status_temp[i];
        if (c.use != 0) continue;
        c = Conn{};
        c.use = 1;
        g_temp_top = std::max(g_temp_top, i + 1);
        c.sock = fd;
        c.last_us = monotonic_us();
        Write_Logf("accept connect status_temp i = [%d] socketid %d\n", i, fd);
        return 0;
    }
    Write_Log("status_temp have no space\n");
    Link_Close(fd);
    return -1;
}

void Recv_Status_Proc()
{
    const std::int64_t now = monotonic_us();
    // Temporary connections are read first. One moved to a client slot in this pass can be read
    // again by the client loop in the same pass.
    for (int i = 0; i < g_temp_top; ++i)
        if (status_temp[i].use == 1 && status_temp[i].sock >= 0) read_temp(i, now);
    for (int i = 0; i < g_client_top; ++i)
        if (status_client[i].use == 1 && status_client[i].sock >= 0) read_client(i, now);
}

std::int64_t Status_Next_Due_Us()
{
    std::int64_t due = INT64_MAX;
    for (const auto& table : {below_top(status_temp, g_temp_top), below_top(status_client, g_client_top)})
        for (const Conn& c : table)
            if (c.use == 1 && c.sock >= 0) due = std::min(due, c.last_us + kConsoleIdleUs + 1);
    return due;
}

int Send_Status_To_Dispatch(const char* number, int status)
{
    Write_Log("查找调度client结构体数组中是否有成员\n");
    // A null number matches only watches whose number is empty.
    const std::string_view wanted = number ? number : "";
    int sent = -1;
    // Every console watching the number hears of the change, not only the first one: a console
    // passed over would show the old status until some later change happened to reach it.
    for (Check& k : below_top(status_check, g_check_top)) {
        if (k.use != 1 || !same_number(k, wanted) || k.status == status) continue;
        k.status = status;
        Write_Log("找到该成员，发送状态信息\n");
        // Returns 1 if any push went out; -1 if none matched or every send failed. The status is
        // stored first, so it is not pushed again later.
        if (Send_Result(status, k.number.view(), k.sock)) sent = 1;
    }
    return sent;
}

int Check_Tel_Status(const char* number)
{
    const std::string_view wanted = number ? number : "";
    bool registered = false;
    for (const SipReg& r : sipreg)
        if (r.use == 1 && r.tel.view() == wanted) registered = true;
    if (!registered) return DISPATCH_ST_OFFLINE;
    for (const SipLeg& l : sip_chn)
        if (l.use == 1 && (l.calling.view() == wanted || l.called.view() == wanted)) return DISPATCH_ST_BUSY;
    return DISPATCH_ST_IDLE;
}

// Counts temporary and client connections alike.
int Status_Open_Connections()
{
    int n = 0;
    for (const Conn& c : below_top(status_temp, g_temp_top)) n += c.use == 1;
    for (const Conn& c : below_top(status_client, g_client_top)) n += c.use == 1;
    return n;
}
