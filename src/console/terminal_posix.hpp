// What the POSIX terminal's files share among themselves: the keyboard (/dev/tty) and its
// settings (terminal_settings_posix.cpp) and the keys held back during a datagram wait
// (key_reads_posix.cpp). Included by *_posix.cpp files alone.
#pragma once

#include "console/held_input.hpp"

#include <cstdint>

struct termios;

namespace e2r::posix {

// Opens /dev/tty at the first call and installs the restoring signal handlers; false when
// the tool has no terminal to read keys from.
bool openKeyboard();
int keyboardHandle(); // -1 while there is none

// Switches the keyboard's settings for one key read, or for a datagram wait; the settings
// before the first switch stay saved until putSettingsBack has given them back.
bool makeKeysRaw();
bool makeKeysHeld();
// Gives the saved settings back; a restore that fails stays due for the next call.
// Idempotent.
void putSettingsBack();

// The line editing that a terminal with these settings applies to what is typed.
LineEditing lineEditingOf(const termios& t);
// The terminal's ordinary line editing, from the saved settings.
LineEditing ordinaryLineEditing();
// The signal a byte typed during a wait stands for under the saved settings, or 0.
int signalOfKey(std::uint8_t b);
// Raises `sig` with the terminal's settings given back first.
void raiseWithSettingsBack(int sig);

// A write to a pipe without reader then fails instead of ending the tool.
void ignoreBrokenPipe();

// The next key typed during a wait that no key read has taken, oldest first.
bool popHeldByte(std::uint8_t& b);
bool keysHeldBack();

} // namespace e2r::posix
