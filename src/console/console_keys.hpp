// What one key event of the Windows console means to the tool, as a pure function of the
// event's numbers: a character (which the console layer turns into bytes of the console's
// input code page), the key codes of a key without a character, or nothing at all.
#pragma once

#include "console/extended_keys.hpp"

#include <cstdint>

namespace e2r {

// The fields of a console key event that the tool reads.
struct ConsoleKeyEvent {
    bool keyDown = false;
    std::uint16_t virtualKey = 0;
    std::uint16_t character = 0; // one UTF-16 unit; 0 for a key without a character
    std::uint32_t controlState = 0;
};

// A virtual-key code that no keyboard sends (0x07 is reserved): the console layer queues an
// event with it when the interrupt key was taken as a control event during a key read.
inline constexpr std::uint16_t InterruptMarkerKey = 0x07;

enum class ConsoleKeyKind : std::uint8_t { Skip, Character, Codes };

struct ConsoleKeyMeaning {
    ConsoleKeyKind kind = ConsoleKeyKind::Skip;
    KeyCodes codes; // for Codes
};

ConsoleKeyMeaning meaningOfConsoleKey(const ConsoleKeyEvent& event);

} // namespace e2r
