// The codes of the extended keys with each modifier, written out as the PC BIOS extended
// keyboard gives them (INT 16h, function 10h: the scan code in the high byte, 0 or E0h in the
// low byte, as the C runtime's getch hands them on), and checked on every way in: the table,
// the terminal's xterm sequences and the Windows console's key events. A wrong number in the
// table fails here on all three.
#include "console/console_keys.hpp"
#include "console/extended_keys.hpp"
#include "console/key_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace e2r {
namespace {

struct Codes {
    int prefix, second;
};

struct BiosKey {
    const char* name;
    ExtendedKey key;
    std::uint16_t virtualKeyCode;
    const char* xterm; // after ESC, with # for the modifier parameter
    Codes alone, shift, ctrl, alt;
};

// clang-format off
const BiosKey biosKeys[] = {
    //            key                   VK    xterm     alone      Shift      Ctrl        Alt
    {"Up",       ExtendedKey::Up,       0x26, "[1;#A",  {224, 72}, {224, 72}, {224, 141}, {0, 152}},
    {"Down",     ExtendedKey::Down,     0x28, "[1;#B",  {224, 80}, {224, 80}, {224, 145}, {0, 160}},
    {"Right",    ExtendedKey::Right,    0x27, "[1;#C",  {224, 77}, {224, 77}, {224, 116}, {0, 157}},
    {"Left",     ExtendedKey::Left,     0x25, "[1;#D",  {224, 75}, {224, 75}, {224, 115}, {0, 155}},
    {"Home",     ExtendedKey::Home,     0x24, "[1;#H",  {224, 71}, {224, 71}, {224, 119}, {0, 151}},
    {"End",      ExtendedKey::End,      0x23, "[1;#F",  {224, 79}, {224, 79}, {224, 117}, {0, 159}},
    {"Insert",   ExtendedKey::Insert,   0x2D, "[2;#~",  {224, 82}, {224, 82}, {224, 146}, {0, 162}},
    {"Delete",   ExtendedKey::Delete,   0x2E, "[3;#~",  {224, 83}, {224, 83}, {224, 147}, {0, 163}},
    {"PageUp",   ExtendedKey::PageUp,   0x21, "[5;#~",  {224, 73}, {224, 73}, {224, 132}, {0, 153}},
    {"PageDown", ExtendedKey::PageDown, 0x22, "[6;#~",  {224, 81}, {224, 81}, {224, 118}, {0, 161}},
    {"F1",       ExtendedKey::F1,       0x70, "[1;#P",  {0, 59},   {0, 84},   {0, 94},    {0, 104}},
    {"F2",       ExtendedKey::F2,       0x71, "[1;#Q",  {0, 60},   {0, 85},   {0, 95},    {0, 105}},
    {"F3",       ExtendedKey::F3,       0x72, "[1;#R",  {0, 61},   {0, 86},   {0, 96},    {0, 106}},
    {"F4",       ExtendedKey::F4,       0x73, "[1;#S",  {0, 62},   {0, 87},   {0, 97},    {0, 107}},
    {"F5",       ExtendedKey::F5,       0x74, "[15;#~", {0, 63},   {0, 88},   {0, 98},    {0, 108}},
    {"F6",       ExtendedKey::F6,       0x75, "[17;#~", {0, 64},   {0, 89},   {0, 99},    {0, 109}},
    {"F7",       ExtendedKey::F7,       0x76, "[18;#~", {0, 65},   {0, 90},   {0, 100},   {0, 110}},
    {"F8",       ExtendedKey::F8,       0x77, "[19;#~", {0, 66},   {0, 91},   {0, 101},   {0, 111}},
    {"F9",       ExtendedKey::F9,       0x78, "[20;#~", {0, 67},   {0, 92},   {0, 102},   {0, 112}},
    {"F10",      ExtendedKey::F10,      0x79, "[21;#~", {0, 68},   {0, 93},   {0, 103},   {0, 113}},
    {"F11",      ExtendedKey::F11,      0x7A, "[23;#~", {224, 133}, {224, 135}, {224, 137}, {224, 139}},
    {"F12",      ExtendedKey::F12,      0x7B, "[24;#~", {224, 134}, {224, 136}, {224, 138}, {224, 140}},
};
// clang-format on

struct Modifier {
    const char* name;
    KeyModifier modifier;
    char xtermParameter;
    std::uint32_t controlKeyState; // the console's flag, left one of the pair
    Codes BiosKey::*codes;
};
const Modifier modifiers[] = {
    {"alone", KeyModifier::None, '1', 0x00, &BiosKey::alone},
    {"Shift", KeyModifier::Shift, '2', 0x10, &BiosKey::shift},
    {"Ctrl", KeyModifier::Ctrl, '5', 0x08, &BiosKey::ctrl},
    {"Alt", KeyModifier::Alt, '3', 0x02, &BiosKey::alt},
};

std::vector<int> codesOf(const KeyCodes& k) {
    std::vector<int> out;
    for (std::uint8_t i = 0; i < k.count; ++i)
        out.push_back(k.code[i]);
    return out;
}

std::vector<int> fromTerminal(const std::string& sequence) {
    KeyDecoder d;
    std::vector<int> out;
    for (char c : sequence) {
        const DecodeStep step = decodeByte(d, static_cast<std::uint8_t>(c));
        EXPECT_TRUE(step.consumed) << sequence.substr(1);
        for (int code : codesOf(step.keys))
            out.push_back(code);
    }
    EXPECT_FALSE(decoderHoldsPartial(d)) << sequence.substr(1);
    return out;
}

std::vector<int> fromConsole(std::uint16_t virtualKeyCode, std::uint32_t state) {
    ConsoleKeyEvent event;
    event.keyDown = true;
    event.virtualKeyCode = virtualKeyCode;
    event.controlKeyState = state;
    const ConsoleKeyMeaning meaning = meaningOfConsoleKey(event);
    EXPECT_EQ(meaning.kind, ConsoleKeyKind::Codes);
    return codesOf(meaning.codes);
}

TEST(BiosCodes, EveryExtendedKeyWithEveryModifierOnEveryWayIn) {
    for (const BiosKey& key : biosKeys) {
        for (const Modifier& m : modifiers) {
            SCOPED_TRACE(std::string(m.name) + " " + key.name);
            const Codes& bios = key.*(m.codes);
            const std::vector<int> expected{bios.prefix, bios.second};
            EXPECT_EQ(codesOf(extendedKeyCodes(key.key, m.modifier)), expected);
            std::string sequence = std::string("\x1b") + key.xterm;
            sequence[sequence.find('#')] = m.xtermParameter;
            EXPECT_EQ(fromTerminal(sequence), expected) << "from the terminal";
            EXPECT_EQ(fromConsole(key.virtualKeyCode, m.controlKeyState), expected)
                << "from the console";
        }
    }
}

// The right-hand Ctrl and Alt are the same modifiers, and xterm's sequences without a
// modifier parameter are the key alone.
TEST(BiosCodes, RightHandModifiersAndSequencesWithoutParameter) {
    EXPECT_EQ(fromConsole(0x70, 0x04), (std::vector<int>{0, 94}));    // right Ctrl+F1
    EXPECT_EQ(fromConsole(0x7B, 0x01), (std::vector<int>{224, 140})); // right Alt+F12
    EXPECT_EQ(fromTerminal("\x1b[A"), (std::vector<int>{224, 72}));
    EXPECT_EQ(fromTerminal("\x1bOP"), (std::vector<int>{0, 59}));
    EXPECT_EQ(fromTerminal("\x1b[21~"), (std::vector<int>{0, 68}));
}

// Keys that are no extended key of the table but still give two codes.
TEST(BiosCodes, ShiftTabAndCtrlAt) {
    EXPECT_EQ(fromTerminal("\x1b[Z"), (std::vector<int>{0, 15}));
    EXPECT_EQ(fromTerminal(std::string(1, '\0')), (std::vector<int>{0, 3}));
}

} // namespace
} // namespace e2r
