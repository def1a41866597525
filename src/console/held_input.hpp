// Keys typed during a datagram wait: the fixed queue that holds them for the next key reads,
// and the line editing that a terminal in its ordinary (canonical) mode would have applied
// to them, for when a word read takes them instead. Pure: the terminal's settings come in
// as plain flags and bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace e2r {

// Bytes typed during a wait, oldest first.
struct HeldQueue {
    std::array<std::uint8_t, 256> bytes{};
    std::size_t start = 0;
    std::size_t count = 0;
};

inline std::size_t heldRoom(const HeldQueue& q) {
    return q.bytes.size() - q.count;
}
// False, and the byte not taken, when the queue is full.
bool pushHeld(HeldQueue& q, std::uint8_t b);
bool popHeld(HeldQueue& q, std::uint8_t& b);

// An editing character that is switched off (the terminal's _POSIX_VDISABLE).
inline constexpr int NoEditChar = -1;

// What of the terminal's ordinary settings the line editing follows.
struct LineEditing {
    bool canonical = true;     // ICANON: a line with erase, kill, word erase, end of file
    bool extended = true;      // IEXTEN: the word erase is on
    bool crToNewline = true;   // ICRNL: Enter's 13 ends the line as 10
    bool utf8 = false;         // IUTF8: an erase takes a whole UTF-8 character
    bool echo = true;          // ECHO
    bool echoControl = true;   // ECHOCTL: a control byte shows as ^X
    bool echoErase = true;     // ECHOE: an erase shows as "\b \b", not as the erase char
    bool echoKill = true;      // ECHOK: a kill shown as its char is followed by a line end
    bool echoKillErase = true; // ECHOKE: a kill shows as erases (with ECHOE and ECHOK)
    int erase = 0x7F;          // VERASE
    int kill = 0x15;           // VKILL
    int wordErase = 0x17;      // VWERASE
    int endOfFile = 0x04;      // VEOF
};

// The next typed byte; false when there is none.
using HeldSource = bool (*)(void* context, std::uint8_t& b);
// Shows bytes of the echo.
using EchoSink = void (*)(void* context, const std::uint8_t* bytes, std::size_t length);

struct HeldLine {
    std::size_t length = 0; // bytes in `into`
    bool endOfFile = false; // the end-of-file key ended it; with length 0 the input "ended"
};

// Takes typed bytes from `next` as a read of the terminal would hand them over: up to and
// including a line end, up to the end-of-file key (not itself taken), up to `capacity`
// bytes, or until `next` has no more. With `canonical` the erase, kill and word-erase keys
// edit the line taken so far; without it every byte is taken as it is.
HeldLine takeHeldLine(const LineEditing& editing, HeldSource next, EchoSink echo, void* context,
                      std::uint8_t* into, std::size_t capacity);

} // namespace e2r
