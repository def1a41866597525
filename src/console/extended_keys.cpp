/*
 * Finds the codes of an extended key by scanning a constant table with one row for a key and one
 * column for each modifier state. The key picks the row, the modifier picks the column, and the
 * caller gets a copy of that entry. Nothing is kept between calls, so they may come in any order.
 */
#include "console/extended_keys.hpp"

namespace e2r {

namespace {

struct ExtendedKeyCodes {
    ExtendedKey key;
    // Rows are filled by position, so this order must match the table's columns; two swapped
    // fields would still compile and give wrong codes.
    KeyCodes plain, shift, ctrl, alt;
};

using enum ExtendedKey;

// Shift leaves the grey keys' codes as they are; Alt gives them the prefix 0.
// clang-format off
constexpr ExtendedKeyCodes extendedKeys[] = {
    //             alone           Shift           Ctrl            Alt
    {Up,       pair(Ext, 72),  pair(Ext, 72),  pair(Ext, 141), pair(Nul, 152)},
    {Down,     pair(Ext, 80),  pair(Ext, 80),  pair(Ext, 145), pair(Nul, 160)},
    {Right,    pair(Ext, 77),  pair(Ext, 77),  pair(Ext, 116), pair(Nul, 157)},
    {Left,     pair(Ext, 75),  pair(Ext, 75),  pair(Ext, 115), pair(Nul, 155)},
    {Home,     pair(Ext, 71),  pair(Ext, 71),  pair(Ext, 119), pair(Nul, 151)},
    {End,      pair(Ext, 79),  pair(Ext, 79),  pair(Ext, 117), pair(Nul, 159)},
    {Insert,   pair(Ext, 82),  pair(Ext, 82),  pair(Ext, 146), pair(Nul, 162)},
    {Delete,   pair(Ext, 83),  pair(Ext, 83),  pair(Ext, 147), pair(Nul, 163)},
    {PageUp,   pair(Ext, 73),  pair(Ext, 73),  pair(Ext, 132), pair(Nul, 153)},
    {PageDown, pair(Ext, 81),  pair(Ext, 81),  pair(Ext, 118), pair(Nul, 161)},
    {F1,       pair(Nul, 59),  pair(Nul, 84),  pair(Nul, 94),  pair(Nul, 104)},
    {F2,       pair(Nul, 60),  pair(Nul, 85),  pair(Nul, 95),  pair(Nul, 105)},
    {F3,       pair(Nul, 61),  pair(Nul, 86),  pair(Nul, 96),  pair(Nul, 106)},
    {F4,       pair(Nul, 62),  pair(Nul, 87),  pair(Nul, 97),  pair(Nul, 107)},
    {F5,       pair(Nul, 63),  pair(Nul, 88),  pair(Nul, 98),  pair(Nul, 108)},
    {F6,       pair(Nul, 64),  pair(Nul, 89),  pair(Nul, 99),  pair(Nul, 109)},
    {F7,       pair(Nul, 65),  pair(Nul, 90),  pair(Nul, 100), pair(Nul, 110)},
    {F8,       pair(Nul, 66),  pair(Nul, 91),  pair(Nul, 101), pair(Nul, 111)},
    {F9,       pair(Nul, 67),  pair(Nul, 92),  pair(Nul, 102), pair(Nul, 112)},
    {F10,      pair(Nul, 68),  pair(Nul, 93),  pair(Nul, 103), pair(Nul, 113)},
    {F11,      pair(Ext, 133), pair(Ext, 135), pair(Ext, 137), pair(Ext, 139)},
    {F12,      pair(Ext, 134), pair(Ext, 136), pair(Ext, 138), pair(Ext, 140)},
};
// clang-format on

} // namespace

KeyCodes extendedKeyCodes(ExtendedKey key, KeyModifier modifier) {
    for (const ExtendedKeyCodes& k : extendedKeys) {
        // Rows are matched by their key, not indexed by the enum's value, so their order is free.
        if (k.key != key)
            continue;
        // For example, F5 with Shift gives 0 and 88, and Up with Ctrl gives 224 and 141.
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
    }
    // Also reached with a modifier outside the four; the count of 0 makes decodeNextKey read on.
    return KeyCodes{};
}

} // namespace e2r
