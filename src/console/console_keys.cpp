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
constexpr VirtualKey virtualKeys[] = {
    {0x26, ExtendedKey::Up},       {0x28, ExtendedKey::Down},   {0x27, ExtendedKey::Right},
    {0x25, ExtendedKey::Left},     {0x24, ExtendedKey::Home},   {0x23, ExtendedKey::End},
    {0x2D, ExtendedKey::Insert},   {0x2E, ExtendedKey::Delete}, {0x21, ExtendedKey::PageUp},
    {0x22, ExtendedKey::PageDown}, {0x70, ExtendedKey::F1},     {0x71, ExtendedKey::F2},
    {0x72, ExtendedKey::F3},       {0x73, ExtendedKey::F4},     {0x74, ExtendedKey::F5},
    {0x75, ExtendedKey::F6},       {0x76, ExtendedKey::F7},     {0x77, ExtendedKey::F8},
    {0x78, ExtendedKey::F9},       {0x79, ExtendedKey::F10},    {0x7A, ExtendedKey::F11},
    {0x7B, ExtendedKey::F12},
};

KeyCodes single(std::uint8_t code) {
    KeyCodes k;
    k.code = {code, 0};
    k.count = 1;
    return k;
}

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

} // namespace

ConsoleKeyMeaning meaningOfConsoleKey(const ConsoleKeyEvent& event) {
    if (!event.keyDown)
        return {};
    if (event.virtualKey == InterruptMarkerKey && event.character == 0)
        return {ConsoleKeyKind::Codes, single(3)};
    if (event.virtualKey == VkEscape)
        return {ConsoleKeyKind::Codes, single(27)};
    if (event.character != 0)
        return {ConsoleKeyKind::Character, {}};
    for (const VirtualKey& v : virtualKeys) {
        if (v.code != event.virtualKey)
            continue;
        KeyModifier modifier{};
        if (!modifierOf(event.controlState, modifier))
            return {};
        return {ConsoleKeyKind::Codes, extendedKeyCodes(v.key, modifier)};
    }
    return {}; // Shift, Ctrl, Alt alone and every key with neither character nor codes
}

} // namespace e2r
