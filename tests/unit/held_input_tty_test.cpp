// The editing of words typed ahead against the real line discipline: random typing under
// several terminal settings goes both to a pseudo-terminal in canonical mode and, with the
// line editing that the POSIX layer derives from the same settings, to takeHeldLine. What
// each read hands over and the echo must agree. Linux only: it needs a pseudo-terminal.
#include "console/held_input.hpp"
#include "console/terminal_posix.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace e2r {
namespace {

// Bounds a wait for the kernel's own work; only a hang reaches it.
constexpr int HangLimitMilliseconds = 10000;

// Every line typed ends with this one, so both sides are known to have taken all of it.
const std::string Sentinel = "END\n";

struct Pty {
    int master = -1;
    int slave = -1;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return;
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    }
    ~Pty() {
        if (slave >= 0)
            close(slave);
        if (master >= 0)
            close(master);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
};

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, HangLimitMilliseconds) == 1;
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

struct Taken {
    std::vector<std::string> reads; // one per read; an empty one is the input "ended"
    std::string echo;
};

// What the pseudo-terminal hands over to reads of the slave, and echoes to the master.
Taken kernelTakes(Pty& pty, const std::string& typed, bool echoOn) {
    Taken t;
    EXPECT_EQ(write(pty.master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    while (t.reads.empty() || !endsWith(t.reads.back(), Sentinel)) {
        if (!readable(pty.slave)) {
            ADD_FAILURE() << "no line from the terminal";
            return t;
        }
        char buf[4096];
        const ssize_t n = read(pty.slave, buf, sizeof buf);
        if (n < 0) {
            ADD_FAILURE() << "read failed";
            return t;
        }
        t.reads.emplace_back(buf, static_cast<std::size_t>(n));
    }
    // The echo reaches the master a moment later; with echo on it ends with the sentinel's.
    while (echoOn && !endsWith(t.echo, Sentinel)) {
        if (!readable(pty.master)) {
            ADD_FAILURE() << "echo incomplete: " << t.echo;
            return t;
        }
        char buf[4096];
        const ssize_t n = read(pty.master, buf, sizeof buf);
        if (n <= 0)
            break;
        t.echo.append(buf, static_cast<std::size_t>(n));
    }
    return t;
}

struct Typed {
    const std::string& bytes;
    std::size_t next = 0;
    std::string echo;
};

bool nextTyped(void* context, std::uint8_t& b) {
    auto& t = *static_cast<Typed*>(context);
    if (t.next == t.bytes.size())
        return false;
    b = static_cast<std::uint8_t>(t.bytes[t.next++]);
    return true;
}

void collectEcho(void* context, const std::uint8_t* bytes, std::size_t length) {
    static_cast<Typed*>(context)->echo.append(reinterpret_cast<const char*>(bytes), length);
}

Taken heldTakes(const LineEditing& editing, const std::string& typed) {
    Typed source{typed, 0, {}};
    Taken t;
    std::uint8_t into[4096];
    for (;;) {
        const HeldLine line =
            takeHeldLine(editing, nextTyped, collectEcho, &source, into, sizeof into);
        if (line.length == 0 && !line.endOfFile)
            break;
        t.reads.emplace_back(reinterpret_cast<const char*>(into), line.length);
    }
    t.echo = source.echo;
    return t;
}

struct Settings {
    const char* name;
    std::function<void(termios&)> change;
};

void off(termios& t, tcflag_t flag) {
    t.c_lflag &= ~flag;
}

// Editing keys, control bytes, line ends, UTF-8 and Latin-1 letters, punctuation; no tab
// (its erase is shown as one column) and no signal, flow-control or literal-next key.
const std::vector<std::string> Alphabet = {
    "a",    "B",    "7",    "_",    "-",    " ",    ".",  "#",  std::string(1, '\0'),
    "\x01", "\x1b", "\x7f", "\x15", "\x17", "\x04", "\r", "\n", "\xc3\xa9",
    "\xe9", "\xd7", "\x08", "\x81"};

class HeldLineAgainstTheTerminal : public ::testing::TestWithParam<Settings> {};

TEST_P(HeldLineAgainstTheTerminal, TakesAndEchoesRandomTypingAsTheTerminalDoes) {
    Pty pty;
    ASSERT_GE(pty.slave, 0) << "no pseudo-terminal";
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST); // the echo as the line discipline makes it
    GetParam().change(t);
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &t), 0);
    ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
    const LineEditing editing = posix::lineEditingOf(t);
    ASSERT_TRUE(editing.canonical);

    std::mt19937 random(12);
    std::uniform_int_distribution<std::size_t> length(1, 25);
    std::uniform_int_distribution<std::size_t> pick(0, Alphabet.size() - 1);
    for (int i = 0; i < 150; ++i) {
        std::string typed;
        for (std::size_t n = length(random); n > 0; --n)
            typed += Alphabet[pick(random)];
        typed += "\n" + Sentinel;
        const Taken kernel = kernelTakes(pty, typed, editing.echo);
        const Taken held = heldTakes(editing, typed);
        ASSERT_EQ(held.reads, kernel.reads) << "typed " << ::testing::PrintToString(typed);
        ASSERT_EQ(held.echo, kernel.echo) << "typed " << ::testing::PrintToString(typed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, HeldLineAgainstTheTerminal,
    ::testing::Values(Settings{"Fresh", [](termios&) {}},
                      Settings{"NoEchoctl", [](termios& s) { off(s, ECHOCTL); }},
                      Settings{"NoEchoe", [](termios& s) { off(s, ECHOE); }},
                      Settings{"NoEchok", [](termios& s) { off(s, ECHOK); }},
                      Settings{"NoEchoke", [](termios& s) { off(s, ECHOKE); }},
                      Settings{"NoEcho", [](termios& s) { off(s, ECHO); }},
                      Settings{"NoIexten", [](termios& s) { off(s, IEXTEN); }},
                      Settings{"NoIcrnl",
                               [](termios& s) { s.c_iflag &= ~static_cast<tcflag_t>(ICRNL); }},
                      Settings{"Iutf8", [](termios& s) { s.c_iflag |= IUTF8; }},
                      Settings{"EraseHash", [](termios& s) { s.c_cc[VERASE] = '#'; }},
                      Settings{"EraseCtrlH", [](termios& s) { s.c_cc[VERASE] = '\b'; }},
                      Settings{"KillAndEofOff",
                               [](termios& s) {
                                   s.c_cc[VKILL] = _POSIX_VDISABLE;
                                   s.c_cc[VEOF] = _POSIX_VDISABLE;
                               }}),
    [](const ::testing::TestParamInfo<Settings>& param) { return std::string(param.param.name); });

} // namespace
} // namespace e2r
