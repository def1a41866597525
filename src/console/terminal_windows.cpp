// The console on Windows: keys from the console's own input (CONIN$) as key events, in raw
// mode for the length of one read; words from standard input with the console's own line
// editing and echo; text to standard output as bytes. This file is the one owner of the
// console input's mode; whatever it changes it puts back before a read returns.
#include "console/console.hpp"
#include "console/console_keys.hpp"
#include "console/console_platform.hpp"

#include <windows.h>

#include <array>

#ifndef ENABLE_VIRTUAL_TERMINAL_INPUT
#define ENABLE_VIRTUAL_TERMINAL_INPUT 0x0200
#endif

namespace e2r {

namespace {

// --- the console's input --------------------------------------------------------------

enum class Keyboard { NotOpened, Open, Missing };
Keyboard keyboardState = Keyboard::NotOpened;
HANDLE keyboard = INVALID_HANDLE_VALUE; // CONIN$: the console's input, whatever stdin is

DWORD savedMode = 0;  // what the console input had before our change
bool changed = false; // savedMode must be put back

bool openKeyboard() {
    if (keyboardState == Keyboard::NotOpened) {
        keyboard =
            CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD mode = 0;
        if (keyboard != INVALID_HANDLE_VALUE && !GetConsoleMode(keyboard, &mode)) {
            CloseHandle(keyboard); // not a console after all
            keyboard = INVALID_HANDLE_VALUE;
        }
        keyboardState = keyboard != INVALID_HANDLE_VALUE ? Keyboard::Open : Keyboard::Missing;
        if (keyboardState == Keyboard::Open) {
            // A console that lives on a terminal (as under Wine) takes the terminal over at
            // its first input call; until then the terminal would echo keys typed ahead.
            INPUT_RECORD ignored{};
            DWORD count = 0;
            PeekConsoleInputW(keyboard, &ignored, 1, &count);
        }
    }
    return keyboardState == Keyboard::Open;
}

void putModeBack() {
    if (!changed)
        return;
    SetConsoleMode(keyboard, savedMode);
    changed = false;
}

// Raw for one key read: no line editing, no echo (the tool echoes accepted keys itself),
// Ctrl+C as a key rather than a control event, and keys as key events rather than the
// terminal sequences a virtual-terminal console would turn them into.
bool makeRaw() {
    DWORD mode = 0;
    if (!GetConsoleMode(keyboard, &mode))
        return false;
    savedMode = mode;
    const DWORD raw =
        mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT |
                                   ENABLE_VIRTUAL_TERMINAL_INPUT);
    if (!SetConsoleMode(keyboard, raw))
        return false;
    changed = true;
    return true;
}

// A console that delivers Ctrl+C as a control event even with processed input off (Wine on
// a terminal does) would end the tool in a key read. Present only during key reads, this
// handler queues a marker event instead, which the read gives as the code 3. It runs on a
// thread of the system's and touches nothing but the console's input queue.
BOOL WINAPI interruptDuringKeyRead(DWORD event) {
    if (event != CTRL_C_EVENT)
        return FALSE; // Ctrl+Break and the rest keep their ordinary meaning
    INPUT_RECORD marker{};
    marker.EventType = KEY_EVENT;
    marker.Event.KeyEvent.bKeyDown = TRUE;
    marker.Event.KeyEvent.wRepeatCount = 1;
    marker.Event.KeyEvent.wVirtualKeyCode = InterruptMarkerKey;
    DWORD written = 0;
    WriteConsoleInputW(keyboard, &marker, 1, &written);
    return TRUE;
}

// --- keys -----------------------------------------------------------------------------

// The codes of the last key event still to be handed out: the second code of an extended
// key, the further bytes of a character, a key's repeats.
ConsoleKeyReader keyEvents;

// The character in the console's input code page, as the console's own line input gives it.
std::size_t toConsoleCodePage(const std::uint16_t* units, std::size_t count, std::uint8_t* bytes,
                              std::size_t capacity) {
    std::array<wchar_t, 2> text{};
    std::array<char, 8> converted{};
    for (std::size_t i = 0; i < count && i < text.size(); ++i)
        text[i] = static_cast<wchar_t>(units[i]);
    const int n = WideCharToMultiByte(
        GetConsoleCP(), 0, text.data(), static_cast<int>(count < text.size() ? count : text.size()),
        converted.data(), static_cast<int>(converted.size()), nullptr, nullptr);
    std::size_t length = 0;
    for (; n > 0 && length < static_cast<std::size_t>(n) && length < capacity; ++length)
        bytes[length] = static_cast<std::uint8_t>(converted[length]);
    return length;
}

// Takes console input events until a key event gives codes.
bool readKeyEvent() {
    for (;;) {
        INPUT_RECORD record{};
        DWORD count = 0;
        if (!ReadConsoleInputW(keyboard, &record, 1, &count))
            return false;
        if (count != 1 || record.EventType != KEY_EVENT)
            continue; // mouse, focus, window size, menu events
        const KEY_EVENT_RECORD& k = record.Event.KeyEvent;
        ConsoleKeyEvent event;
        event.keyDown = k.bKeyDown != FALSE;
        event.repeatCount = k.wRepeatCount;
        event.virtualKeyCode = k.wVirtualKeyCode;
        event.virtualScanCode = k.wVirtualScanCode;
        event.unicodeChar = static_cast<std::uint16_t>(k.uChar.UnicodeChar);
        event.controlKeyState = k.dwControlKeyState;
        if (takeConsoleKeyEvent(keyEvents, event, toConsoleCodePage))
            return true;
    }
}

} // namespace

// WriteFile, not the C runtime's text mode: "\r\n" reaches the console, a pipe or a file
// as the two bytes it is.
void platform::writeStandardOutput(const std::uint8_t* bytes, std::size_t length) {
    (void)openKeyboard(); // at the first output already, so no key typed ahead is echoed
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    while (length > 0) {
        DWORD written = 0;
        const DWORD chunk = length > 65536 ? 65536 : static_cast<DWORD>(length);
        if (out == nullptr || out == INVALID_HANDLE_VALUE ||
            !WriteFile(out, bytes, chunk, &written, nullptr) || written == 0)
            return; // output gone: nothing more can be shown
        bytes += written;
        length -= written;
    }
}

int readKey() {
    flushOutput();
    if (consoleCodePending(keyEvents))
        return nextConsoleCode(keyEvents);
    if (!openKeyboard() || !makeRaw())
        return NoKey;
    SetConsoleCtrlHandler(interruptDuringKeyRead, TRUE);
    const bool ok = readKeyEvent();
    SetConsoleCtrlHandler(interruptDuringKeyRead, FALSE);
    putModeBack();
    if (!ok)
        return NoKey;
    return nextConsoleCode(keyEvents);
}

// Keys typed during a datagram wait stay in the console's input queue, unechoed, in the
// order typed; the next key reads and word reads take them from there.
void holdKeys() {
    flushOutput();
}
void releaseKeys() {}
std::intptr_t heldKeysHandle() {
    return -1;
}
void takeHeldKeys() {}

void restoreTerminal() {
    if (keyboardState == Keyboard::Open)
        putModeBack();
}

std::size_t readStandardInput(std::uint8_t* into, std::size_t capacity) {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE)
        return 0;
    const DWORD want = capacity > 65536 ? 65536 : static_cast<DWORD>(capacity);
    for (;;) {
        DWORD got = 0;
        if (ReadFile(in, into, want, &got, nullptr))
            return got;
        // Ctrl+C aborts a console read before its control event ends the tool (or is
        // ignored, when the tool was started so): read on.
        if (GetLastError() != ERROR_OPERATION_ABORTED)
            return 0;
    }
}

} // namespace e2r
