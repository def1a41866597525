// Key events of the Windows console to key codes: characters, the extended keys' two PC BIOS
// codes (the same codes the terminal's escape sequences give), and the events that are no
// key at all.
#include "console/console_keys.hpp"
#include "console/key_decoder.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace e2r {
namespace {

constexpr std::uint32_t LeftAlt = 0x02, RightCtrl = 0x04, LeftCtrl = 0x08, Shift = 0x10,
                        NumLock = 0x20, Enhanced = 0x100;

ConsoleKeyEvent down(std::uint16_t virtualKey, std::uint16_t character = 0,
                     std::uint32_t state = 0) {
    ConsoleKeyEvent e;
    e.keyDown = true;
    e.virtualKey = virtualKey;
    e.character = character;
    e.controlState = state;
    return e;
}

std::vector<int> codesOf(const KeyCodes& k) {
    std::vector<int> out;
    for (std::uint8_t i = 0; i < k.count; ++i)
        out.push_back(k.code[i]);
    return out;
}

struct EventCase {
    const char* name;
    ConsoleKeyEvent event;
    ConsoleKeyKind kind;
    std::vector<int> codes; // for Codes
};

class ConsoleKey : public ::testing::TestWithParam<EventCase> {};

TEST_P(ConsoleKey, HasItsMeaning) {
    const EventCase& c = GetParam();
    const ConsoleKeyMeaning m = meaningOfConsoleKey(c.event);
    EXPECT_EQ(m.kind, c.kind) << c.name;
    if (c.kind == ConsoleKeyKind::Codes) {
        EXPECT_EQ(codesOf(m.codes), c.codes) << c.name;
    }
}

std::string caseName(const ::testing::TestParamInfo<EventCase>& param) {
    std::string name;
    for (const char* p = param.param.name; *p != 0; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

ConsoleKeyEvent released(ConsoleKeyEvent e) {
    e.keyDown = false;
    return e;
}

INSTANTIATE_TEST_SUITE_P(
    Events, ConsoleKey,
    ::testing::Values(
        EventCase{"letter", down('A', 'a'), ConsoleKeyKind::Character, {}},
        EventCase{"letter released", released(down('A', 'a')), ConsoleKeyKind::Skip, {}},
        EventCase{"Ctrl+C as a key", down('C', 3, LeftCtrl), ConsoleKeyKind::Character, {}},
        EventCase{"Enter", down(0x0D, 13), ConsoleKeyKind::Character, {}},
        EventCase{
            "keypad digit, NumLock on", down(0x67, '7', NumLock), ConsoleKeyKind::Character, {}},
        EventCase{"Escape", down(0x1B, 27), ConsoleKeyKind::Codes, {27}},
        EventCase{"Escape without its character", down(0x1B), ConsoleKeyKind::Codes, {27}},
        EventCase{"interrupt marker", down(InterruptMarkerKey), ConsoleKeyKind::Codes, {3}},
        EventCase{"Page Down", down(0x22, 0, Enhanced), ConsoleKeyKind::Codes, {224, 81}},
        EventCase{"Delete", down(0x2E, 0, Enhanced), ConsoleKeyKind::Codes, {224, 83}},
        EventCase{"Home on the keypad, NumLock off", down(0x24), ConsoleKeyKind::Codes, {224, 71}},
        EventCase{"F1", down(0x70), ConsoleKeyKind::Codes, {0, 59}},
        EventCase{"F7", down(0x76), ConsoleKeyKind::Codes, {0, 65}},
        EventCase{"F10", down(0x79), ConsoleKeyKind::Codes, {0, 68}},
        EventCase{"F12", down(0x7B), ConsoleKeyKind::Codes, {224, 134}},
        EventCase{"Shift+F1", down(0x70, 0, Shift), ConsoleKeyKind::Codes, {0, 84}},
        EventCase{
            "Ctrl+Up", down(0x26, 0, RightCtrl | Enhanced), ConsoleKeyKind::Codes, {224, 141}},
        EventCase{"Alt+Left", down(0x25, 0, LeftAlt), ConsoleKeyKind::Codes, {0, 155}},
        EventCase{"NumLock does not count as a modifier",
                  down(0x26, 0, NumLock),
                  ConsoleKeyKind::Codes,
                  {224, 72}},
        EventCase{
            "Ctrl+Alt+Up: no codes", down(0x26, 0, LeftCtrl | LeftAlt), ConsoleKeyKind::Skip, {}},
        EventCase{"arrow released", released(down(0x26)), ConsoleKeyKind::Skip, {}},
        EventCase{"Shift alone", down(0x10, 0, Shift), ConsoleKeyKind::Skip, {}},
        EventCase{"Ctrl alone", down(0x11, 0, LeftCtrl), ConsoleKeyKind::Skip, {}},
        EventCase{"Alt alone", down(0x12, 0, LeftAlt), ConsoleKeyKind::Skip, {}},
        EventCase{"Caps Lock", down(0x14), ConsoleKeyKind::Skip, {}},
        EventCase{"a key with neither character nor codes", down(0x5B), ConsoleKeyKind::Skip, {}}),
    caseName);

// The console's key events and the terminal's escape sequences end in one table: every
// extended key gives the same codes on both, alone and with each modifier.
TEST(ConsoleKey, AgreesWithTheTerminalDecoder) {
    struct Key {
        std::uint16_t virtualKey;
        std::string sequence; // xterm's, modifier parameter shown as #
    };
    const Key keys[] = {
        {0x26, "[1;#A"},  {0x28, "[1;#B"},  {0x27, "[1;#C"},  {0x25, "[1;#D"},  {0x24, "[1;#H"},
        {0x23, "[1;#F"},  {0x2D, "[2;#~"},  {0x2E, "[3;#~"},  {0x21, "[5;#~"},  {0x22, "[6;#~"},
        {0x70, "[1;#P"},  {0x71, "[1;#Q"},  {0x72, "[1;#R"},  {0x73, "[1;#S"},  {0x74, "[15;#~"},
        {0x75, "[17;#~"}, {0x76, "[18;#~"}, {0x77, "[19;#~"}, {0x78, "[20;#~"}, {0x79, "[21;#~"},
        {0x7A, "[23;#~"}, {0x7B, "[24;#~"},
    };
    struct Modifier {
        std::uint32_t state;
        char parameter;
    };
    const Modifier modifiers[] = {{0, '1'}, {Shift, '2'}, {LeftAlt, '3'}, {LeftCtrl, '5'}};
    for (const Key& key : keys) {
        for (const Modifier& m : modifiers) {
            std::string sequence = "\x1b" + key.sequence;
            sequence[sequence.find('#')] = m.parameter;
            KeyDecoder d;
            KeyCodes fromTerminal;
            for (char c : sequence)
                fromTerminal = decodeByte(d, static_cast<std::uint8_t>(c)).keys;
            const ConsoleKeyMeaning fromConsole =
                meaningOfConsoleKey(down(key.virtualKey, 0, m.state));
            ASSERT_EQ(fromConsole.kind, ConsoleKeyKind::Codes) << sequence.substr(1);
            EXPECT_EQ(codesOf(fromConsole.codes), codesOf(fromTerminal)) << sequence.substr(1);
            EXPECT_EQ(fromTerminal.count, 2) << sequence.substr(1);
        }
    }
}

} // namespace
} // namespace e2r
