// Keys typed during a wait: the queue keeps them in order up to its size, and a word read
// takes them as the terminal's line discipline would have handed them over, with the same
// echo. The expected lines and echoes are what a Linux pseudo-terminal gives for the same
// typed bytes and settings.
#include "console/held_input.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace e2r {
namespace {

TEST(HeldQueue, KeepsBytesInOrderAcrossTheRingsEndUntilFull) {
    HeldQueue q;
    std::uint8_t b = 0;
    EXPECT_FALSE(popHeld(q, b));
    // Move the start near the end of the ring, so that what follows wraps around.
    for (int i = 0; i < 250; ++i) {
        // Each round puts in one byte and takes it out again, so the queue stays empty while its
        // start moves on by one; filling it without this would never cross the ring's end.
        ASSERT_TRUE(pushHeld(q, 1));
        ASSERT_TRUE(popHeld(q, b));
    }
    // The values are the index cut to eight bits, so a byte that is lost, repeated or out of order
    // shows up when the pops below compare against the same formula.
    for (std::size_t i = 0; i < q.bytes.size(); ++i)
        ASSERT_TRUE(pushHeld(q, static_cast<std::uint8_t>(i))) << i;
    EXPECT_EQ(heldRoom(q), 0u);
    // The pops that follow also prove that the refused byte replaced nothing already held, and the
    // failing pop after them that it was not added either.
    EXPECT_FALSE(pushHeld(q, 0xEE)) << "a full queue takes nothing more";
    for (std::size_t i = 0; i < q.bytes.size(); ++i) {
        ASSERT_TRUE(popHeld(q, b));
        EXPECT_EQ(b, static_cast<std::uint8_t>(i));
    }
    EXPECT_FALSE(popHeld(q, b));
    // Room counts free places, not the distance to the ring's end: it is the full size again
    // although the start is no longer where it began.
    EXPECT_EQ(heldRoom(q), q.bytes.size());
}

// One object serves as the context of both callbacks, so a read takes bytes from it and leaves its
// echo in the same place. It outlives the single read: `next` and `echo` carry over, which lets
// one script span several lines.
struct Typed {
    std::string bytes;
    std::size_t next = 0;
    std::string echo;
};

// Returns false once the script is spent and then leaves `b` alone. The end is judged by the
// string's size, so a zero byte in the script is typed like the others.
bool nextTyped(void* context, std::uint8_t& b) {
    auto& t = *static_cast<Typed*>(context);
    if (t.next == t.bytes.size())
        return false;
    b = static_cast<std::uint8_t>(t.bytes[t.next++]);
    return true;
}

void collectEcho(void* context, const std::uint8_t* bytes, std::size_t length) {
    // The echo comes in pieces and is appended by length, not as a C string, so pieces can hold
    // zero bytes and the order of echoing is kept across reads.
    static_cast<Typed*>(context)->echo.append(reinterpret_cast<const char*>(bytes), length);
}

// One read's result: the bytes, and "EOF" after them where the end-of-file key ended it.
using Reads = std::vector<std::string>;

// Reads as the word reader makes them, until the typed bytes are spent.
Reads readAll(const LineEditing& editing, Typed& typed, std::size_t capacity) {
    Reads reads;
    // The same buffer serves every read, so only the first `line.length` bytes belong to the
    // current one; what lies behind them may be left from a longer line.
    std::vector<std::uint8_t> into(capacity);
    for (;;) {
        const HeldLine line =
            takeHeldLine(editing, nextTyped, collectEcho, &typed, into.data(), capacity);
        // Length zero alone does not mean the script is spent: an end-of-file key on an empty line
        // also gives it. Typing "\x04x\r" must yield "EOF" and then "x\n", so the flag is tested
        // too.
        if (line.length == 0 && !line.endOfFile)
            return reads;
        std::string got(reinterpret_cast<const char*>(into.data()), line.length);
        reads.push_back(line.endOfFile ? got + "EOF" : got);
    }
}

LineEditing plain() {
    return LineEditing{};
}
// Changes one switch and leaves the other settings at their defaults, so a case shows the effect
// of that switch alone. The member pointer's type picks between this overload and the one for key
// values.
LineEditing with(bool LineEditing::*flag, bool value) {
    LineEditing e;
    e.*flag = value;
    return e;
}
LineEditing with(int LineEditing::*key, int value) {
    LineEditing e;
    e.*key = value;
    return e;
}

// Erases one column on the screen: step back, overwrite with a blank, step back again. A control
// byte shown as ^A fills two columns and so needs this twice.
const std::string BS = "\b \b";

std::string times(int n, const std::string& s) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

struct LineCase {
    const char* name;
    LineEditing editing;
    std::string typed;
    Reads reads;
    // The echo of all the reads joined together, not of one line.
    std::string echo;
    // Last and with a default, so a case names it only when the room for one read matters.
    std::size_t capacity = 4096;
};

class HeldLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(HeldLineTest, IsHandedOverAndEchoedAsTheTerminalWould) {
    const LineCase& c = GetParam();
    Typed typed{c.typed, 0, {}};
    // This must come before the echo check, since the echo is gathered while the lines are read.
    EXPECT_EQ(readAll(c.editing, typed, c.capacity), c.reads);
    EXPECT_EQ(typed.echo, c.echo);
}

// Literals are split after some hex escapes because an escape swallows every hex digit that
// follows: "\x7f" joined to "C" would be one character. Scripts with a zero byte give their
// length, 5 for A, 0, B, 0x15 and enter, or the string would end at the zero. Erase counts are in
// columns: in "ab cd" the first word erase removes "cd" (2), the second the blank and "ab" (3),
// which makes five.
INSTANTIATE_TEST_SUITE_P(
    Editing, HeldLineTest,
    ::testing::Values(
        LineCase{"enter ends the line as 10", plain(), "AB\rC\r", {"AB\n", "C\n"}, "AB\nC\n"},
        LineCase{"an erase with nothing before it erases nothing",
                 plain(),
                 "\x7f\x7f"
                 "AB\x7f"
                 "C\r",
                 {"AC\n"},
                 "AB" + BS + "C\n"},
        LineCase{"the kill key erases the line so far",
                 plain(),
                 "AB\x15"
                 "CD\r",
                 {"CD\n"},
                 "AB" + BS + BS + "CD\n"},
        LineCase{"the word erase takes the last word and the blanks after it",
                 plain(),
                 "ab cd\x17\x17X\r",
                 {"X\n"},
                 "ab cd" + times(5, BS) + "X\n"},
        LineCase{"the word erase stops at punctuation",
                 plain(),
                 "1.2.3.4\x17\r",
                 {"1.2.3.\n"},
                 "1.2.3.4" + BS + "\n"},
        LineCase{"underscore belongs to a word, a hyphen does not",
                 plain(),
                 "ab_c-d\x17\r",
                 {"ab_c-\n"},
                 "ab_c-d" + BS + "\n"},
        LineCase{"the end-of-file key ends the line without itself",
                 plain(),
                 "AB\x04"
                 "CD\r",
                 {"ABEOF", "CD\n"},
                 "ABCD\n"},
        LineCase{"the end-of-file key alone ends the input for one read",
                 plain(),
                 "\x04x\r",
                 {"EOF", "x\n"},
                 "x\n"},
        LineCase{"control bytes echo as ^X and erase as two columns",
                 plain(),
                 "AB\x01\x7f\r",
                 {"AB\n"},
                 "AB^A" + BS + BS + "\n"},
        LineCase{"an escape sequence is killed whole",
                 plain(),
                 "A\x1b[A\x15\r",
                 {"\n"},
                 "A^[[A" + times(5, BS) + "\n"},
        LineCase{"Backspace is an ordinary byte while the erase key is 127",
                 plain(),
                 "AB\x08\r",
                 {"AB\x08\n"},
                 "AB^H\n"},
        LineCase{"an erase takes one byte of a UTF-8 character without IUTF8",
                 plain(),
                 "\xc3\xa9\x7f\r",
                 {"\xc3\n"},
                 "\xc3\xa9" + BS + "\n"},
        LineCase{"with IUTF8 the whole character",
                 with(&LineEditing::utf8, true),
                 "x\xc3\xa9\x7f\r",
                 {"x\n"},
                 "x\xc3\xa9" + BS + "\n"},
        LineCase{"a Latin-1 letter belongs to a word",
                 plain(),
                 "a \xe9\xe9\x17\r",
                 {"a \n"},
                 "a \xe9\xe9" + BS + BS + "\n"},
        LineCase{"a changed erase key, and 127 then an ordinary byte",
                 with(&LineEditing::erase, '#'),
                 "AB#C\x7f\r",
                 {"AC\x7f\n"},
                 "AB" + BS + "C^?\n"},
        LineCase{"an editing key switched off is an ordinary byte, and 0 matches none",
                 with(&LineEditing::kill, NoEditChar),
                 std::string("A\0B\x15\r", 5),
                 {std::string("A\0B\x15\n", 5)},
                 "A^@B^U\n"},
        LineCase{"no word erase without IEXTEN",
                 with(&LineEditing::extended, false),
                 "AB\x17"
                 "C\r",
                 {"AB\x17"
                  "C\n"},
                 "AB^WC\n"},
        LineCase{"without ECHOCTL control bytes echo as they are and erase unseen",
                 with(&LineEditing::echoControl, false),
                 "A\x01\x7f\x15\r",
                 {"\n"},
                 "A\x01" + BS + "\n"},
        LineCase{"without ECHOE an erase echoes the erase key",
                 with(&LineEditing::echoErase, false),
                 "AB\x7f"
                 "C\r",
                 {"AC\n"},
                 "AB^?C\n"},
        LineCase{"without ECHOKE a kill echoes the kill key and a line end",
                 with(&LineEditing::echoKillErase, false),
                 "AB\x15"
                 "C\r",
                 {"C\n"},
                 "AB^U\nC\n"},
        LineCase{"without ECHOK and ECHOKE a kill echoes the kill key alone",
                 [] {
                     // Two switches have to change together here, which `with` cannot do. With
                     // only `echoKillErase` off, as in the case before, a line end still follows
                     // ^U.
                     LineEditing e;
                     e.echoKill = false;
                     e.echoKillErase = false;
                     return e;
                 }(),
                 "AB\x15"
                 "C\r",
                 {"C\n"},
                 "AB^UC\n"},
        LineCase{"with echo off the editing still applies",
                 with(&LineEditing::echo, false),
                 "AB\x7f"
                 "C\x15"
                 "DE\x17"
                 "F\r",
                 {"F\n"},
                 ""},
        LineCase{"without ICRNL enter is a control byte",
                 with(&LineEditing::crToNewline, false),
                 "AB\rC\n",
                 {"AB\rC\n"},
                 "AB^MC\n"},
        LineCase{"without ICANON nothing edits, and a typed 10 echoes as ^J",
                 with(&LineEditing::canonical, false),
                 "A\x7f\x15\x17\x04\n\r",
                 {"A\x7f\x15\x17\x04\n", "\n"},
                 "A^?^U^W^D^J\n"},
        LineCase{"a line not ended when the typed bytes run out",
                 plain(),
                 "AB\x7f"
                 "C",
                 {"AC"},
                 "AB" + BS + "C"},
        LineCase{"a line longer than the room is handed over in parts",
                 plain(),
                 "ABCDEF\r",
                 {"ABCD", "EF\n"},
                 "ABCDEF\n",
                 4}),
    [](const ::testing::TestParamInfo<LineCase>& param) {
        // GoogleTest takes only letters, digits and underscores in a parameter name and needs each
        // to be unique, so two descriptions must not differ in punctuation alone. "enter ends the
        // line as 10" becomes "enter_ends_the_line_as_10".
        std::string name;
        for (const char* p = param.param.name; *p != 0; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

} // namespace
} // namespace e2r
