// The host names the switch sends to: looked up off the loop, their answers kept for a while,
// and a name that does not resolve failed, not cut or guessed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <string>

#include "sip_client.h"
#include "sip_resolve.h"

namespace {

// A name no resolver can find, failed without a name server being asked: a label of DNS holds
// at most 63 characters.
const std::string kNoName = std::string(70, 'a') + ".example";

// Waits for the resolver's answer as the loop does: the descriptor it sleeps on turns readable.
bool answer_came()
{
    pollfd p{Sip_Resolve_Fd(), POLLIN, 0};
    return Sip_Resolve_Fd() >= 0 && poll(&p, 1, 20000) == 1 && Sip_Resolve_Collect() > 0;
}

std::string text(in_addr a)
{
    char s[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, s, sizeof s);
    return s;
}

}  // namespace

TEST(SipResolve, AnAddressIsItsOwnAnswerAndWhatIsNoHostFails)
{
    struct Case { std::string host; int result; const char* addr; };
    const Case cases[] = {
        {"10.1.2.3", 1, "10.1.2.3"},
        {"", -1, ""},
        {std::string(256, 'h'), -1, ""},   // longer than any name: never cut to one
    };
    for (const Case& c : cases) {
        in_addr a{};
        EXPECT_EQ(Sip_Resolve(c.host, a), c.result) << c.host;
        if (c.result == 1) {
            EXPECT_EQ(text(a), c.addr) << c.host;
        }
    }
}

TEST(SipResolve, ANameIsLookedUpOffTheLoopAndItsAnswerKept)
{
    Sip_Client_Set_Now(1000);
    in_addr a{};
    ASSERT_EQ(Sip_Resolve("localhost", a), 0);   // asked; the loop goes on
    ASSERT_TRUE(answer_came());
    ASSERT_EQ(Sip_Resolve("localhost", a), 1);
    EXPECT_EQ(text(a), "127.0.0.1");
    a = in_addr{};
    EXPECT_EQ(Sip_Resolve("LocalHost", a), 1);   // the same name, kept
    EXPECT_EQ(text(a), "127.0.0.1");

    // Once its time is over the name is asked again, and its address serves meanwhile.
    Sip_Client_Set_Now(1000 + kSipResolveKeepMs);
    a = in_addr{};
    EXPECT_EQ(Sip_Resolve("localhost", a), 1);
    EXPECT_EQ(text(a), "127.0.0.1");
    EXPECT_TRUE(answer_came());
    EXPECT_EQ(Sip_Resolve("localhost", a), 1);
}

TEST(SipResolve, ANameThatDoesNotResolveFailsForAWhileThenIsAskedAgain)
{
    Sip_Client_Set_Now(5000);
    in_addr a{};
    ASSERT_EQ(Sip_Resolve(kNoName, a), 0);
    ASSERT_TRUE(answer_came());
    EXPECT_EQ(Sip_Resolve(kNoName, a), -1);
    Sip_Client_Set_Now(5000 + kSipResolveFailMs - 1);
    EXPECT_EQ(Sip_Resolve(kNoName, a), -1);
    Sip_Client_Set_Now(5000 + kSipResolveFailMs);
    EXPECT_EQ(Sip_Resolve(kNoName, a), 0);   // asked again: a hosts file put right is heeded
    ASSERT_TRUE(answer_came());
    EXPECT_EQ(Sip_Resolve(kNoName, a), -1);
}
