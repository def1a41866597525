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

// Codes of the last key event still to be handed out: the second code of an extended key,
// the further bytes of a character, a key's repeats.
std::array<std::uint8_t, 16> pendingCodes{};
std::size_t pendingStart = 0;
std::size_t pendingCount = 0;
wchar_t highSurrogate = 0; // the first half of a character outside the basic plane

void pushPending(std::uint8_t code) {
    if (pendingCount == pendingCodes.size())
        return;
    pendingCodes[(pendingStart + pendingCount) % pendingCodes.size()] = code;
    ++pendingCount;
}

int popPending() {
    const int code = pendingCodes[pendingStart];
    pendingStart = (pendingStart + 1) % pendingCodes.size();
    --pendingCount;
    return code;
}

// The character's bytes in the console's input code page; 0 when there are none yet.
int characterBytes(wchar_t unit, std::array<char, 8>& bytes) {
    std::array<wchar_t, 2> text{unit, 0};
    int units = 1;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        highSurrogate = unit;
        return 0;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
        if (highSurrogate == 0)
            return 0;
        text = {highSurrogate, unit};
        units = 2;
    }
    highSurrogate = 0;
    return WideCharToMultiByte(GetConsoleCP(), 0, text.data(), units, bytes.data(),
                               static_cast<int>(bytes.size()), nullptr, nullptr);
}

// Takes key events until one gives codes, which go to the pending queue.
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
        event.virtualKey = k.wVirtualKeyCode;
        event.character = static_cast<std::uint16_t>(k.uChar.UnicodeChar);
        event.controlState = k.dwControlKeyState;
        const ConsoleKeyMeaning meaning = meaningOfConsoleKey(event);
        std::array<std::uint8_t, 8> codes{};
        std::size_t length = 0;
        if (meaning.kind == ConsoleKeyKind::Codes) {
            for (std::uint8_t i = 0; i < meaning.codes.count; ++i)
                codes[length++] = meaning.codes.code[i];
        } else if (meaning.kind == ConsoleKeyKind::Character) {
            std::array<char, 8> bytes{};
            const int n = characterBytes(k.uChar.UnicodeChar, bytes);
            for (int i = 0; i < n; ++i)
                codes[length++] = static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(i)]);
        }
        if (length == 0)
            continue;
        // A key held down may come as one event with a repeat count.
        const unsigned repeats = k.wRepeatCount > 0 ? k.wRepeatCount : 1;
        for (unsigned r = 0; r < repeats; ++r)
            for (std::size_t i = 0; i < length; ++i)
                pushPending(codes[i]);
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
    if (pendingCount > 0)
        return popPending();
    if (!openKeyboard() || !makeRaw())
        return NoKey;
    SetConsoleCtrlHandler(interruptDuringKeyRead, TRUE);
    const bool ok = readKeyEvent();
    SetConsoleCtrlHandler(interruptDuringKeyRead, FALSE);
    putModeBack();
    if (!ok)
        return NoKey;
    return popPending();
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
