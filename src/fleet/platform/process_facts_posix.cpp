/*
 * Answers the questions about the process from POSIX calls and /proc, and passes the arguments on
 * byte for byte.
 */
#include "fleet/platform/process_facts.hpp"

#include <climits>
#include <unistd.h>

namespace e2r::fleet {

bool standardErrorIsTerminal() {
    return isatty(STDERR_FILENO) == 1;
}

bool onWindows() {
    return false;
}

std::string programPath() {
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink adds no terminating zero and cuts a long path without an error, so a full buffer
    // counts as no answer.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer)
        return "e2r-fleet";
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::vector<std::string> argumentsInUtf8(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

} // namespace e2r::fleet
