// The console as the rest of the tool sees it: single keys from the terminal, words from
// standard input, and text to standard output. The *_posix.cpp files and
// terminal_windows.cpp implement the platform side; nothing above this header sees a
// terminal.
#pragma once

#include "console/word_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace e2r {

// Key code that means no key can be read (no controlling terminal, or the read failed).
inline constexpr int NoKey = -1;

// One key press from the terminal, without echo and without Enter: 0..255, an extended key
// as two codes over two calls, or NoKey. Flushes pending output first.
int readKey();

// While held (during a datagram wait), keys typed are neither echoed nor lost: they are
// queued for the next readKey. Ctrl+C, Ctrl+\ and Ctrl+Z keep their ordinary meaning.
// The wait watches heldKeysHandle() and calls takeHeldKeys() when it is readable.
void holdKeys();
void releaseKeys();
std::intptr_t heldKeysHandle(); // -1 when there is nothing to watch
void takeHeldKeys();

// Gives the terminal back the settings it had before the tool touched it. Idempotent.
void restoreTerminal();

// Standard output through one fixed buffer.
void writeText(std::string_view text);
void writeBytes(const std::uint8_t* bytes, std::size_t length);
void flushOutput();

// The next word from standard input (flushes output first); false when the input ended.
bool readWord(InputWord& word);

// Writes the message, then takes one key code and drops it.
void pauseForKey(std::string_view message);

// Standard input's raw bytes, for readWord: 0 at the end of the input (or on an error).
std::size_t readStandardInput(std::uint8_t* into, std::size_t capacity);

} // namespace e2r
