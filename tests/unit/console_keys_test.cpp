// Key events of the Windows console to key codes: what one event is (a character, the
// extended keys' two PC BIOS codes, no key at all), and what a run of events gives once
// repeat counts, modifiers and characters in two halves are taken into account.
#include "console/console_keys.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace e2r {
namespace {

// Checks the key translation with two tables of cases. The first gives single events to
// meaningOfConsoleKey and compares the kind and, where there are any, the codes. The second sends
// whole runs of events through one ConsoleKeyReader by way of codesOfRun, with testCodePage
// turning characters into bytes, and compares all the codes that come out. The helpers down,
// released and repeated build the events and can be nested. The constants here are the modifier
// bits of an event's controlKeyState and can be combined with |.
constexpr std::uint32_t LeftAlt = 0x02, RightCtrl = 0x04, LeftCtrl = 0x08, Shift = 0x10,
                        NumLock = 0x20, Enhanced = 0x100;

// A character of 0 stands for a key that produces none, such as an arrow or a function key. The
// repeat count is left at the type's default; repeated() sets it where a case needs one.
ConsoleKeyEvent down(std::uint16_t virtualKey, std::uint16_t character = 0,
                     std::uint32_t state = 0) {
    ConsoleKeyEvent e;
    e.keyDown = true;
    e.virtualKeyCode = virtualKey;
    e.unicodeChar = character;
    e.controlKeyState = state;
    return e;
}

// Only the first count entries belong to the key, so the rest of the array is not compared.
std::vector<int> codesOf(const KeyCodes& k) {
    std::vector<int> out;
    for (std::uint8_t i = 0; i < k.count; ++i)
        out.push_back(k.code[i]);
    return out;
}

// One event and what it has to mean. The kinds other than Codes leave the list empty, and the test
// does not look at it for them.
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
    // The codes are compared only for this kind; for a character the bytes depend on a code page,
    // which the runs further down cover.
    if (c.kind == ConsoleKeyKind::Codes) {
        EXPECT_EQ(codesOf(m.codes), c.codes) << c.name;
    }
}

// GoogleTest accepts only letters, digits and underscores in these names, so "Ctrl+Up" becomes
// "Ctrl_Up". The names also have to be unique, so two cases must differ in more than punctuation.
std::string caseName(const ::testing::TestParamInfo<EventCase>& param) {
    std::string name;
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // have outside ASCII.
    for (const char* p = param.param.name; *p != 0; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

// Takes the event by value, so the one passed in is not changed and the rest of its fields are
// kept.
ConsoleKeyEvent released(ConsoleKeyEvent e) {
    e.keyDown = false;
    return e;
}

// Extended keys give a prefix of 0 or 224 and then a code. F1 to F10 run in step: key 0x70 gives
// 59, and 0x76, six further on, gives 65. F12 leaves that row with 224 and 134. A modifier selects
// other codes for the same key: Up gives 224, 72 with NumLock alone and 224, 141 with Ctrl, but
// nothing with Ctrl and Alt together.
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

// -- runs of events, as the console layer reads them ----------------------------------

ConsoleKeyEvent repeated(ConsoleKeyEvent e, std::uint16_t count) {
    e.repeatCount = count;
    return e;
}

// A code page of the test's own: ASCII as itself, "é" as code page 437 has it (0x82), every
// other character as its UTF-8 bytes, so that the bytes show which units were joined.
std::size_t testCodePage(const std::uint16_t* units, std::size_t count, std::uint8_t* bytes,
                         std::size_t capacity) {
    // One unit is the character itself; two units are the halves of one character above 0xFFFF.
    std::uint32_t c = units[0];
    // For the pair 0xD83D, 0xDE00 the differences are 0x3D and 0x200; 0x3D shifted by 10 is
    // 0xF400, and with 0x10000 added the sum is 0x1F600.
    if (count == 2)
        c = 0x10000 + ((units[0] - 0xD800U) << 10) + (units[1] - 0xDC00U);
    std::vector<std::uint8_t> out;
    if (c < 0x80) {
        out = {static_cast<std::uint8_t>(c)};
    } else if (c == 0xE9) {
        // UTF-8 would need two bytes here, so the single byte shows that the reader used the
        // converter it was given.
        out = {0x82};
    } else if (c < 0x800) {
        // 0x394 gives 0xC0 | 0x0E = 0xCE and 0x80 | 0x14 = 0x94, the two bytes the repeat case
        // expects.
        out = {static_cast<std::uint8_t>(0xC0 | (c >> 6)),
               static_cast<std::uint8_t>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
        // A lone half passed on by mistake would land here and come out as three bytes, for
        // example ED A0 BD for 0xD83D, so the comparison would fail.
        out = {static_cast<std::uint8_t>(0xE0 | (c >> 12)),
               static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F)),
               static_cast<std::uint8_t>(0x80 | (c & 0x3F))};
    } else {
        out = {static_cast<std::uint8_t>(0xF0 | (c >> 18)),
               static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F)),
               static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F)),
               static_cast<std::uint8_t>(0x80 | (c & 0x3F))};
    }
    std::size_t n = 0;
    // Stops at the capacity of the caller's buffer and returns the number of bytes really stored.
    for (; n < out.size() && n < capacity; ++n)
        bytes[n] = out[n];
    return n;
}

// Feeds the events as the key read does, taking the next event only when every code of the
// ones before is handed out. Checks that an event reports codes exactly when it gave some.
std::vector<int> codesOfRun(const std::vector<ConsoleKeyEvent>& events) {
    // One reader serves the whole run, because a first half has to be remembered from one event to
    // a later one.
    ConsoleKeyReader reader;
    std::vector<int> codes;
    for (const ConsoleKeyEvent& e : events) {
        // The event before has to be used up completely; a code left over here would mean the loop
        // below ended too early.
        EXPECT_FALSE(consoleCodePending(reader));
        const bool gave = takeConsoleKeyEvent(reader, e, testCodePage);
        EXPECT_EQ(gave, consoleCodePending(reader));
        // Codes are taken one at a time until none is pending, so a key with a repeat count gives
        // all its repeats before the next event is read.
        while (consoleCodePending(reader))
            codes.push_back(nextConsoleCode(reader));
    }
    return codes;
}

// A run of events and all the codes it has to give, in one flat list without marks between the
// events.
struct RunCase {
    const char* name;
    std::vector<ConsoleKeyEvent> events;
    std::vector<int> codes;
};

class ConsoleKeyRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(ConsoleKeyRun, GivesTheCodesInOrder) {
    EXPECT_EQ(codesOfRun(GetParam().events), GetParam().codes);
}

// Does the same as caseName for the other parameter type, with the same need for unique names.
std::string runName(const ::testing::TestParamInfo<RunCase>& param) {
    std::string name;
    for (const char* p = param.param.name; *p != 0; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

constexpr std::uint16_t High = 0xD83D, Low = 0xDE00; // U+1F600, F0 9F 98 80 in UTF-8
constexpr std::uint16_t VkPacket = 0xE7;             // characters sent without a key

// Repeats the sequence as a whole and not each code in turn: twice {224, 81} is 224, 81, 224, 81.
std::vector<int> times(int count, std::vector<int> codes) {
    std::vector<int> out;
    for (int i = 0; i < count; ++i)
        out.insert(out.end(), codes.begin(), codes.end());
    return out;
}

// 300 repeats do not fit in eight bits, so a counter kept in a byte would give 44 and fail. The
// cases with halves fix when a held first half survives: releases and a press of Shift leave it
// waiting, a plain character drops it, and another first half takes its place. After High, 'c',
// Low only 'c' comes out, since the late second half has nothing left to join.
INSTANTIATE_TEST_SUITE_P(
    Runs, ConsoleKeyRun,
    ::testing::Values(
        RunCase{"letter, then its release", {down('A', 'a'), released(down('A', 'a'))}, {'a'}},
        RunCase{"repeat count 3", {repeated(down('A', 'a'), 3)}, {'a', 'a', 'a'}},
        RunCase{"repeat count 0 is one press", {repeated(down('A', 'a'), 0)}, {'a'}},
        RunCase{"300 repeats, none lost", {repeated(down('X', 'x'), 300)}, times(300, {'x'})},
        RunCase{"repeats of an extended key", {repeated(down(0x22), 2)}, {224, 81, 224, 81}},
        RunCase{"repeats of a character of two bytes",
                {repeated(down(0x41, 0x394), 2)},
                {0xCE, 0x94, 0xCE, 0x94}},
        RunCase{"é in the console's code page", {down(0xDE, 0xE9)}, {0x82}},
        RunCase{"keys in the order pressed",
                {down('1', '1'), down(0x70), down(0x1B, 27), down('Q', 'Q', Shift)},
                {'1', 0, 59, 27, 'Q'}},
        RunCase{"modifier picks the codes: Ctrl+F1, Shift+F1, Alt+F10, Alt+Up",
                {down(0x70, 0, LeftCtrl), down(0x70, 0, Shift), down(0x79, 0, LeftAlt),
                 down(0x26, 0, LeftAlt | Enhanced)},
                {0, 94, 0, 84, 0, 113, 0, 152}},
        RunCase{
            "two modifiers give nothing, the next key still comes",
            {down(0x70, 0, Shift | LeftAlt), down(0x26, 0, RightCtrl | LeftAlt), down('B', 'b')},
            {'b'}},
        RunCase{"a character with Alt is the character", {down('A', 'a', LeftAlt)}, {'a'}},
        RunCase{"Ctrl+C as a key, and the interrupt marker",
                {down('C', 3, LeftCtrl), down(InterruptMarkerKey)},
                {3, 3}},
        RunCase{
            "modifier keys alone give nothing",
            {down(0x10, 0, Shift), down(0x11, 0, LeftCtrl), down(0x12, 0, LeftAlt), down('Z', 'z')},
            {'z'}},
        RunCase{"a key released with a repeat count gives nothing",
                {repeated(released(down('A', 'a')), 4), down('B', 'b')},
                {'b'}},
        RunCase{"two halves joined",
                {down(VkPacket, High), down(VkPacket, Low)},
                {0xF0, 0x9F, 0x98, 0x80}},
        RunCase{"two halves joined across releases and other events",
                {down(VkPacket, High), released(down(VkPacket, High)), down(0x10, 0, Shift),
                 down(VkPacket, Low)},
                {0xF0, 0x9F, 0x98, 0x80}},
        RunCase{"the repeat count of the second half",
                {down(VkPacket, High), repeated(down(VkPacket, Low), 2)},
                times(2, {0xF0, 0x9F, 0x98, 0x80})},
        RunCase{"a second half alone gives nothing", {down(VkPacket, Low), down('B', 'b')}, {'b'}},
        RunCase{"a first half before a plain character is dropped",
                {down(VkPacket, High), down('C', 'c'), down(VkPacket, Low)},
                {'c'}},
        RunCase{"a second first half replaces the first",
                {down(VkPacket, 0xD800), down(VkPacket, High), down(VkPacket, Low)},
                {0xF0, 0x9F, 0x98, 0x80}}),
    runName);

} // namespace
} // namespace e2r
