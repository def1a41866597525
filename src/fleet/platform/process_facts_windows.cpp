/*
 * Answers the questions about the process through the C runtime and the Windows API.
 */
#include "fleet/platform/process_facts.hpp"

#include <io.h>
#include <stdio.h>
#include <windows.h>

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
    // A length of 0 is a failure, and MAX_PATH means the path was cut.
    if (length == 0 || length >= MAX_PATH)
        return "e2r-fleet.exe";
    return std::string(buffer, length);
}

} // namespace e2r::fleet
