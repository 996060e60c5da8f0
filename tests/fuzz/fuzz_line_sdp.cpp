// A far end's SDP of any shape, read as the stack reads it, then judged by the line: the check
// never looks past the record's fields, a codec is chosen only when both sides have it (and is
// the first of the far end's list that the line has), the voice goes to the far end's own
// address or nowhere, the answer's direction is always one of the four, and the answer repeats
// every m= line of the offer with the audio in its place and events only at the offer's payload
// type. The first eight bytes are the line's codec preferences.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sip_sdp.h"
#include "struct_sys.h"
#include "user.h"

SYS_CFG_INFO_T g_sSysCfgInfo;
SYS_DATA_BASE_INFO_T g_sDBInfo;
USER_INFO_T g_sUserInfo[kMaxUserChn];
int g_iUse_Chn_Max = 2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < kMaxCodePriority) return 0;
    USER_INFO_T user{};
    for (int i = 0; i < kMaxCodePriority; ++i) user.m_eCodePriority[i] = data[i] % 10;
    const std::string_view body(reinterpret_cast<const char*>(data + kMaxCodePriority), size - kMaxCodePriority);
    SIP_SDP sdp{};
    if (Sdp_Read(body, sdp) != 1) return 0;
    const int check = UserCheckSdp(0, &sdp);
    if (check > 0 || check < -4) std::abort();
    if (UserCheckOffer(0, true, &sdp) != (sdp.a_use != 0 ? 0 : -1)) std::abort();
    if (check == 0) {
        // Voice goes to the far end's own address or nowhere, never to a group or to "any".
        IPV4_ADDRESS dest{};
        const IPV4_ADDRESS& peer = sdp.fax_use == 1 ? sdp.fax.fax_addr : sdp.a_addr;
        const int sent = UserMediaDest(&sdp, &dest);
        if (sent == 1 && (std::strcmp(dest.ip, peer.ip) != 0 || dest.port != peer.port || std::strcmp(dest.ip, "0.0.0.0") == 0))
            std::abort();
        if (sent == 0 && (dest.ip[0] != '\0' || dest.port != 0)) std::abort();
    }
    const int coder = UserChooseCoder(&user, &sdp);
    if (coder != -1) {
        bool line_has = false;
        for (int c : user.m_eCodePriority) line_has = line_has || (c != 0 && c == coder);
        int first = -1;
        for (int c : sdp.a_coders) {
            if (c == 0) continue;
            bool mine = false;
            for (int m : user.m_eCodePriority) mine = mine || (m != 0 && m == c);
            if (mine) {
                first = c;
                break;
            }
        }
        if (coder == 0 || !line_has || coder != first) std::abort();
    }
    const int media = UserMirrorMedia(sdp.a_media);
    if (media < SENDRECV || media > INACTIVE) std::abort();
    // Events are answered only at a payload type the offer gave them.
    user.m_eDtmfType = E_DTMF_TYPE_RFC2833;
    const int events = UserEventPayload(&user, &sdp);
    if (events != -1) {
        bool offered = false;
        for (int c : sdp.a_coders) offered = offered || c == events;
        if (!offered || events < 96 || events > 127) std::abort();
    }
    // The answer has as many m= lines as the offer, the audio where the offer had it.
    if (check == 0 && coder > 0) {
        SIP_SDP answer{};
        answer.a_use = 1;
        answer.a_coders[0] = coder;
        answer.a_coders[1] = events > 0 ? events : 0;
        std::strcpy(answer.a_addr.ip, "10.0.0.1");
        answer.a_addr.port = 20000;
        UserAnswerStreams(&sdp, &answer);
        SipMsgBuffer buf;
        Composer out(buf.data(), buf.size());
        if (Sdp_Write(answer, 1, 1, out, body) == 1) {
            const std::string_view text(out.c_str(), out.size());
            int lines = 0, audio_at = -1;
            for (std::size_t at = text.find("\r\nm="); at != std::string_view::npos; at = text.find("\r\nm=", at + 2), ++lines)
                if (text.substr(at + 2, 14) == "m=audio 20000 ") audio_at = lines;
            if (lines != sdp.streams || audio_at != sdp.a_stream) std::abort();
        }
    }
    return 0;
}
