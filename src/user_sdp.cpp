// The line module's rules for a far end's SDP: the check of its addresses, the codec choice
// and the direction that answers it. They read nothing but their arguments.
#include <arpa/inet.h>

#include <cstring>

#include "multi_log.h"
#include "user.h"

namespace {
bool Static_IsIPv4(const char* text)
{
    in_addr a{};
    return text != nullptr && inet_pton(AF_INET, text, &a) == 1;
}

// "0.0.0.0": the far end holds the stream (it wants nothing sent), an old way still in use.
bool Static_IsHold(const char* text)
{
    in_addr a{};
    return text != nullptr && inet_pton(AF_INET, text, &a) == 1 && a.s_addr == 0;
}

// Voice goes to one peer only: a multicast group, the broadcast address (and the reserved
// block it sits in) or another address of "this network" would spread the call's voice
// or send it to the board itself.
bool Static_IsUnicast(const char* text)
{
    in_addr a{};
    if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return false;
    const unsigned first = ntohl(a.s_addr) >> 24;
    return first != 0 && first < 224;
}

bool Static_AddrOk(const char* text) { return Static_IsHold(text) || Static_IsUnicast(text); }

bool Static_PortOk(int port) { return port > 0 && port <= 65535; }
}  // namespace

int UserCheckSdp(int sip_chn, const SIP_SDP* sdp)
{
    if (sdp == nullptr || sdp->a_use == 0) {
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_ERROR, -1, "[CheckSDP]-- SipChn[%d] SDP的a_use[0]", sip_chn);
        return -1;
    }
    if (!Static_IsIPv4(sdp->a_addr.ip)) {
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_ERROR, -1, "[CheckSDP]-- SipChn[%d] SDP的ip[%s]格式不正确", sip_chn, sdp->a_addr.ip);
        return -2;
    }
    if (!Static_AddrOk(sdp->a_addr.ip)) {
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_ERROR, -1, "[CheckSDP]-- SipChn[%d] SDP的ip[%s]不是单播地址", sip_chn, sdp->a_addr.ip);
        return -2;
    }
    if (!Static_PortOk(sdp->a_addr.port)) {
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_ERROR, -1, "[CheckSDP]-- SipChn[%d] SDP的port[%d]不正确", sip_chn, sdp->a_addr.port);
        return -3;
    }
    // A fax stream replaces the audio address: it is held to the same rules.
    if (sdp->fax_use == 1 && (!Static_AddrOk(sdp->fax.fax_addr.ip) || !Static_PortOk(sdp->fax.fax_addr.port))) {
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_ERROR, -1, "[CheckSDP]-- SipChn[%d] SDP的fax[%s:%d]不正确", sip_chn,
                  sdp->fax.fax_addr.ip, sdp->fax.fax_addr.port);
        return -4;
    }
    return 0;
}

int UserCheckOffer(int sip_chn, bool described, const SIP_SDP* sdp)
{
    if (!described) return 1;
    // A description whose audio the stack could not take (port 0 or below, no audio line, an
    // address it could not read) offers nothing the line can answer: a 200 would have to
    // invent a stream the far end never offered.
    if (sdp == nullptr || sdp->a_use == 0) {
        MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_ERROR, -1, "[CheckSDP]-- SipChn[%d] SDP没有可用的语音流", sip_chn);
        return -1;
    }
    return 0;
}

int UserMediaDest(const SIP_SDP* sdp, IPV4_ADDRESS* dest)
{
    *dest = IPV4_ADDRESS{};
    const IPV4_ADDRESS& peer = sdp->fax_use == 1 ? sdp->fax.fax_addr : sdp->a_addr;
    // An empty destination: the RTP layer sends nothing until the far end names an address.
    if (!Static_IsUnicast(peer.ip)) return 0;
    *dest = peer;
    return 1;
}

int UserChooseCoder(const USER_INFO_T* user, const SIP_SDP* sdp)
{
    for (int peer : sdp->a_coders) {
        if (peer == 0) continue;
        for (int mine : user->m_eCodePriority)
            if (mine != 0 && mine == peer) return peer;
    }
    return -1;
}

int UserEventPayload(const USER_INFO_T* user, const SIP_SDP* offer)
{
    if (user->m_eDtmfType != E_DTMF_TYPE_RFC2833) return -1;
    // The reader names telephone events by their payload type, the only entries in 96..127.
    for (int c : offer->a_coders)
        if (c >= 96 && c <= 127) return c;
    return -1;
}

void UserAnswerStreams(const SIP_SDP* offer, SIP_SDP* answer)
{
    // the stack writes the offer's lines again from the offer itself
    answer->streams = offer->streams;
    answer->a_stream = offer->a_stream;
}

int UserMirrorMedia(int media)
{
    switch (media) {
    case SENDRECV: return SENDRECV;
    case SENDONLY: return RECVONLY;
    case RECVONLY: return SENDONLY;
    default: return INACTIVE;
    }
}

bool UserSendsMedia(const USER_INFO_T* user)
{
    return user->m_eSdpMediaType == SENDRECV || user->m_eSdpMediaType == SENDONLY;
}

bool UserAwaitsMedia(const USER_INFO_T* user)
{
    // A far end that holds the call may send music or nothing at all: only a call agreed both
    // ways with an address shows a lost connection by its silence.
    return user->m_eSdpMediaType == SENDRECV && !Static_IsHold(user->m_sSdpRemote.a_addr.ip);
}
