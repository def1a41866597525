// Numbers, dotted addresses and module names as the listing and the editor write them.
#include "app/format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace e2r {
namespace {

// Checks the text helpers that append to a Line: decimal numbers, dotted bytes and 16-byte module
// names, along with the byte filter for names. Each group pairs a table of inputs and expected
// texts with one parameterised test, which builds a fresh Line and compares its view. A sweep over
// all 256 byte values backs up the table for the filter.
struct DecimalCase {
    std::uint32_t value;
    const char* text;
};

class DecimalText : public ::testing::TestWithParam<DecimalCase> {};
TEST_P(DecimalText, HasNoSignAndNoLeadingZeros) {
    Line line;
    // The brackets prove that the number is appended after existing text and that no blank or
    // stray character surrounds it.
    add(line, "<");
    addDecimal(line, GetParam().value);
    add(line, ">");
    EXPECT_EQ(view(line), std::string("<") + GetParam().text + ">");
}
// Zero must still give one digit, 10 and 100 must keep their inner and trailing zeros, and
// 4294967295 is the largest 32-bit value, with ten digits.
INSTANTIATE_TEST_SUITE_P(Format, DecimalText,
                         ::testing::Values(DecimalCase{0, "0"}, DecimalCase{7, "7"},
                                           DecimalCase{10, "10"}, DecimalCase{100, "100"},
                                           DecimalCase{255, "255"}, DecimalCase{1021, "1021"},
                                           DecimalCase{65535, "65535"},
                                           DecimalCase{4294967295U, "4294967295"}));

struct DottedCase {
    std::vector<std::uint8_t> bytes;
    const char* text;
};

class DottedText : public ::testing::TestWithParam<DottedCase> {};
TEST_P(DottedText, JoinsDecimalBytesWithDots) {
    Line line;
    // The byte count decides how many parts are written, so the same call serves 4-byte IP
    // addresses and 6-byte MAC addresses.
    addDotted(line, GetParam().bytes.data(), GetParam().bytes.size());
    EXPECT_EQ(view(line), GetParam().text);
}
// In the hexadecimal row 0x1A gives 26 and 0x5E gives 94. A single byte gets no dot, and an empty
// list gives empty text.
INSTANTIATE_TEST_SUITE_P(Format, DottedText,
                         ::testing::Values(DottedCase{{10, 0, 0, 7}, "10.0.0.7"},
                                           DottedCase{{192, 168, 1, 20}, "192.168.1.20"},
                                           DottedCase{{255, 255, 255, 255}, "255.255.255.255"},
                                           DottedCase{{0, 0, 0, 0}, "0.0.0.0"},
                                           // MAC addresses are decimal, never hexadecimal
                                           DottedCase{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E},
                                                      "0.26.43.60.77.94"},
                                           DottedCase{{0, 8, 220, 1, 2, 3}, "0.8.220.1.2.3"},
                                           DottedCase{{42}, "42"}, DottedCase{{}, ""}));

struct NameByteCase {
    std::uint8_t stored;
    std::uint8_t shown;
};

class NameByte : public ::testing::TestWithParam<NameByteCase> {};
TEST_P(NameByte, ControlBytesAreNeutralised) {
    // Widening to int makes a failure print numbers instead of raw characters, which could
    // themselves be control bytes.
    EXPECT_EQ(int{shownNameByte(GetParam().stored)}, int{GetParam().shown});
}
// The values sit on both sides of each border: 0x1F and 0x20, 0x7E and 0x7F, 0x9F and 0xA0. Zero
// is the one control byte shown as a blank instead of a question mark, and bytes from 0xA0 up pass
// unchanged.
INSTANTIATE_TEST_SUITE_P(Format, NameByte,
                         ::testing::Values(NameByteCase{0x00, ' '}, NameByteCase{0x01, '?'},
                                           NameByteCase{0x07, '?'}, NameByteCase{0x0A, '?'},
                                           NameByteCase{0x0D, '?'}, NameByteCase{0x1B, '?'},
                                           NameByteCase{0x1F, '?'}, NameByteCase{0x20, ' '},
                                           NameByteCase{0x21, '!'}, NameByteCase{'A', 'A'},
                                           NameByteCase{0x7E, '~'}, NameByteCase{0x7F, '?'},
                                           NameByteCase{0x80, '?'}, NameByteCase{0x9B, '?'},
                                           NameByteCase{0x9F, '?'}, NameByteCase{0xA0, 0xA0},
                                           NameByteCase{0xC3, 0xC3}, NameByteCase{0xFF, 0xFF}));

// Whatever a module calls itself, no byte that a terminal takes as a command reaches it.
TEST(NameByteSweep, NoControlByteIsEverShown) {
    // The counter is an int because an 8-bit one would wrap from 255 to 0 and never end the loop.
    for (int b = 0; b < 256; ++b) {
        const int shown = shownNameByte(static_cast<std::uint8_t>(b));
        // The second range covers DEL at 0x7F and the C1 controls 0x80 to 0x9F, where 0x9B alone
        // can start a terminal sequence.
        EXPECT_FALSE(shown < 0x20 || (shown >= 0x7F && shown <= 0x9F)) << "byte " << b;
    }
}

struct NameCase {
    const char* name;
    std::string stored; // 16 bytes
    std::string shown;
};

class ModuleNameText : public ::testing::TestWithParam<NameCase> {};
TEST_P(ModuleNameText, IsAlwaysSixteenCharacters) {
    const NameCase& k = GetParam();
    // addModuleName gets a pointer without a length, so a case with fewer than 16 bytes must stop
    // here before it is read past its end.
    ASSERT_EQ(k.stored.size(), 16U);
    Line line;
    add(line, "\t");
    addModuleName(line, reinterpret_cast<const std::uint8_t*>(k.stored.data()));
    add(line, "\t");
    // Sixteen name characters plus the two tabs make 18, whatever the name holds.
    EXPECT_EQ(line.length, 18U);
    EXPECT_EQ(view(line), "\t" + k.shown + "\t");
}
// Names with zero bytes are built with an explicit length, since a plain literal would end at the
// first zero. The literal is split after \x9b because the following 2 would otherwise be read as
// part of the hexadecimal escape. Each replaced byte becomes exactly one character, so the columns
// after it do not shift.
INSTANTIATE_TEST_SUITE_P(
    Format, ModuleNameText,
    ::testing::Values(NameCase{"Letters", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"},
                      NameCase{"PaddedWithBlanks", "Port 7          ", "Port 7          "},
                      // Zero bytes are shown as blanks, and nothing is cut at the first one.
                      NameCase{"ZerosInside", std::string("AB\0\0CD", 6) + std::string(10, '\0'),
                               "AB  CD          "},
                      NameCase{"AllZero", std::string(16, '\0'), std::string(16, ' ')},
                      NameCase{"TitleEscape",
                               "\x1b]0;evil\x07"
                               "xxxxxxx",
                               "?]0;evil?xxxxxxx"},
                      NameCase{"LineEndsAndC1",
                               "a\r\nb\x9b"
                               "2J\x7f\x85\xa0\xe9xyzwv",
                               "a??b?2J??\xa0\xe9xyzwv"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

} // namespace
} // namespace e2r
