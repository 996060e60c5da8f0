/*
 * Resolves the board's fixed absolute paths and shell lines under an optional root taken from
 * BOARD_ROOT, which is read once and cached with trailing slashes trimmed. board_path and
 * run_shell both build on that cached root. monotonic_us gives time from CLOCK_MONOTONIC.
 */
#include "board.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

const std::string& board_root()
{
    // Initialised once, so later changes to BOARD_ROOT are never seen.
    static const std::string root = [] {
        const char* env = std::getenv("BOARD_ROOT");
        std::string r = env ? env : "";
        while (!r.empty() && r.back() == '/') r.pop_back();
        return r;
    }();
    return root;
}

std::string board_path(std::string_view abs_path)
{
    if (abs_path.empty() || abs_path.front() != '/' || abs_path == "/dev/null")
        return std::string(abs_path);
    std::string out = board_root();
    // With root "/scratch", "/tmp/log/x" becomes "/scratch/tmp/log/x".
    out.append(abs_path);
    return out;
}

namespace {
// Single-quoted for the shell: a board root with blanks or quotes stays one word.
std::string shell_quote(std::string_view s)
{
    std::string q = "'";
    for (char c : s) {
        // Each quote closes the quoting, adds an escaped quote and reopens it: a'b becomes
        // 'a'\''b'.
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    q += "'";
    return q;
}
}  // namespace

int run_shell(std::string_view command)
{
    const std::string& root = board_root();
    if (root.empty()) return std::system(std::string(command).c_str());

    // If the log cannot be opened, the command still runs.
    if (FILE* f = std::fopen((root + "/var/shell.log").c_str(), "ab")) {
        std::fwrite(command.data(), 1, command.size(), f);
        std::fputc('\n', f);
        std::fclose(f);
    }
    std::string line = "PATH=" + shell_quote(root + "/bin") + ":" + shell_quote(root + "/sbin") +
                       ":\"$PATH\"; export PATH; ";
    line.append(command);
    return std::system(line.c_str());
}

std::int64_t monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}
