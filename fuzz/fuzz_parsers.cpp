// The three parsers over any text, compared with plain reference versions.
// Input: the text. parseDecimal and portFromWord read it as a zero-terminated string in a
// heap block of exactly its size plus the zero. The address parsers read it as the
// 256-byte input word: its first 256 bytes, a zero behind a shorter text, and behind that
// digits and dots an earlier word may have left. A text of 256 bytes or more may lack the
// zero; the reader never makes such a word, and the parsers must refuse it without
// reading or writing past the word.
// Holds: parseDecimal equals the reference (computed without overflow, then clamped),
// portFromWord is its low 16 bits; parseIPv4 and parseMacTail give the reference's result,
// the same output bytes when they succeed and the same zero bytes cut into the word;
// nothing is written behind their 4- and 3-byte outputs.
#include "console/parse.hpp"
#include "fuzz_support.hpp"

#include <memory>

namespace {

constexpr std::int64_t Int32Max = 2147483647;
constexpr std::int64_t Int32Min = -2147483647 - 1;

bool isDigit(std::uint8_t b) {
    return b >= '0' && b <= '9';
}

// The value of the digits [begin, end), clamped to the largest int32 a positive number
// may give; more than ten significant digits are out of range whatever they are.
std::int64_t digitsValue(const std::uint8_t* begin, const std::uint8_t* end, bool negative) {
    while (begin < end && *begin == '0')
        ++begin;
    const std::int64_t limit = negative ? -Int32Min : Int32Max;
    if (end - begin > 10)
        return limit;
    std::uint64_t value = 0;
    for (const std::uint8_t* p = begin; p < end; ++p)
        value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    return value > static_cast<std::uint64_t>(limit) ? limit : static_cast<std::int64_t>(value);
}

std::int32_t referenceDecimal(const std::uint8_t* text) {
    const std::uint8_t* p = text;
    while (*p == 9 || *p == 10 || *p == 11 || *p == 12 || *p == 13 || *p == 32)
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    const std::uint8_t* digits = p;
    while (isDigit(*p))
        ++p;
    const std::int64_t magnitude = digitsValue(digits, p, negative);
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

// The dotted scan as the address fields are typed: `dots` dots between decimal numbers,
// each dot passed cut to a zero byte, each number taken to its low 8 bits.
template <std::size_t N>
bool referenceDotted(std::array<std::uint8_t, 256>& text, std::array<std::uint8_t, N>& out) {
    const std::size_t dots = N - 1;
    std::size_t dotCount = 0;
    std::size_t partStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::uint8_t c = text[i];
        if (c == 0 || c == '.') {
            if (c == '.' && dotCount == dots)
                return false;
            const std::int64_t value = digitsValue(&text[partStart], &text[i], false);
            out[dotCount] = static_cast<std::uint8_t>(value & 0xFF);
            if (c == 0)
                return dotCount == dots;
            text[i] = 0;
            ++dotCount;
            partStart = i + 1;
        } else if (!isDigit(c)) {
            return false;
        }
    }
    return false; // no zero byte ends the text
}

template <std::size_t N>
void checkAddressParser(bool (*parse)(e2r::InputWord&, std::array<std::uint8_t, N>&),
                        const e2r::InputWord& typed, bool terminated, const char* name) {
    auto word = std::make_unique<e2r::InputWord>(typed);
    auto out = std::make_unique<fuzz::Guarded<std::array<std::uint8_t, N>>>();
    out->value.fill(0x5A);
    const bool got = parse(*word, out->value);
    FUZZ_CHECK(out->guardsIntact(), name);

    std::array<std::uint8_t, 256> text = typed.text;
    std::array<std::uint8_t, N> want{};
    const bool expected = referenceDotted(text, want);
    if (!terminated) {
        FUZZ_CHECK(!got, "a word without its zero byte was accepted");
        return;
    }
    FUZZ_CHECK(got == expected, "an address parser's verdict differs from the reference");
    FUZZ_CHECK(fuzz::sameBytes(word->text, text),
               "an address parser cut the word elsewhere than at the dots it passed");
    if (got)
        FUZZ_CHECK(fuzz::sameBytes(out->value, want),
                   "an address parser's bytes differ from the reference");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = std::make_unique<std::uint8_t[]>(size + 1);
    for (std::size_t i = 0; i < size; ++i)
        text[i] = data[i];
    text[size] = 0;
    const std::int32_t want = referenceDecimal(text.get());
    FUZZ_CHECK(e2r::parseDecimal(text.get()) == want, "parseDecimal differs from the reference");
    FUZZ_CHECK(e2r::portFromWord(text.get()) ==
                   static_cast<std::uint16_t>(static_cast<std::uint32_t>(want) & 0xFFFFU),
               "portFromWord is not the low 16 bits of the number");

    e2r::InputWord typed;
    for (std::size_t i = 0; i < typed.text.size(); ++i)
        typed.text[i] = i < size ? data[i] : static_cast<std::uint8_t>(i % 3 == 0 ? '.' : '7');
    if (size < typed.text.size())
        typed.text[size] = 0;
    bool terminated = false;
    for (std::uint8_t b : typed.text)
        terminated = terminated || b == 0;

    checkAddressParser(e2r::parseIPv4, typed, terminated,
                       "parseIPv4 wrote behind its four output bytes");
    checkAddressParser(e2r::parseMacTail, typed, terminated,
                       "parseMacTail wrote behind its three output bytes");
    return 0;
}
