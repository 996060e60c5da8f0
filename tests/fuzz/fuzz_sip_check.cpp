// Any datagram, NULs and lone CRs included, is judged by the checks that run before dispatch
// without a crash, a hang or undefined behaviour, and the verdict is one the dispatch can act on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "settings.h"
#include "sip_check.h"
#include "sip_decode.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    sip_debug = 0;   // the log writer is not what is tested here
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Exactly the bytes, with no terminator after them: a read past the given length is a
    // finding, whatever the datagram's size.
    std::vector<char> datagram(data, data + size);
    SIP_MSG_T msg{};
    Sip_Decode(datagram.data(), datagram.size(), msg);
    const SipVerdict v = Sip_Check_Judge(std::string_view(datagram.data(), datagram.size()), msg);
    // A response is never answered: its verdict is pass or drop.
    if (msg.status_code != 0 && v.code > 0) std::abort();
    if (v.code > 0 && (v.code < 400 || v.code > 599)) std::abort();
    return 0;
}
