/*
 * Decides and starts the work that goes beyond a plain two-party call: whether and where a call is
 * recorded, requests to the media relay, and the supplementary services (barge-in, listen-in,
 * forced release, pickup, INFO-started transfer or conference, both kinds of REFER, 3xx redirect
 * and the console switch). Every function reads and writes the shared tables call_chns, sip_chn,
 * sipreg and record_ctrl by index. Each public entry checks ranges, use flags and mutual con_chn
 * links before it changes anything. Service legs come from CallCtrl_New_Sip_Leg through
 * ServiceLegs, which can undo them when the service's datagram cannot be sent.
 */
#include "call_services.h"

#include <array>
#include <string_view>

#include "call_relay.h"
#include "call_route.h"
#include "frame.h"
#include "link_record.h"
#include "link_relay.h"
#include "settings.h"
#include "sip_legs.h"
#include "sip_reg.h"
#include "sip_service.h"
#include "swlog.h"

namespace {

// Valid call channel indices are 0 to kMaxCallChns-1. Every helper below checks this before it
// indexes call_chns.
bool in_range(int chn) { return chn >= 0 && chn < kMaxCallChns; }

// The public-network flag of a channel's party: its registration's inet for a SIP party, 0 for
// anything else.
int party_inet(int chn)
{
    // A negative leg means the channel's party is not a SIP leg, so it counts as private (0).
    const int leg = CallCtrl_Sip_Leg(chn);
    if (leg < 0) return 0;
    const int regno = sip_chn[leg].regno;
    // A regno outside 0 to kMaxSipReg-1 reads as 0 and never indexes sipreg.
    return regno >= 0 && regno < kMaxSipReg ? sipreg[regno].inet : 0;
}

// Registration index of the channel's SIP party, or -1 without one. Unlike party_inet it does not
// bound the regno; the result goes straight to Check_Reg_Inner_Net.
int party_regno(int chn)
{
    const int leg = CallCtrl_Sip_Leg(chn);
    return leg >= 0 ? sip_chn[leg].regno : -1;
}

}  // namespace

// The no-record list is comma-separated, and each entry must equal the whole number. Example: list
// "8001,8002" with "8002": "8001" fails, the prefix "8001," is dropped, no comma remains, so the
// whole rest "8002" is compared and matches, giving 1. A null number is compared as an empty
// string.
int CallCtrl_Is_Norecord_Tel(const char* number)
{
    const std::string_view wanted = number ? number : "";
    std::string_view rest = g_no_record_list.view();
    // A trailing comma leaves rest empty, so the loop ends without comparing anything after it.
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        if (rest.substr(0, comma) == wanted) {
            Write_Logf("找到不需要录音的号码=%s\n", number ? number : "");
            return 1;
        }
        // The last entry has no comma after it, so npos ends the scan once that entry is compared.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return 0;
}

// The order of the checks decides the result. Voice mail or an earlier recording returns 4 even
// for a no-record number. A no-record number returns 0 even when a user wants recording.
int CallCtrl_Record_Check(const SoftUser& calling, const SoftUser& called, int chn)
{
    if (!in_range(chn)) return 4;
    CallChn& p = call_chns[chn];
    if (p.to_voice_mail == 1 || p.recorded == 1) return 4;
    // Uses the channel's own calling and called numbers, not the tel of the SoftUser records
    // passed in.
    if (CallCtrl_Is_Norecord_Tel(p.calling.s) == 1 || CallCtrl_Is_Norecord_Tel(p.called.s) == 1) return 0;
    // One party with record_enable set is enough to go on.
    if (calling.record_enable != 1 && called.record_enable != 1) return 4;
    int chosen = -1;
    // Only servers with state 1 count. Among those with full == 0 and room under g_record_capacity
    // (512), the highest index is chosen. Example: servers 0 and 1 both up with 10 recordings each
    // gives 1.
    for (int server = 0; server < kRecordServers; ++server) {
        const RecordServer& s = record_ctrl[server];
        if (s.state != 1) continue;
        Write_Logf("找到录音服务器，正在录音的数目 = [%d] 允许录音的数目 = [%d]\n", s.record_num, g_record_capacity);
        if (s.full == 0 && s.record_num < g_record_capacity) chosen = server;   // the last one wins
        else if (s.record_num >= g_record_capacity) Write_Log("录音的数目已经超过了录音允许的数目\n");
    }
    if (chosen < 0) {
        // Clearing the flag keeps a later check of this channel from stopping early with 4.
        p.recorded = 0;
        Write_Logf("录音失败:原因是没有找到录音服务器 callingtle = [%s] calledtel = [%s]\n", p.calling.s, p.called.s);
        return -2;
    }
    p.recorded = 1;
    p.record_srv = chosen;
    return 1;
}

int CallCtrl_Recv_RecordSwitch(int chn, int server)
{
    // Both chn and the channel it links to must be in use. A negative result leaves the recording
    // unstarted.
    if (!in_range(chn) || call_chns[chn].use != 1) return -1;
    const int peer = call_chns[chn].con_chn;
    if (!in_range(peer) || call_chns[peer].use != 1) return -1;
    SoftUser* user = nullptr;
    // The user pointer only gates the start; its value is overwritten and not used.
    for (int c : {chn, peer}) {
        if (int r = CallCtrl_Get_Soft_User(c, user); r < 0) {
            Write_Logf("CallCtrl_Recv_RecordSwitch: CallCtrl_Get_Soft_User return %d\n", r);
            return -2;
        }
    }
    // The server is checked only after both user lookups, so a negative server gives -3 only when
    // both users exist.
    if (server < 0) {
        Write_Logf("CallCtrl_Recv_RecordSwitch:record may wrong record = [%d]\n", server);
        return -3;
    }
    // chn is passed as the B side with its own flag, then its peer as the A side with the peer's
    // flag.
    const int inet_b = party_inet(chn), inet_a = party_inet(peer);
    Write_Logf("录音 主叫=%d 被叫=%d(1:公网 0:私网)\n", inet_a, inet_b);
    Record_Start(server, chn, inet_b, peer, inet_a);
    return 2;
}

// The relay connection is checked first, so -1 comes before any channel check. Both parties'
// party_chn must be SIP leg indices below kMaxSipLegs.
int CallCtrl_Recv_RtpSwitch(int chn)
{
    if (g_rtpswitch_fd < 0) {
        Write_Log("error:包转发程序没有连接\n");
        return -1;
    }
    if (!in_range(chn) || call_chns[chn].use != 1) return -2;
    const int peer = call_chns[chn].con_chn;
    if (!in_range(peer) || call_chns[peer].use != 1) return -3;
    // party_chn is only range-checked here; party_inet looks the leg up through CallCtrl_Sip_Leg.
    const int leg_b = call_chns[chn].party_chn, leg_a = call_chns[peer].party_chn;
    if (leg_b < 0 || leg_b >= kMaxSipLegs) return -4;
    if (leg_a < 0 || leg_a >= kMaxSipLegs) return -5;
    SoftUser* user = nullptr;
    if (int r = CallCtrl_Get_Soft_User(chn, user); r < 0) {
        Write_Logf("CallCtrl_Recv_RtpSwitch CallCtrl_Get_Soft_User return %d\n", r);
        return -6;
    }
    if (int r = CallCtrl_Get_Soft_User(peer, user); r < 0) {
        Write_Logf("CallCtrl_Recv_RtpSwitch CallCtrl_Get_Soft_User return %d\n", r);
        return -7;
    }
    const int inet_b = party_inet(chn), inet_a = party_inet(peer);
    // Relay is skipped (1) only when both flags are 1 and both registrations pass
    // Check_Reg_Inner_Net. If either fails, the code falls through and requests relay.
    if (inet_a == 1 && inet_b == 1) {
        Write_Log("主被叫都在同一网内\n");
        if (Check_Reg_Inner_Net(party_regno(chn)) == 1 && Check_Reg_Inner_Net(party_regno(peer)) == 1) return 1;
    } else {
        Write_Logf("主叫=%d 被叫=%d(1:公网 0:私网)\n", inet_a, inet_b);
    }
    // The id starts empty and is passed that way with the first request, which is for chn.
    Text<200> id;
    Send_RtpSwitch(chn, inet_b, id);
    // The caller's request follows by the loop's own timing: nothing waits here.
    Rtpswitch_Schedule(peer, inet_a, chn, kRelaySecondRequestUs);
    return 2;
}

int CallCtrl_Move_RtpSwitch(int chn)
{
    if (!in_range(chn) || call_chns[chn].use != 1) return -1;
    // The same id: the relay takes the request as news of a party of the call it carries.
    Text<200> id = call_chns[chn].rtpswitch_id;
    // An empty id is checked before the connection, so a call never relayed returns 0 even with
    // the relay down.
    if (id.empty()) return 0;
    if (g_rtpswitch_fd < 0) {
        Write_Log("error:包转发程序没有连接\n");
        return -2;
    }
    Send_RtpSwitch(chn, party_inet(chn), id);
    return 1;
}

namespace {

// connected adds state CHN_ST_TALK to being in use.
bool taken(int chn) { return in_range(chn) && call_chns[chn].use == 1; }
bool connected(int chn) { return taken(chn) && call_chns[chn].st == CHN_ST_TALK; }

// The channel's party is the user: a call channel a user record names may since have been
// freed and taken by someone else's call.
bool owned_by(int chn, const SoftUser& user)
{
    SoftUser* party = nullptr;
    // Needs a result above 0 and the very same record by address, not an equal copy.
    return taken(chn) && CallCtrl_Get_Soft_User(chn, party) > 0 && party == &user;
}

// The service legs one service opened, with the link each replaced, so a service that cannot be
// completed returns every channel and leg and every link to what they were.
class ServiceLegs {
public:
    // Opens the service leg of channel a; the result of CallCtrl_New_Sip_Leg.
    int open(int a, int st, int mode)
    {
        // The former partner is read before CallCtrl_New_Sip_Leg overwrites a's con_chn with the
        // new channel.
        const int former = call_chns[a].con_chn;
        const int r = CallCtrl_New_Sip_Leg(a, st, mode);
        // Only successful opens are remembered, so undo never touches a leg that was not made.
        // Each caller here opens at most three, which fits the array.
        if (r > 0) made_[count_++] = {a, former, call_chns[a].con_chn};
        return r;
    }
    // i counts opens in order: leg(0) is the first successful open.
    int leg(int i) const { return call_chns[made_[i].made].party_chn; }
    // Unwinds in reverse order. Example: a and b opened, then b's datagram fails: b's new leg and
    // channel are reset and b's con_chn restored, then the same for a.
    void undo()
    {
        while (count_ > 0) {
            const Made& m = made_[--count_];
            Sip_Chn_Reset(call_chns[m.made].party_chn);
            CallCtrl_Chn_Reset(m.made);
            call_chns[m.owner].con_chn = m.former;
        }
    }

private:
    // owner is the channel passed to open, former its con_chn before that, and made the new
    // channel.
    struct Made {
        int owner, former, made;
    };
    std::array<Made, 3> made_{};
    int count_ = 0;
};

// The channels of a talk the caller breaks into: the caller's own (a), the called user's
// connected call (b) and its connected partner (y). 0, or the failure of the service.
int talk_of(const SoftUser& calling, const SoftUser& called, int& a, int& b, int& y)
{
    // The users' call_chn fields may be stale, so owned_by confirms each channel still carries
    // that user's call.
    a = calling.call_chn;
    b = called.call_chn;
    if (!owned_by(a, calling)) return -4;
    if (!connected(b) || !owned_by(b, called)) return -5;
    y = call_chns[b].con_chn;
    // y must be connected and link back to b, so the talk is a mutual pair.
    if (!connected(y) || call_chns[y].con_chn != b) return -6;
    return 0;
}

// The service legs of barge-in and listen-in (a toward the program as a new call, b and y as
// talking parties) and their datagram; undone when it cannot go out. 1, or the failure.
int three_party_service(int a, int b, int y, bool listen)
{
    // a is opened as a new call (CHN_ST_CALLED) and b and y as talking; mode 0 sends all three
    // legs toward the service program. A failed first open leaves nothing to undo.
    ServiceLegs legs;
    if (legs.open(a, CHN_ST_CALLED, 0) < 0) return -8;
    if (legs.open(b, CHN_ST_TALK, 0) < 0) {
        legs.undo();
        return -9;
    }
    if (legs.open(y, CHN_ST_TALK, 0) < 0) {
        legs.undo();
        return -10;
    }
    // The builder gets the new legs of a, b and y in that order.
    const int r = (listen ? Sip_Listen_MakeCall : Sip_Qq_MakeCall)(legs.leg(0), legs.leg(1), legs.leg(2));
    // Listen-in logs every result; barge-in logs only a failure.
    if (listen) Write_Logf("Sip_Listen_MakeCall %d\n", r);
    else if (r < 0) Write_Logf("Sip_Qq_MakeCall return %d\n", r);
    if (r < 0) {
        legs.undo();
        return -11;
    }
    return 1;
}

}  // namespace

int CallCtrl_New_Sip_Leg(int a, int st, int mode)
{
    // Nothing is written to either table before the owner's party_chn check passes. Every failure
    // returns before the first write.
    if (!taken(a)) return -3;
    const int n = CallCtrl_Find_Free_Chn();
    if (n < 0) {
        Write_Log("error:no free call_chns\n");
        return -1;
    }
    const int leg = Find_Free_Sip_Chn();
    if (leg < 0) {
        Write_Log("error:no free sip_chn\n");
        return -2;
    }
    CallChn& owner = call_chns[a];
    if (owner.party_chn < 0 || owner.party_chn >= kMaxSipLegs) return -3;

    CallChn& c = call_chns[n];
    // The new channel is cleared, marked as the called side (cld 1), linked to a, and given a's
    // numbers.
    c = CallChn{};
    c.use = 1;
    c.cld = 1;
    c.con_chn = a;
    c.st = st;
    c.calling = owner.calling;
    c.called = owner.called;
    c.type = CHN_TYPE_SIP;
    c.party_chn = leg;
    // a's earlier con_chn is lost here; ServiceLegs keeps it for restoring.
    owner.con_chn = n;

    SipLeg& l = sip_chn[leg];
    // The outgoing leg (dir 1) points back to the new channel through ctrl_chn.
    l = SipLeg{};
    l.use = 1;
    l.dir = 1;
    l.ctrl_chn = n;
    l.called = owner.called;
    l.calling = owner.calling;
    // An unregistered program leaves the address empty; the builders refuse to send there.
    if (mode == 1) Get_Conference_Addr(l.sig_ip, l.sig_port);
    else Get_Service_Addr(l.sig_ip, l.sig_port);
    Text<16> ip;
    int port = 0, codec = 0;
    // a's current media becomes the leg's offer, so the program's leg carries a's media.
    CallCtrl_Get_Media(a, ip, port, codec);
    Sip_Chn_Set_Offer(leg, ip.s, port, codec);
    return 1;
}

int CallCtrl_Process_Qiangcha(const SoftUser& calling, const SoftUser& called)
{
    Write_Log("CallCtrl_Process_Qiangcha begin\n");
    if (sipreg[kRegService].use != 1) {
        Write_Log("error:业务程序tolvarine没有连接\n");
        return -1;
    }
    // Levels must differ: equal levels, such as 3 against 3, return -2.
    if (calling.level <= called.level) {
        Write_Logf("主叫级别%d 被叫级别 %d \n", calling.level, called.level);
        return -2;
    }
    int a = -1, b = -1, y = -1;
    if (int r = talk_of(calling, called, a, b, y); r < 0) return r;
    SoftUser* partner = nullptr;
    if (CallCtrl_Get_Soft_User(y, partner) < 0) return -7;
    Write_Logf("主叫级别%s:%d 被叫级别%s:%d 被强插级别%s:%d\n", calling.tel.s, calling.level, called.tel.s, called.level,
               partner->tel.s, partner->level);
    // SIP and MGCP partners must be talking and below the caller's level. A gateway partner skips
    // both checks. Any other type returns -11.
    if (partner->tel_type == TEL_TYPE_SIP || partner->tel_type == TEL_TYPE_MGCP) {
        if (partner->status != SOFT_ST_TALK) {
            Write_Logf("被强插用户的状态为 %d\n", partner->status);
            return -12;
        }
        if (calling.level <= partner->level) {
            Write_Logf("主叫级别:%d 被强插用户的级别 %d \n", calling.level, partner->level);
            return -3;
        }
    } else if (partner->tel_type != TEL_TYPE_GATEWAY) {
        return -11;
    }
    return three_party_service(a, b, y, false);
}

int CallCtrl_Process_Listen(const SoftUser& listener, const SoftUser& called)
{
    // Listen-in makes no level checks; the partner lookup is its only test of y.
    Write_Log("CallCtrl_Process_Listen begin\n");
    if (sipreg[kRegService].use != 1) {
        Write_Log("error:业务程序tolvarine没有连接\n");
        return -1;
    }
    int a = -1, b = -1, y = -1;
    if (int r = talk_of(listener, called, a, b, y); r < 0) return r;
    SoftUser* partner = nullptr;
    if (CallCtrl_Get_Soft_User(y, partner) < 0) return -7;
    return three_party_service(a, b, y, true);
}

int CallCtrl_Process_Qiangchai(const SoftUser& calling, const SoftUser& called)
{
    // No service program is needed: the channels are relinked directly.
    Write_Log("CallCtrl_Process_Qiangchai begin\n");
    int a = -1, b = -1, y = -1;
    if (int r = talk_of(calling, called, a, b, y); r < 0) return r;
    CallCtrl_Link_Chn(a, b);   // y's link to b goes with it
    // Each side's media is copied across just before that side is signalled: a is answered, then b
    // is sent a media change. y is hung up only after b is relinked.
    CallCtrl_Copy_Media(b, a);
    CallCtrl_SendAnc(a);
    CallCtrl_Copy_Media(a, b);
    CallCtrl_Send_Modify_Media(b);
    CallCtrl_SendHangoff(y, 0);
    return 1;
}

int CallCtrl_Process_Daida(int caller, int ringing, int picker)
{
    Write_Log("CallCtrl_Process_Daida:daida begin\n");
    // Pickup hangs up the ringing channel first, then links caller and picker and answers both. A
    // failed answer is only logged; the result is still 1.
    if (!in_range(caller) || !in_range(ringing) || !in_range(picker)) return -1;
    CallCtrl_SendHangoff(ringing, 0);
    CallCtrl_Link_Chn(caller, picker);
    if (int r = CallCtrl_Recv_Anc(caller); r < 0) Write_Logf("recv calling anc return %d\n", r);
    if (int r = CallCtrl_Recv_Anc(picker); r < 0) Write_Logf("recv call anc return %d\n", r);
    Write_Log("22222daida end\n");
    return 1;
}

int CallCtrl_Info_Service(int chn, int code, const SoftUser& user)
{
    const CallChn& b = call_chns[chn];
    // A transfer needs code 0, the service program, the user's zhuanjie flag and chn on the called
    // side (cld 1). A conference needs code 1, the conference program, the meet flag and chn on
    // the calling side (cld 0).
    const bool transfer = code == 0 && sipreg[kRegService].use == 1 && user.zhuanjie == 1 && b.cld == 1;
    const bool conference = code == 1 && sipreg[kRegConference].use == 1 && user.meet == 1 && b.cld == 0;
    if (!transfer && !conference) return 0;
    const int a = b.con_chn;
    if (!in_range(a)) return -4;
    SoftUser* peer = nullptr;
    if (int r = CallCtrl_Get_Soft_User(a, peer); r < 0) {
        Write_Logf("CallCtrl_Get_Soft_User p_calling_soft_user return %d\n", r);
        return -5;
    }
    // Peers other than SIP, MGCP or gateway users return 0, as does a talk that is not connected
    // both ways.
    if (peer->tel_type != TEL_TYPE_SIP && peer->tel_type != TEL_TYPE_MGCP && peer->tel_type != TEL_TYPE_GATEWAY)
        return 0;
    // Only a talk both parties are in can be handed over.
    if (!connected(chn) || !connected(a) || call_chns[a].con_chn != chn) return 0;
    ServiceLegs legs;
    // code is passed as the mode, so code 1 opens the legs toward the conference program and code
    // 0 toward the service program. leg(0) is the peer's leg.
    if (legs.open(a, CHN_ST_TALK, code) < 0) return -7;
    if (legs.open(chn, CHN_ST_TALK, code) < 0) {
        legs.undo();
        return -8;
    }
    if (int r = Sip_Service_MakeCall(legs.leg(0), legs.leg(1), code); r < 0) {
        Write_Logf("Sip_Service_MakeCall return %d\n", r);
        legs.undo();
        return -10;
    }
    return 2;
}

int CallCtrl_Recv_Refer_Online(int t1, int t2)
{
    // t1 is the referring channel and x its partner. z, t2's partner, must link back to t2.
    if (!in_range(t1)) return -1;
    if (!in_range(t2)) return -2;
    if (!connected(t1)) return -3;
    const int x = call_chns[t1].con_chn;
    if (!taken(x)) return -5;
    SoftUser* user = nullptr;
    if (int r = CallCtrl_Get_Soft_User(t1, user); r < 0) {
        Write_Logf("CallCtrl_Get_Soft_User p_soft_user return %d\n", r);
        return -6;
    }
    if (user->zhuanjie != 1) {
        Write_Log("error:不允许呼叫转移,没有在数据库中设置zhuanjie的值\n");
        return -7;
    }
    // Replaces may name any dialog: only another call of the referring user is handed over.
    if (t2 == t1 || !owned_by(t2, *user)) return -12;
    const int z = call_chns[t2].con_chn;
    if (!taken(z) || call_chns[z].con_chn != t2) return -5;
    Write_Logf("********c status %d\n", call_chns[z].st);
    // Cuts both referrer channels' links before hanging them up, leaving x and z.
    const auto release_referrer = [&] {
        call_chns[t1].con_chn = -1;
        call_chns[t2].con_chn = -1;
        CallCtrl_SendHangoff(t1, 0);
        CallCtrl_SendHangoff(t2, 0);
    };
    const int zst = call_chns[z].st;
    // A talking z is linked to x directly, with media exchanged and both sides sent a media
    // change, so no service program is involved.
    if (zst == CHN_ST_TALK) {
        release_referrer();
        Write_Log("-----c is talking\n");
        CallCtrl_Link_Chn(x, z);
        CallCtrl_Copy_Media(z, x);
        CallCtrl_Copy_Media(x, z);
        CallCtrl_Send_Modify_Media(x);
        CallCtrl_Send_Modify_Media(z);
    } else if (zst == CHN_ST_RINGING || zst == CHN_ST_CALLED) {
        Write_Log("-----c is ringing\n");
        if (sipreg[kRegService].use != 1) {
            Write_Log("error:业务tolvarine没有连接\n");
            return -8;
        }
        ServiceLegs legs;
        if (legs.open(x, CHN_ST_TALK, 2) < 0) return -9;
        if (legs.open(z, CHN_ST_ALERTED, 2) < 0) {
            legs.undo();
            return -10;
        }
        if (int r = Sip_Transfer_MakeCall(legs.leg(0), legs.leg(1)); r < 0) {
            Write_Logf("Sip_Transfer_MakeCall return %d\n", r);
            legs.undo();
            return -11;
        }
        release_referrer();
    }
    return 1;
}

int CallCtrl_Recv_Refer_Free(int t, const char* number)
{
    if (!in_range(t)) return -1;
    if (!connected(t)) {
        Write_Log("error:CallCtrl_Recv_Refer_Free status error\n");
        return -2;
    }
    const int x = call_chns[t].con_chn;
    if (!taken(x) || call_chns[x].con_chn != t) return -3;
    SoftUser* user = nullptr;
    if (CallCtrl_Get_Soft_User(t, user) < 0) return -5;
    if (user->zhuanjie != 1) {
        Write_Log("error:不允许呼叫转移,没有在数据库中设置zhuanjie的值\n");
        return -4;
    }
    // Without the service program the partner could reach nobody: the call stays as it is.
    if (Check_Service_Conn() < 0) return -6;
    // The leg copies x's called number when it opens, so the target is written first. Every
    // failure puts the saved number back.
    const Text<50> dialled = call_chns[x].called;
    copy_text(call_chns[x].called, number ? number : "");
    ServiceLegs legs;
    if (legs.open(x, CHN_ST_ALERTED, 2) < 0) {
        call_chns[x].called = dialled;
        return -7;
    }
    if (int r = Sip_Freetransfer_MakeCall(legs.leg(0)); r < 0) {
        Write_Logf("Sip_Freetransfer_MakeCall return %d\n", r);
        legs.undo();
        call_chns[x].called = dialled;
        return -8;
    }
    // The referrer is released only once the datagram is out: a transfer that cannot be sent
    // leaves the call as it was instead of a partner talking to nobody.
    call_chns[t].con_chn = -1;
    CallCtrl_SendHangoff(t, 0);
    return 1;
}

int CallCtrl_Recv_Redirect(int chn, const char* number)
{
    if (!in_range(chn) || !taken(chn)) return -1;
    CallChn& b = call_chns[chn];
    if (b.st != CHN_ST_RINGING && b.st != CHN_ST_CALLED) {
        Write_Logf("error:2status error called st=%d\n", b.st);
        return -2;
    }
    const int a = b.con_chn;
    if (!taken(a) || call_chns[a].con_chn != chn) return -3;
    SoftUser* user = nullptr;
    if (CallCtrl_Get_Soft_User(chn, user) < 0) return -5;
    if (user->zhuanjie != 1) {
        Write_Log("error:不允许呼叫转移,没有在数据库中设置该字段的值\n");
        return -4;
    }
    // Two parties that redirect to each other, or one that redirects to itself, would keep the
    // caller's call going round for ever.
    const std::string_view target = number ? number : "";
    // Refuses a target equal to the channel's called number or the redirecting user's tel.
    if (target == b.called.view() || target == user->tel.view()) {
        Write_Logf("error:redirect of %s back to itself refused\n", b.called.s);
        return -6;
    }
    // The counter sits on the caller's channel, so it adds up across successive called parties.
    // With kMaxRedirects 3, redirects 0, 1 and 2 pass, and a fourth attempt is refused with -7.
    if (call_chns[a].redirects >= kMaxRedirects) {
        Write_Logf("error:call of %s redirected %d times already, refused\n", call_chns[a].calling.s,
                   call_chns[a].redirects);
        return -7;
    }
    ++call_chns[a].redirects;
    // The redirecting channel is unlinked and hung up. The caller is then put back to
    // CHN_ST_CALLING with the new number and routed again; the routing result is not checked.
    CallCtrl_Unlink_Chn(chn);
    CallCtrl_SendHangoff(chn, 0);
    CallChn& caller = call_chns[a];
    caller.st = CHN_ST_CALLING;
    copy_text(caller.called, number ? number : "");
    CallCtrl_Process_Call(a, CALL_MODE_NORMAL);
    return 1;
}

int CallCtrl_Set_Switch(int k1, int k2)
{
    if (in_range(k1))
        Write_Logf("-------chn=%d use=%d st=%d\n", k1, call_chns[k1].use, call_chns[k1].st);
    // A check that fails releases the other console call.
    const auto refuse = [](int other, int result) {
        // The other console call is released with CallCtrl_Recv_Hangoff, as if its party had hung
        // up.
        if (in_range(other)) CallCtrl_Recv_Hangoff(other, 0);
        return result;
    };
    if (!in_range(k1)) return refuse(k2, -1);
    if (!connected(k1)) return refuse(k2, -2);
    if (!in_range(k2)) return refuse(k1, -3);
    if (!connected(k2)) return refuse(k1, -4);
    // The far ends are read before k1 and k2 are reset. Example: f1 out of range gives -5 and
    // releases f2 if f2 is in range.
    const int f1 = call_chns[k1].con_chn, f2 = call_chns[k2].con_chn;
    // The console's legs are freed by the SIP side, without signalling.
    CallCtrl_Chn_Reset(k1);
    CallCtrl_Chn_Reset(k2);
    if (!in_range(f1)) return refuse(f2, -5);
    if (!connected(f1)) return refuse(f2, -6);
    if (!in_range(f2)) return refuse(f1, -7);
    if (!connected(f2)) return refuse(f1, -8);
    CallCtrl_Link_Chn(f1, f2);
    Write_Logf("ctrl_chn1=%d ctrl_chn2=%d con_ctrl2=%d %d ", k1, k2, f1, f2);
    return 1;
}
