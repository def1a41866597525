#include "console/console_keys.hpp"

namespace e2r {

namespace {

// The console's virtual-key codes and modifier flags the tool knows.
constexpr std::uint16_t VkEscape = 0x1B;
constexpr std::uint32_t RightAlt = 0x01, LeftAlt = 0x02, RightCtrl = 0x04, LeftCtrl = 0x08,
                        Shift = 0x10;

struct VirtualKey {
    std::uint16_t code;
    ExtendedKey key;
};
using enum ExtendedKey;
constexpr VirtualKey virtualKeys[] = {
    {0x26, Up},     {0x28, Down},   {0x27, Right},  {0x25, Left},     {0x24, Home}, {0x23, End},
    {0x2D, Insert}, {0x2E, Delete}, {0x21, PageUp}, {0x22, PageDown}, {0x70, F1},   {0x71, F2},
    {0x72, F3},     {0x73, F4},     {0x74, F5},     {0x75, F6},       {0x76, F7},   {0x77, F8},
    {0x78, F9},     {0x79, F10},    {0x7A, F11},    {0x7B, F12},
};

// One modifier alone picks its codes, as with the terminal's sequences; a mix gives none.
bool modifierOf(std::uint32_t state, KeyModifier& out) {
    const bool alt = (state & (RightAlt | LeftAlt)) != 0;
    const bool ctrl = (state & (RightCtrl | LeftCtrl)) != 0;
    const bool shift = (state & Shift) != 0;
    if (alt + ctrl + shift > 1)
        return false;
    out = alt     ? KeyModifier::Alt
          : ctrl  ? KeyModifier::Ctrl
          : shift ? KeyModifier::Shift
                  : KeyModifier::None;
    return true;
}

bool isHighSurrogate(std::uint16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(std::uint16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The character's bytes for one press; 0 while only its first half has come, and for a
// second half without a first.
std::size_t characterBytes(ConsoleKeyReader& reader, std::uint16_t unit, CharacterToBytes toBytes) {
    if (isHighSurrogate(unit)) {
        reader.highSurrogate = unit;
        return 0;
    }
    std::array<std::uint16_t, 2> units{unit, 0};
    std::size_t count = 1;
    if (isLowSurrogate(unit)) {
        if (reader.highSurrogate == 0)
            return 0;
        units = {reader.highSurrogate, unit};
        count = 2;
    }
    reader.highSurrogate = 0;
    const std::size_t n = toBytes(units.data(), count, reader.codes.data(), reader.codes.size());
    return n < reader.codes.size() ? n : reader.codes.size();
}

} // namespace

ConsoleKeyMeaning meaningOfConsoleKey(const ConsoleKeyEvent& event) {
    if (!event.keyDown)
        return {};
    if (event.virtualKeyCode == InterruptMarkerKey && event.unicodeChar == 0)
        return {ConsoleKeyKind::Codes, single(3)};
    if (event.virtualKeyCode == VkEscape)
        return {ConsoleKeyKind::Codes, single(27)};
    if (event.unicodeChar != 0)
        return {ConsoleKeyKind::Character, {}};
    for (const VirtualKey& v : virtualKeys) {
        if (v.code != event.virtualKeyCode)
            continue;
        KeyModifier modifier{};
        if (!modifierOf(event.controlKeyState, modifier))
            return {};
        return {ConsoleKeyKind::Codes, extendedKeyCodes(v.key, modifier)};
    }
    return {}; // Shift, Ctrl, Alt alone and every key with neither character nor codes
}

bool takeConsoleKeyEvent(ConsoleKeyReader& reader, const ConsoleKeyEvent& event,
                         CharacterToBytes toBytes) {
    const ConsoleKeyMeaning meaning = meaningOfConsoleKey(event);
    std::size_t length = 0;
    if (meaning.kind == ConsoleKeyKind::Codes) {
        for (std::uint8_t i = 0; i < meaning.codes.count; ++i)
            reader.codes[length++] = meaning.codes.code[i];
    } else if (meaning.kind == ConsoleKeyKind::Character) {
        length = characterBytes(reader, event.unicodeChar, toBytes);
    }
    if (length == 0)
        return false;
    reader.length = static_cast<std::uint8_t>(length);
    reader.next = 0;
    // A key held down may come as one event with a repeat count; 0 is taken as one press.
    reader.pressesLeft = event.repeatCount > 0 ? event.repeatCount : 1;
    return true;
}

std::uint8_t nextConsoleCode(ConsoleKeyReader& reader) {
    const std::uint8_t code = reader.codes[reader.next];
    if (++reader.next == reader.length) {
        reader.next = 0;
        --reader.pressesLeft;
    }
    return code;
}

} // namespace e2r
