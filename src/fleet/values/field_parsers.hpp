// The strict forms of numbers, addresses and MACs, shared by the fields and other inputs:
// no sign, no blanks, no shorthand, nothing wrapped or cut.
#pragma once

#include "protocol/records.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace e2r::fleet {

// A decimal number of 1..maxDigits digits, no sign, no blanks, at most `limit`.
std::optional<std::uint32_t> parseBoundedDecimal(std::string_view text, std::size_t maxDigits,
                                                 std::uint32_t limit);
std::optional<Ipv4> parseDottedQuad(std::string_view text);
// Six bytes in colon or dash hex (either case, two digits each) or dotted decimal.
std::optional<Mac> parseMacAddress(std::string_view text);
// Three bytes in the same forms: the last three of a MAC.
std::optional<std::array<std::uint8_t, 3>> parseMacTailText(std::string_view text);

} // namespace e2r::fleet
