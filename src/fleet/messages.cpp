/*
 * Cleans messages with terminalText and flushes them to standard error at once, while output text
 * goes as it is to the checked writer.
 */
#include "fleet/messages.hpp"

#include "fleet/files/standard_output.hpp"
#include "fleet/values/text.hpp"

#include <cstdio>

namespace e2r::fleet {

void sayError(const std::string& text) {
    std::fprintf(stderr, "e2r-fleet: %s\n", terminalText(text).c_str());
    std::fflush(stderr);
}

void sayNote(const std::string& text) {
    std::fprintf(stderr, "%s\n", terminalText(text).c_str());
    std::fflush(stderr);
}

void printOut(const std::string& text) {
    files::writeStandardOutput(text);
}

} // namespace e2r::fleet
