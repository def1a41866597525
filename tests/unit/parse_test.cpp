// Dotted IPv4 addresses, MAC tails, decimal numbers and port words as the editor takes them.
#include "console/parse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace e2r {
namespace {

InputWord wordOf(const std::string& text) {
    InputWord w;
    std::copy(text.begin(), text.end(), w.text.begin());
    return w;
}

// The word's bytes up to its final zero byte, with the zero bytes the parser wrote inside.
std::string bytesBeforeTheEnd(const InputWord& w, std::size_t originalLength) {
    return std::string(reinterpret_cast<const char*>(w.text.data()), originalLength);
}

const std::uint8_t* textOf(const std::string& s) {
    return reinterpret_cast<const std::uint8_t*>(s.c_str());
}

// Output bytes with room behind them, so a write past the last output byte shows.
template <std::size_t N> struct GuardedOutput {
    std::array<std::uint8_t, N> out{};
    std::array<std::uint8_t, 8> guard{0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
    bool guardIntact() const {
        return std::all_of(guard.begin(), guard.end(), [](std::uint8_t b) { return b == 0x5A; });
    }
};

struct DottedCase {
    std::string text;
    bool ok;
    std::vector<std::uint8_t> bytes; // meaningful only when ok
    std::string afterwards;          // the word's bytes after the scan, cut dots as zeros
};

std::string cut(std::initializer_list<const char*> parts) {
    std::string s;
    bool first = true;
    for (const char* p : parts) {
        if (!first)
            s.push_back('\0');
        s += p;
        first = false;
    }
    return s;
}

template <std::size_t N>
void checkDotted(const DottedCase& k, bool (*parse)(InputWord&, std::array<std::uint8_t, N>&)) {
    InputWord word = wordOf(k.text);
    GuardedOutput<N> result;
    EXPECT_EQ(parse(word, result.out), k.ok);
    EXPECT_TRUE(result.guardIntact()) << "written beyond the output bytes";
    if (k.ok) {
        ASSERT_EQ(k.bytes.size(), N);
        EXPECT_TRUE(std::equal(result.out.begin(), result.out.end(), k.bytes.begin()));
    }
    // Every dot the scan passed is now a zero byte; the rest of the word is untouched.
    EXPECT_EQ(bytesBeforeTheEnd(word, k.text.size()), k.afterwards);
    EXPECT_EQ(word.text[k.text.size()], 0);
}

std::string dottedName(const ::testing::TestParamInfo<DottedCase>& info) {
    std::string name = "Case" + std::to_string(info.index) + "_";
    for (char c : info.param.text.substr(0, 24))
        name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return name;
}

const std::string above32 = "4294967296";      // 2^32: would wrap to 0 if cut to 32 bits
const std::string huge = std::string(60, '9'); // far beyond any integer type
const std::string intMax = "2147483647";

const DottedCase ipv4Cases[] = {
    {"192.168.1.5", true, {192, 168, 1, 5}, cut({"192", "168", "1", "5"})},
    {"0001.002.03.4", true, {1, 2, 3, 4}, cut({"0001", "002", "03", "4"})},
    {"1.2.3.256", true, {1, 2, 3, 0}, cut({"1", "2", "3", "256"})},
    {"1.2.3.300", true, {1, 2, 3, 44}, cut({"1", "2", "3", "300"})},
    {"1.2.3.2147483648", true, {1, 2, 3, 255}, cut({"1", "2", "3", "2147483648"})},
    {"1.2.3." + above32, true, {1, 2, 3, 255}, cut({"1", "2", "3", above32.c_str()})},
    {"1.2.3." + huge, true, {1, 2, 3, 255}, cut({"1", "2", "3", huge.c_str()})},
    {intMax + ".1.1.1", true, {255, 1, 1, 1}, cut({intMax.c_str(), "1", "1", "1"})},
    {"0.0.0.0", true, {0, 0, 0, 0}, cut({"0", "0", "0", "0"})},
    {"255.255.255.255", true, {255, 255, 255, 255}, cut({"255", "255", "255", "255"})},
    {".1.2.3", true, {0, 1, 2, 3}, cut({"", "1", "2", "3"})},
    {"1.2.3.", true, {1, 2, 3, 0}, cut({"1", "2", "3", ""})},
    {"1..2.3", true, {1, 0, 2, 3}, cut({"1", "", "2", "3"})},
    {"...", true, {0, 0, 0, 0}, cut({"", "", "", ""})},
    {"1.2.3", false, {}, cut({"1", "2", "3"})},
    // The fourth dot stops the scan before it is cut.
    {"1.2.3.4.5", false, {}, cut({"1", "2", "3", "4.5"})},
    {"1..2.3.4", false, {}, cut({"1", "", "2", "3.4"})},
    {"1.x.3.4", false, {}, cut({"1", "x.3.4"})},
    {"1.-2.3.4", false, {}, cut({"1", "-2.3.4"})},
    {"+1.2.3.4", false, {}, "+1.2.3.4"},
    {"1.2.3.4x", false, {}, cut({"1", "2", "3", "4x"})},
    {"1.2.3.4 ", false, {}, cut({"1", "2", "3", "4 "})},
    {"1234", false, {}, "1234"},
    {"", false, {}, ""},
    {"a.b.c.d", false, {}, "a.b.c.d"},
};

class Ipv4Parse : public ::testing::TestWithParam<DottedCase> {};
TEST_P(Ipv4Parse, ScansFourDottedNumbers) {
    checkDotted<4>(GetParam(), parseIPv4);
}
INSTANTIATE_TEST_SUITE_P(Parse, Ipv4Parse, ::testing::ValuesIn(ipv4Cases), dottedName);

const DottedCase macCases[] = {
    {"10.20.30", true, {10, 20, 30}, cut({"10", "20", "30"})},
    {"255.256.1", true, {255, 0, 1}, cut({"255", "256", "1"})},
    {"10..20", true, {10, 0, 20}, cut({"10", "", "20"})},
    {"..", true, {0, 0, 0}, cut({"", "", ""})},
    {"007.08.9", true, {7, 8, 9}, cut({"007", "08", "9"})},
    {"1.2." + huge, true, {1, 2, 255}, cut({"1", "2", huge.c_str()})},
    {"0a.1.2", false, {}, "0a.1.2"},
    {"1.ff.2", false, {}, cut({"1", "ff.2"})},
    {"10.20", false, {}, cut({"10", "20"})},
    {"10.20.30.40", false, {}, cut({"10", "20", "30.40"})},
    {"102030", false, {}, "102030"},
};

class MacTailParse : public ::testing::TestWithParam<DottedCase> {};
TEST_P(MacTailParse, ScansThreeDottedNumbers) {
    checkDotted<3>(GetParam(), parseMacTail);
}
INSTANTIATE_TEST_SUITE_P(Parse, MacTailParse, ::testing::ValuesIn(macCases), dottedName);

TEST(DottedParse, AfterSuccessTheWordReadsAsItsFirstNumber) {
    InputWord word = wordOf("192.168.1.5");
    std::array<std::uint8_t, 4> out{};
    ASSERT_TRUE(parseIPv4(word, out));
    EXPECT_STREQ(reinterpret_cast<const char*>(word.text.data()), "192");
    EXPECT_EQ(word.length(), 3U);
}

TEST(DottedParse, StopsAtTheWordsZeroByteNotAtStaleBytesBehindIt) {
    // A longer earlier word left its bytes behind the zero byte of the current one.
    InputWord word = wordOf("1.2.3.4.5.6.7");
    word.text[7] = 0; // the current word is "1.2.3.4"
    std::array<std::uint8_t, 4> out{};
    ASSERT_TRUE(parseIPv4(word, out));
    EXPECT_EQ(out, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

TEST(DottedParse, AWordOf255CharactersIsScannedToItsEnd) {
    // 3 dots and 252 digits: the last part is huge and converts to 255.
    InputWord word = wordOf("1.2.3." + std::string(249, '7'));
    ASSERT_EQ(word.length(), 255U);
    std::array<std::uint8_t, 4> out{};
    ASSERT_TRUE(parseIPv4(word, out));
    EXPECT_EQ(out, (std::array<std::uint8_t, 4>{1, 2, 3, 255}));
}

struct DecimalCase {
    std::string text;
    std::int32_t value;
    std::uint16_t port;
};

const DecimalCase decimalCases[] = {
    {"80", 80, 80},
    {"12ab", 12, 12},
    {"abc", 0, 0},
    {"+80", 80, 80},
    {"-1", -1, 65535},
    {"65535", 65535, 65535},
    {"65536", 65536, 0},
    {"65537", 65537, 1},
    {"2147483647", INT32_MAX, 65535},
    {"2147483648", INT32_MAX, 65535},
    {above32, INT32_MAX, 65535},
    {huge, INT32_MAX, 65535},
    {"-2147483647", -2147483647, 1},
    {"-2147483648", INT32_MIN, 0},
    {"-2147483649", INT32_MIN, 0},
    {"-" + huge, INT32_MIN, 0},
    {"0x10", 0, 0},
    {"007", 7, 7},
    {"+", 0, 0},
    {"-", 0, 0},
    {"", 0, 0},
    {"-0", 0, 0},
    {"+-5", 0, 0},
    {"- 5", 0, 0},
    {"12 34", 12, 12},
    {" \t\n\v\f\r42", 42, 42}, // the six white-space bytes are skipped
    {"\x1c"
     "42",
     0, 0}, // other control bytes are not white space
    {"\xa0"
     "42",
     0, 0}, // nor is a high byte
    {"  -65536x", -65536, 0},
};

class DecimalParse : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(DecimalParse, ClampsToThirtyTwoBitsAndPortsKeepTheLow16) {
    const DecimalCase& k = GetParam();
    EXPECT_EQ(parseDecimal(textOf(k.text)), k.value);
    EXPECT_EQ(portFromWord(textOf(k.text)), k.port);
}

INSTANTIATE_TEST_SUITE_P(Parse, DecimalParse, ::testing::ValuesIn(decimalCases),
                         [](const ::testing::TestParamInfo<DecimalCase>& testInfo) {
                             return "Case" + std::to_string(testInfo.index);
                         });

} // namespace
} // namespace e2r
