/*
 * Answers the same questions through the C runtime and the Win32 API; most of the work is in
 * replacing arguments the code page may have spoiled with UTF-8 made from the wide command line.
 */
#include "fleet/platform/process_facts.hpp"

#include <io.h>
#include <stdio.h>
#include <windows.h>

#include <shellapi.h>

namespace e2r::fleet {

bool standardErrorIsTerminal() {
    return _isatty(_fileno(stderr)) != 0;
}

bool onWindows() {
    return true;
}

std::string programPath() {
    char buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    // A path that does not fit is cut and the buffer's size returned, so that length counts as
    // failure too.
    if (length == 0 || length >= MAX_PATH)
        return "e2r-fleet.exe";
    return std::string(buffer, length);
}

std::vector<std::string> argumentsInUtf8(int argc, char** argv) {
    std::vector<std::string> out(argv, argv + argc);
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr)
        return out;
    // The two splits are matched by index, so when their counts differ every argument stays as
    // argv has it.
    for (int i = 0; i < argc && count == argc; ++i) {
        bool ascii = true;
        for (const char* c = argv[i]; *c != '\0'; ++c)
            ascii = ascii && static_cast<unsigned char>(*c) < 0x80;
        if (ascii)
            continue; // as the C runtime split it
        const int length =
            WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        // The length counts the terminating zero: 1 is an empty text, 0 a failure. A letter of two
        // UTF-8 bytes gives 3, and the resize below leaves 2.
        if (length <= 1)
            continue;
        std::string text(static_cast<std::size_t>(length), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), length, nullptr, nullptr);
        text.resize(static_cast<std::size_t>(length - 1));
        out[static_cast<std::size_t>(i)] = std::move(text);
    }
    LocalFree(wide);
    return out;
}

} // namespace e2r::fleet
