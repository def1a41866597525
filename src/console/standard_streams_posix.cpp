// Standard output for every text, and standard input for typed words: on the keyboard's own
// terminal, a word read first takes what was typed during a wait and no key read took.
#include "console/console.hpp"
#include "console/console_platform.hpp"
#include "console/terminal_posix.hpp"

#include <cerrno>
#include <termios.h>
#include <unistd.h>

namespace e2r {

namespace {

// Whether standard input is the very terminal the keys come from: the controlling one.
bool standardInputIsKeyboard() {
    return posix::keyboardHandle() >= 0 && isatty(STDIN_FILENO) == 1 &&
           tcgetsid(STDIN_FILENO) == getsid(0);
}

bool nextHeldByte(void*, std::uint8_t& b) {
    return posix::popHeldByte(b);
}

void echoHeld(void*, const std::uint8_t* bytes, std::size_t length) {
    writeBytes(bytes, length);
}

} // namespace

void platform::writeStandardOutput(const std::uint8_t* bytes, std::size_t length) {
    posix::ignoreBrokenPipe(); // before the first write
    while (length > 0) {
        ssize_t n = write(STDOUT_FILENO, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // output gone: nothing more can be shown
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
}

std::size_t readStandardInput(std::uint8_t* into, std::size_t capacity) {
    posix::putSettingsBack(); // words are typed with the terminal's own echo and editing
    if (posix::keysHeldBack() && standardInputIsKeyboard()) {
        // Bytes typed during a wait that no key read has taken are still typed input: this
        // read takes them as the terminal would have handed them over, edited and echoed
        // by the rules of its present settings.
        const HeldLine line = takeHeldLine(posix::ordinaryLineEditing(), nextHeldByte, echoHeld,
                                           nullptr, into, capacity);
        flushOutput();
        if (line.length > 0 || line.endOfFile)
            return line.length; // the end-of-file key alone: this read finds the input ended
    }
    for (;;) {
        ssize_t n = read(STDIN_FILENO, into, capacity);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return 0;
    }
}

} // namespace e2r
