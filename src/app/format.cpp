/*
 * Builds output text in a Line whose length grows only in addByte, so that one bounds check covers
 * the other functions too: bytes past the 512th are dropped without an error.
 */
#include "app/format.hpp"

#include "protocol/records.hpp"

namespace e2r {

void addByte(Line& line, std::uint8_t b) {
    if (line.length < line.bytes.size())
        line.bytes[line.length++] = b;
}

void add(Line& line, std::string_view text) {
    for (char c : text)
        addByte(line, static_cast<std::uint8_t>(c));
}

void addDecimal(Line& line, std::uint32_t value) {
    // Ten digits hold the largest 32-bit value, 4294967295. They are stored lowest first, 192 as
    // 2, 9, 1, and then written backwards.
    std::array<std::uint8_t, 10> digits{};
    std::size_t n = 0;
    // The body runs once even for zero, which gives "0", not an empty text.
    do {
        digits[n++] = static_cast<std::uint8_t>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        addByte(line, digits[--n]);
}

void addDotted(Line& line, const std::uint8_t* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            addByte(line, '.');
        addDecimal(line, bytes[i]);
    }
}

std::uint8_t shownNameByte(std::uint8_t b) {
    if (b == 0x00)
        return ' ';
    if (b < 0x20 || (b >= 0x7F && b <= 0x9F))
        return '?';
    return b;
}

void addModuleName(Line& line, const std::uint8_t* name) {
    for (std::size_t i = 0; i < NameSize; ++i)
        addByte(line, shownNameByte(name[i]));
}

} // namespace e2r
