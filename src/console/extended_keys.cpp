#include "console/extended_keys.hpp"

namespace e2r {

namespace {

constexpr std::uint8_t Nul = 0x00; // prefix of the function keys
constexpr std::uint8_t Ext = 0xE0; // prefix of the grey keys

struct ModifiedCodes {
    KeyCodes plain, shift, ctrl, alt;
};

constexpr KeyCodes pair(std::uint8_t prefix, std::uint8_t second) {
    KeyCodes k;
    k.code = {prefix, second};
    k.count = 2;
    return k;
}

// Grey keys: Shift does not change their codes.
constexpr ModifiedCodes grey(std::uint8_t plain, std::uint8_t ctrl, std::uint8_t alt) {
    return {pair(Ext, plain), pair(Ext, plain), pair(Ext, ctrl), pair(Nul, alt)};
}
// F1 to F10 (n = 0..9).
constexpr ModifiedCodes function(std::uint8_t n) {
    return {pair(Nul, static_cast<std::uint8_t>(59 + n)),
            pair(Nul, static_cast<std::uint8_t>(84 + n)),
            pair(Nul, static_cast<std::uint8_t>(94 + n)),
            pair(Nul, static_cast<std::uint8_t>(104 + n))};
}
// F11 and F12 (n = 0, 1).
constexpr ModifiedCodes highFunction(std::uint8_t n) {
    return {pair(Ext, static_cast<std::uint8_t>(133 + n)),
            pair(Ext, static_cast<std::uint8_t>(135 + n)),
            pair(Ext, static_cast<std::uint8_t>(137 + n)),
            pair(Ext, static_cast<std::uint8_t>(139 + n))};
}

// In the order of ExtendedKey.
constexpr ModifiedCodes keyTable[ExtendedKeyCount] = {
    grey(72, 141, 152), grey(80, 145, 160), grey(77, 116, 157), grey(75, 115, 155),
    grey(71, 119, 151), grey(79, 117, 159), grey(82, 146, 162), grey(83, 147, 163),
    grey(73, 132, 153), grey(81, 118, 161), function(0),        function(1),
    function(2),        function(3),        function(4),        function(5),
    function(6),        function(7),        function(8),        function(9),
    highFunction(0),    highFunction(1),
};

} // namespace

KeyCodes extendedKeyCodes(ExtendedKey key, KeyModifier modifier) {
    const auto index = static_cast<std::uint8_t>(key);
    if (index >= ExtendedKeyCount)
        return KeyCodes{};
    const ModifiedCodes& k = keyTable[index];
    switch (modifier) {
    case KeyModifier::None:
        return k.plain;
    case KeyModifier::Shift:
        return k.shift;
    case KeyModifier::Ctrl:
        return k.ctrl;
    case KeyModifier::Alt:
        return k.alt;
    }
    return KeyCodes{};
}

} // namespace e2r
