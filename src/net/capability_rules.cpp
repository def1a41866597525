/*
 * Looks up one capability bit in two encodings, hexadecimal text and little-endian words. In both
 * functions the return value says whether the input could be read, and the answer goes to an out
 * parameter written only on success, so a caller must test the first before using the second.
 */
#include "net/capability_rules.hpp"

#include "protocol/hex_digits.hpp"

#include <cstring>

namespace e2r {

namespace {

// Assembled byte by byte, so the host's byte order and alignment do not matter: 01 00 00 02 gives
// 0x02000001.
std::uint32_t le32(const std::uint8_t* b) {
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

} // namespace

bool statusSetHas(const char* text, std::size_t length, const char* field, int capability,
                  bool& has) {
    const std::size_t fieldLength = std::strlen(field);
    if (capability < 0 || capability > 63 || fieldLength == 0)
        return false;
    std::size_t line = 0;
    while (line < length) {
        std::size_t end = line;
        while (end < length && text[end] != '\n')
            ++end;
        // "CapEff:\t0000000000000400"
        if (end - line > fieldLength && std::memcmp(text + line, field, fieldLength) == 0 &&
            text[line + fieldLength] == ':') {
            // The colon directly after the name has matched, so a longer name that merely begins
            // with `field` does not get here.
            std::size_t at = line + fieldLength + 1;
            while (at < end && (text[at] == ' ' || text[at] == '\t'))
                ++at;
            std::size_t digits = end - at;
            // Sixteen digits fill the 64 bits exactly; more would push the high ones out of value.
            if (digits == 0 || digits > 16)
                return false;
            std::uint64_t value = 0;
            for (; at < end; ++at) {
                const int d = hexDigitValue(text[at]);
                if (d < 0)
                    return false;
                value = value << 4 | static_cast<std::uint64_t>(d);
            }
            // For the set 0000000000000400 the value is 0x400, so capability 10 is set and its
            // neighbours are not.
            has = ((value >> capability) & 1U) != 0;
            return true;
        }
        line = end + 1;
    }
    return false;
}

bool fileCapabilityGrants(const std::uint8_t* bytes, std::size_t length, int capability,
                          bool& grants) {
    // magic_etc: the revision in the high byte, bit 0 "effective"; then pairs of
    // (permitted, inheritable) 32-bit words, low word first; revision 3 adds the root id.
    constexpr std::uint32_t RevisionMask = 0xFF000000U;
    if (length < 4 || capability < 0 || capability > 63)
        return false;
    const std::uint32_t magic = le32(bytes);
    std::size_t words = 0;
    std::size_t expected = 0;
    switch (magic & RevisionMask) {
    case 0x01000000U:
        words = 1;
        expected = 12;
        break;
    case 0x02000000U:
        words = 2;
        expected = 20;
        break;
    case 0x03000000U:
        words = 2;
        expected = 24;
        break;
    default:
        return false;
    }
    if (length != expected)
        return false;
    const std::size_t word = static_cast<std::size_t>(capability) / 32;
    // Revision 1 has a single word, so a capability from 32 up is reported as unreadable, not as
    // refused.
    if (word >= words)
        return false;
    // Capability 40 is in word 1, read at byte 4 + 8 = 12, and is bit 8 there.
    const std::uint32_t permitted = le32(bytes + 4 + word * 8);
    const bool effective = (magic & 1U) != 0;
    grants = effective && ((permitted >> (capability % 32)) & 1U) != 0;
    return true;
}

} // namespace e2r
