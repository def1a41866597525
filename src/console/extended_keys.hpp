// The keys without a character (arrows, the grey keys, F1 to F12) and the two codes of the
// PC BIOS extended keyboard that each gives, alone and with Shift, Ctrl or Alt. One table
// for every platform: the terminal's escape sequences and the Windows console's key events
// both end here.
#pragma once

#include <array>
#include <cstdint>

namespace e2r {

// Up to two key codes: a character, or an extended key's prefix (0 or 224) and second code.
struct KeyCodes {
    std::array<std::uint8_t, 2> code{};
    std::uint8_t count = 0;
};

// The two prefixes of the extended keys.
inline constexpr std::uint8_t Nul = 0x00; // the function keys, Alt with a grey key
inline constexpr std::uint8_t Ext = 0xE0; // the grey keys, F11 and F12

constexpr KeyCodes single(std::uint8_t code) {
    KeyCodes k;
    k.code = {code, 0};
    k.count = 1;
    return k;
}
constexpr KeyCodes pair(std::uint8_t prefix, std::uint8_t second) {
    KeyCodes k;
    k.code = {prefix, second};
    k.count = 2;
    return k;
}

// clang-format off
enum class ExtendedKey : std::uint8_t {
    Up, Down, Right, Left, Home, End, Insert, Delete, PageUp, PageDown,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
};
// clang-format on

enum class KeyModifier : std::uint8_t { None, Shift, Ctrl, Alt };

// No codes for a key outside the table.
KeyCodes extendedKeyCodes(ExtendedKey key, KeyModifier modifier);

} // namespace e2r
