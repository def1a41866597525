/*
 * Parses numbers, IPv4 addresses and MACs from text, giving either a complete value or nothing.
 * Addresses and MACs are cut at their separators by splitOn, the number of parts is checked, and
 * each part then goes to a parser for one byte. No reason is returned, so the caller words the
 * error.
 */
#include "fleet/values/field_parsers.hpp"

#include <charconv>
#include <vector>

namespace e2r::fleet {

namespace {

// Exactly two hex digits: "3" for "03" is a typing slip more often than a shorthand.
std::optional<std::uint8_t> parseHexByte(std::string_view text) {
    if (text.size() != 2)
        return std::nullopt;
    unsigned value = 0;
    // from_chars stops at the first character that is no digit and still reports success. The
    // check of end is what refuses "1g" or "0x".
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and the byte parsers then refuse the empty
// one. The parts are views into text and must not outlive it.
std::vector<std::string_view> splitOn(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos)
            return parts;
        start = at + 1;
    }
}

// N bytes as hex parts joined by ':' or '-' (one kind), or as decimal parts joined by '.'.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parseMacBytes(std::string_view text) {
    const bool colon = text.find(':') != std::string_view::npos;
    const bool dash = text.find('-') != std::string_view::npos;
    const bool dot = text.find('.') != std::string_view::npos;
    // Exactly one kind of separator may occur, so mixed forms and a run of bare digits are
    // refused. "0.8.220" is read as decimal 0, 8 and 220, "00:08:dc" as the same bytes in hex.
    if (int{colon} + int{dash} + int{dot} != 1)
        return std::nullopt;
    const char separator = colon ? ':' : dash ? '-' : '.';
    const std::vector<std::string_view> parts = splitOn(text, separator);
    if (parts.size() != N)
        return std::nullopt;
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        if (dot) {
            const auto value = parseBoundedDecimal(parts[i], 3, 255);
            if (!value)
                return std::nullopt;
            out[i] = static_cast<std::uint8_t>(*value);
        } else {
            const auto value = parseHexByte(parts[i]);
            if (!value)
                return std::nullopt;
            out[i] = *value;
        }
    }
    return out;
}

} // namespace

std::optional<std::uint32_t> parseBoundedDecimal(std::string_view text, std::size_t maxDigits,
                                                 std::uint32_t limit) {
    // The length limit also keeps the sum below from wrapping: nine digits fit in 32 bits, ten may
    // not. Leading zeros count as digits, so with a maximum of three "007" is 7 and "0007" is
    // refused.
    if (text.empty() || text.size() > maxDigits)
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > limit)
        return std::nullopt;
    return value;
}

// The first number typed becomes out[0]. Each part is decimal even with a leading zero, so "010"
// is 10.
std::optional<Ipv4> parseDottedQuad(std::string_view text) {
    const std::vector<std::string_view> parts = splitOn(text, '.');
    if (parts.size() != 4)
        return std::nullopt;
    Ipv4 out{};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto value = parseBoundedDecimal(parts[i], 3, 255);
        if (!value)
            return std::nullopt;
        out[i] = static_cast<std::uint8_t>(*value);
    }
    return out;
}

std::optional<Mac> parseMacAddress(std::string_view text) {
    return parseMacBytes<6>(text);
}

std::optional<std::array<std::uint8_t, 3>> parseMacTailText(std::string_view text) {
    return parseMacBytes<3>(text);
}

} // namespace e2r::fleet
