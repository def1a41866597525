// The typed values the editor stores: dotted IPv4 addresses, MAC tails, decimal numbers.
#pragma once

#include "console/word_reader.hpp"

#include <array>
#include <cstdint>

namespace e2r {

// Four dotted decimal numbers. Each dot the scan passes is overwritten with a zero byte, so
// after success the word reads as its first number. Numbers wrap to their low 8 bits.
bool parseIPv4(InputWord& word, std::array<std::uint8_t, 4>& out);
// Three dotted decimal numbers: bytes 3, 4 and 5 of a MAC address.
bool parseMacTail(InputWord& word, std::array<std::uint8_t, 3>& out);
// Optional white space, one optional sign, decimal digits; clamped to 32 bits; never fails.
std::int32_t parseDecimal(const std::uint8_t* text);
// The low 16 bits, as port words store them.
inline std::uint16_t portFromWord(const std::uint8_t* text) {
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(parseDecimal(text)) & 0xFFFFU);
}

} // namespace e2r
