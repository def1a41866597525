#include "console/parse.hpp"

#include <cstddef>

namespace e2r {

namespace {

bool isDigit(std::uint8_t b) {
    return b >= '0' && b <= '9';
}

// A part is read as a 32-bit decimal, clamped there, and only its low byte kept, so
// "1.2.3.2147483648" gives 255 (the clamp, 0x7FFFFFFF) and "1.2.3.256" gives 0 (the wrap):
// intended, parts are not range-checked.
std::uint8_t lowByte(const std::uint8_t* part) {
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(parseDecimal(part)) & 0xFFU);
}

// The scan shared by both address parsers: `dots` dots, `dots + 1` numbers.
template <std::size_t N> bool parseDotted(InputWord& word, std::array<std::uint8_t, N>& out) {
    constexpr std::size_t dots = N - 1;
    std::size_t dotCount = 0;
    std::size_t partStart = 0;
    std::size_t i = 0;
    for (; i < word.text.size() && word.text[i] != 0; ++i) {
        std::uint8_t c = word.text[i];
        if (c == '.') {
            if (dotCount == dots)
                return false;
            word.text[i] = 0;
            out[dotCount++] = lowByte(&word.text[partStart]);
            partStart = i + 1;
        } else if (!isDigit(c)) {
            return false;
        }
    }
    if (i == word.text.size())
        return false; // no terminator: not a word this reader made
    out[dotCount] = lowByte(&word.text[partStart]);
    return dotCount == dots;
}

} // namespace

bool parseIPv4(InputWord& word, std::array<std::uint8_t, 4>& out) {
    return parseDotted(word, out);
}

bool parseMacTail(InputWord& word, std::array<std::uint8_t, 3>& out) {
    return parseDotted(word, out);
}

std::int32_t parseDecimal(const std::uint8_t* text) {
    std::size_t i = 0;
    while (isWhiteSpace(text[i]))
        ++i;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate as a positive magnitude and stop growing once past the 32-bit range.
    constexpr std::int64_t limit = 2147483648LL;
    std::int64_t value = 0;
    for (; isDigit(text[i]); ++i)
        if (value <= limit)
            value = value * 10 + (text[i] - '0');
    if (negative)
        return value >= limit ? INT32_MIN : static_cast<std::int32_t>(-value);
    return value >= limit ? INT32_MAX : static_cast<std::int32_t>(value);
}

} // namespace e2r
