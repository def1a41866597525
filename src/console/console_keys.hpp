// What the key events of the Windows console give the tool, as a pure function of the
// events' numbers: a character's bytes in the console's input code page, the two codes of an
// extended key, or nothing at all; a key held down as one event with a repeat count gives
// its codes that many times, and a character outside the basic plane, which comes as two
// events, gives its bytes once the second half is there. The console layer reads the events
// and hands the codes out one at a time; the code page conversion is its part too.
#pragma once

#include "console/extended_keys.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace e2r {

// The fields of the console's key event record, under their own names.
struct ConsoleKeyEvent {
    bool keyDown = false;
    std::uint16_t repeatCount = 1;
    std::uint16_t virtualKeyCode = 0;
    std::uint16_t virtualScanCode = 0;
    std::uint16_t unicodeChar = 0; // one UTF-16 unit; 0 for a key without a character
    std::uint32_t controlKeyState = 0;
};

// A virtual-key code that no keyboard sends (0x07 is reserved): the console layer queues an
// event with it when the interrupt key was taken as a control event during a key read.
inline constexpr std::uint16_t InterruptMarkerKey = 0x07;

enum class ConsoleKeyKind : std::uint8_t { Skip, Character, Codes };

struct ConsoleKeyMeaning {
    ConsoleKeyKind kind = ConsoleKeyKind::Skip;
    KeyCodes codes; // for Codes
};

// What one event is, alone: no repeat count, no halves joined.
ConsoleKeyMeaning meaningOfConsoleKey(const ConsoleKeyEvent& event);

// The platform's conversion of one character (one UTF-16 unit, or a surrogate pair) into the
// console's input code page: the number of bytes written, at most `capacity`; 0 for none.
using CharacterToBytes = std::size_t (*)(const std::uint16_t* units, std::size_t count,
                                         std::uint8_t* bytes, std::size_t capacity);

// The codes of the last event taken, still to be handed out, and the first half of a
// character whose second half has not come yet.
struct ConsoleKeyReader {
    std::array<std::uint8_t, 8> codes{}; // one press of the key
    std::uint8_t length = 0;
    std::uint8_t next = 0;           // the next of `codes` to hand out
    std::uint16_t pressesLeft = 0;   // presses still to hand out, the one under way included
    std::uint16_t highSurrogate = 0; // 0: none held
};

// Takes one event while no code is pending; true when it gave codes to hand out.
bool takeConsoleKeyEvent(ConsoleKeyReader& reader, const ConsoleKeyEvent& event,
                         CharacterToBytes toBytes);
inline bool consoleCodePending(const ConsoleKeyReader& reader) {
    return reader.pressesLeft > 0;
}
// The next pending code, in order; only while one is pending.
std::uint8_t nextConsoleCode(ConsoleKeyReader& reader);

} // namespace e2r
