// The serial module on a pseudo-terminal pair: what Serial_Init leaves in the terminal
// driver (read back with stty), its refusals, and the read and write results.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "serial.h"
#include "text.h"

namespace {
// One pseudo-terminal pair; the module opens the terminal side by name.
struct Pty {
    // Both descriptors start at -1 so the destructor closes only what openpty opened; if openpty
    // fails they stay -1 and name stays empty.
    int master = -1, slave = -1;
    std::string name;
    Pty()
    {
        // Zeroed buffer that openpty fills with the path of the terminal side, which is the name
        // Serial_Init later opens.
        char n[128] = {};
        // The name is set only on success, so an empty name is how a test sees that no pair was
        // made (checked with ASSERT_FALSE before use).
        if (openpty(&master, &slave, n, nullptr, nullptr) == 0) name = n;
    }
    // The Pty owns both ends and closes them when it leaves scope, so each case that builds its
    // own Pty starts from a fresh terminal.
    ~Pty()
    {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
};

// Fills only the six fields the tests vary; s{} zeroes everything else, including m_iChangeFlag,
// so Serial_Init receives a record it has not converted yet.
SERIAL_STRUCT Settings(const std::string& name, int baud, int data, int stop, SERIAL_PARITY_E parity,
                       SERIAL_CONTROL_E control)
{
    SERIAL_STRUCT s{};
    copy_text(s.m_chSerialName, name);
    s.m_iBaud = baud;
    s.m_iDataBits = data;
    s.m_iStopBits = stop;
    s.m_eParity = parity;
    s.m_eControl = control;
    return s;
}

// The settings stty shows for a terminal, as blank-separated words.
std::string Stty(const std::string& name)
{
    std::string out = " ";
    // 2>&1 folds stty's own error text into the result, so a failing stty shows up in the
    // assertion message instead of as empty output.
    if (FILE* p = popen(("stty -a -F " + name + " 2>&1").c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    for (char& c : out)
        if (c == '\n' || c == ';') c = ' ';
    return out + " ";
}

// The blanks on both sides make the match whole-word: " ixon " is not found inside " -ixon ",
// because the character before "ixon" there is '-'.
bool Shows(const std::string& stty, const std::string& word) { return stty.find(" " + word + " ") != std::string::npos; }

// The count includes ".", ".." and the descriptor opendir holds, but these are the same on every
// call, so two counts still compare fairly.
int OpenDescriptors()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}
}  // namespace

TEST(Serial, InitSetsWhatTheTerminalDriverThenShows)
{
    // A pseudo-terminal keeps speed, stop bits, parity sense, flow control and the raw modes;
    // it always reports 8 data bits and no parity check, so those are read from the record.
    struct Case {
        const char* what;
        int baud, data, stop;
        SERIAL_PARITY_E parity;
        SERIAL_CONTROL_E control;
        std::vector<std::string> shown;
        // After Serial_Init, m_iDataBits holds the termios size flag rather than the count: for
        // example, 7 data bits must read back as CS7.
        int want_char_size;
    };
    // The last case passes 3, which is outside the named enumerators; its label calls it both flow
    // bits, and the expected crtscts with -ixon shows RTS/CTS taking precedence.
    const Case cases[] = {
        {"four-wire old card", 9600, 8, 1, E_PARITY_NONE, E_CONTROL_NONE,
         {"speed 9600 baud", "-cstopb", "-parodd", "-crtscts", "-ixon", "-ixoff", "ignpar", "cread", "clocal",
          "-icanon", "-echo", "-isig", "-opost", "min = 0", "time = 1"},
         CS8},
        {"new card, odd parity, RTS/CTS", 57600, 7, 2, E_ODDPARITY, E_HS_RTSCTS,
         {"speed 57600 baud", "cstopb", "parodd", "crtscts", "-ixon"}, CS7},
        {"XON/XOFF", 115200, 5, 1, E_EVENPARIT, E_HS_XONXOFF,
         {"speed 115200 baud", "-parodd", "-crtscts", "ixon", "ixoff", "start = ^Q", "stop = ^S"}, CS5},
        {"both flow bits: RTS/CTS wins", 110, 6, 1, E_PARITY_NONE, static_cast<SERIAL_CONTROL_E>(3),
         {"speed 110 baud", "crtscts", "-ixon"}, CS6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pty pty;
        ASSERT_FALSE(pty.name.empty());
        SERIAL_STRUCT s = Settings(pty.name, c.baud, c.data, c.stop, c.parity, c.control);
        SERIAL_HANDLER h = Serial_Init(&s);
        ASSERT_GE(h, 0);
        std::string shown = Stty(pty.name);
        for (const auto& word : c.shown) {
            bool seen = word.find(' ') != std::string::npos ? shown.find(word) != std::string::npos
                                                            : Shows(shown, word);
            EXPECT_TRUE(seen) << word << " in" << shown;
        }
        EXPECT_EQ(s.m_iDataBits, c.want_char_size);
        // A flag of 1 marks the record as converted; the next test depends on it.
        EXPECT_EQ(s.m_iChangeFlag, 1);
        EXPECT_EQ(Serial_Close(&h), 0);
        // Serial_Close returns 0 and sets the caller's handler to -1.
        EXPECT_EQ(h, -1);
    }
}

TEST(Serial, TheSameRecordIsConvertedOnce)
{
    Pty pty;
    SERIAL_STRUCT s = Settings(pty.name, 57600, 8, 2, E_PARITY_NONE, E_CONTROL_NONE);
    SERIAL_HANDLER h = Serial_Init(&s);
    ASSERT_GE(h, 0);
    const SERIAL_STRUCT once = s;
    Serial_Close(&h);
    h = Serial_Init(&s);  // converting CS8 again would read as an illegal data-bit count
    ASSERT_GE(h, 0);
    EXPECT_EQ(std::memcmp(&s, &once, sizeof s), 0);
    // The second open still applies the settings: two stop bits show as cstopb.
    EXPECT_TRUE(Shows(Stty(pty.name), "cstopb"));
    Serial_Close(&h);
}

TEST(Serial, RefusalsSayWhyCloseThePortAndLeaveTheRecord)
{
    Pty pty;
    struct Case {
        const char* what;
        SERIAL_STRUCT s;
        const char* said;
    };
    // The phrases are searched as substrings of captured stdout, and the first includes its
    // newline; the data-bits case has a good baud rate, so it shows that data bits are checked
    // after the baud conversion.
    const Case cases[] = {
        {"bad baud rate", Settings(pty.name, 12345, 8, 1, E_PARITY_NONE, E_CONTROL_NONE), "波特率[12345]错误\n"},
        {"bad data bits after a good baud rate", Settings(pty.name, 9600, 9, 1, E_PARITY_NONE, E_CONTROL_NONE),
         "非法的数据位[9]"},
        {"bad stop bits", Settings(pty.name, 9600, 8, 3, E_PARITY_NONE, E_CONTROL_NONE), "非法的停止位[3]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SERIAL_STRUCT s = c.s;
        // Counting before and after shows that any descriptor Init opened for the port was closed
        // again when Init refused the settings.
        int before = OpenDescriptors();
        testing::internal::CaptureStdout();
        EXPECT_EQ(Serial_Init(&s), -1);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
        EXPECT_EQ(OpenDescriptors(), before);
        // Comparing with the case's untouched record catches a refusal that left the baud or
        // another field already converted.
        EXPECT_EQ(std::memcmp(&s, &c.s, sizeof s), 0);  // nothing half converted
    }
}

TEST(Serial, InitWithoutADevice)
{
    SERIAL_STRUCT s = Settings("", 9600, 8, 1, E_PARITY_NONE, E_CONTROL_NONE);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Serial_Init(&s), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "psSerailCfg.m_chSerialName 无串口设备名\n");
    s = Settings("/nonexistent/ttyS3", 9600, 8, 1, E_PARITY_NONE, E_CONTROL_NONE);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Serial_Init(&s), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "初始化串口设备[/nonexistent/ttyS3]...\n打开串口[/nonexistent/ttyS3]失败!!!\n");
}

TEST(Serial, ReadTellsNothingFromEverything)
{
    Pty pty;
    SERIAL_STRUCT s = Settings(pty.name, 9600, 8, 1, E_PARITY_NONE, E_CONTROL_NONE);
    SERIAL_HANDLER h = Serial_Init(&s);
    ASSERT_GE(h, 0);
    // An eight-byte zeroed buffer with reads capped at 4, so even "wxyz" leaves a terminating zero
    // for EXPECT_STREQ.
    char buf[8] = {};
    struct Case { const char* what; const char* sent; int want; const char* got; };
    const Case cases[] = {
        {"nothing arrived", "", 0, ""},
        {"part arrived", "ab", 2, "ab"},
        {"everything arrived", "wxyz", 4, "wxyz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(buf, 0, sizeof buf);
        // The empty case writes nothing, so its read must come back with 0 rather than block; the
        // min = 0 and time = 1 settings seen in the first test give it a short timeout.
        const auto len = static_cast<ssize_t>(std::strlen(c.sent));
        if (len > 0) {
            ASSERT_EQ(write(pty.master, c.sent, static_cast<std::size_t>(len)), len);
        }
        EXPECT_EQ(Serial_Read(h, buf, 4), c.want);
        EXPECT_STREQ(buf, c.got);
    }
    testing::internal::CaptureStderr();
    // Handler -1 is refused with -1 and a message on stderr.
    EXPECT_EQ(Serial_Read(-1, buf, 4), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "请先打开串口\n");
    Serial_Close(&h);
}

TEST(Serial, WriteReportsWhatThePortDidNotTake)
{
    Pty pty;
    // XON/XOFF control is chosen so that an XOFF from the master side can stop the port's output
    // later.
    SERIAL_STRUCT s = Settings(pty.name, 9600, 8, 1, E_PARITY_NONE, E_HS_XONXOFF);
    SERIAL_HANDLER h = Serial_Init(&s);
    ASSERT_GE(h, 0);
    const unsigned char frame[10] = {0x68, 0x01, 0x01, 0x01, 0x8B, 0xEC, 0x00, 0x01, 0x0B, 0x10};
    EXPECT_EQ(Serial_Write(h, frame, sizeof frame), 0);
    unsigned char got[16] = {};
    EXPECT_EQ(read(pty.master, got, sizeof got), 10);
    EXPECT_EQ(std::memcmp(got, frame, sizeof frame), 0);

    // The far end sends XOFF: the port takes nothing more. A byte sent after it shows the
    // terminal has taken the XOFF: input is taken in order, and once that byte can be read
    // the XOFF before it has stopped the output.
    ASSERT_EQ(write(pty.master, "\x13" "m", 2), 2);
    // Waits up to 10 s for the 'm' that follows the XOFF; once it is readable, the XOFF before it
    // has been handled.
    pollfd readable{h, POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 10000), 1);
    char after = 0;
    // The handler is read directly as a descriptor, taking 'm' out of the input.
    ASSERT_EQ(read(h, &after, 1), 1);
    EXPECT_EQ(after, 'm');
    testing::internal::CaptureStderr();
    // With output stopped, the write cannot finish and Serial_Write returns -2.
    EXPECT_EQ(Serial_Write(h, frame, sizeof frame), -2);
    std::string err = testing::internal::GetCapturedStderr();
    // rfind from position 0 only tests that the error text begins with "write: "; substr keeps the
    // failure message short.
    EXPECT_EQ(err.rfind("write: ", 0), 0u) << err.substr(0, 80);

    testing::internal::CaptureStderr();
    EXPECT_EQ(Serial_Write(-1, frame, sizeof frame), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "请先打开串口\n");
    Serial_Close(&h);
}

TEST(Serial, CloseTakesDescriptorZeroForAPort)
{
    // Descriptor 0 is a port like any other: closing it must really close it.
    int saved = dup(0);
    Pty pty;
    // Putting the terminal side on descriptor 0 makes handler 0 name an open port.
    ASSERT_EQ(dup2(pty.slave, 0), 0);
    SERIAL_HANDLER h = 0;
    EXPECT_EQ(Serial_Close(&h), 0);
    EXPECT_EQ(h, -1);
    // F_GETFD returns -1 only when descriptor 0 is no longer open, which proves the close really
    // happened.
    EXPECT_EQ(fcntl(0, F_GETFD), -1);
    // Restores the saved stdin so later tests are unaffected.
    dup2(saved, 0);
    close(saved);
    SERIAL_HANDLER none = -1;
    // A handler of -1 is refused with -1.
    EXPECT_EQ(Serial_Close(&none), -1);
}
