/*
 * Reads words from standard input through one shared reader, and pauses for a key.
 */
#include "console/console.hpp"

namespace e2r {

namespace {

WordReader standardInput;

std::size_t fromStandardInput(void*, std::uint8_t* into, std::size_t capacity) {
    return readStandardInput(into, capacity);
}

} // namespace

bool readWord(InputWord& word) {
    flushOutput();
    return readWordFrom(standardInput, word, fromStandardInput, nullptr);
}

void pauseForKey(std::string_view message) {
    // Needs no flush here, since readKey flushes before it waits.
    writeText(message);
    (void)readKey();
}

} // namespace e2r
