// Building the lines the tool writes: decimal numbers, dotted addresses, module names.
// Pure: a line is built in a fixed buffer, then written in one piece.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace e2r {

struct Line {
    std::array<std::uint8_t, 512> bytes{};
    std::size_t length = 0;
};

void add(Line& line, std::string_view text);
void addByte(Line& line, std::uint8_t b);
// Decimal, no sign, no leading zeros.
void addDecimal(Line& line, std::uint32_t value);
// `count` bytes as decimal numbers joined by dots.
void addDotted(Line& line, const std::uint8_t* bytes, std::size_t count);
// A module name as exactly 16 characters, harmless to a terminal: 0x00 as a space,
// 0x01..0x1F and 0x7F..0x9F as '?', every other byte as itself.
void addModuleName(Line& line, const std::uint8_t* name);
std::uint8_t shownNameByte(std::uint8_t b);

inline std::string_view view(const Line& line) {
    return {reinterpret_cast<const char*>(line.bytes.data()), line.length};
}

} // namespace e2r
