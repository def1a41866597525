// The terminal on POSIX: keys from the controlling terminal (/dev/tty) in raw mode for the
// length of one read, words from standard input, text to standard output. This file is the
// one owner of the terminal's settings; whatever it changes it puts back, also when the
// tool is ended by SIGTERM, SIGHUP or SIGQUIT meanwhile (a signal the tool was started with
// ignored stays ignored).
#include "console/console.hpp"
#include "console/console_platform.hpp"
#include "console/key_decoder.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>

namespace e2r {

namespace {

// --- terminal settings ----------------------------------------------------------------

constexpr int NotOpened = -2;
int keyboard = NotOpened; // /dev/tty, or -1 when there is none

termios savedSettings{};                // what the terminal had before our change
volatile std::sig_atomic_t changed = 0; // savedSettings must be put back
bool holding = false;

void restoreOnSignal(int sig) {
    if (changed != 0)
        tcsetattr(keyboard, TCSANOW, &savedSettings);
    // The handler was installed with SA_RESETHAND: die of the same signal.
    raise(sig);
}

void installRestoreHandlers() {
    struct sigaction sa {};
    sa.sa_handler = restoreOnSignal;
    sa.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
        // A signal the tool was started with ignored (nohup) stays ignored.
        struct sigaction inherited {};
        if (sigaction(sig, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &sa, nullptr);
    }
}

bool openKeyboard() {
    if (keyboard == NotOpened) {
        keyboard = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios probe{};
        if (keyboard >= 0 && tcgetattr(keyboard, &probe) != 0) { // not a terminal after all
            close(keyboard);
            keyboard = -1;
        }
        if (keyboard >= 0)
            installRestoreHandlers();
    }
    return keyboard >= 0;
}

// Saves the present settings and applies `adjust` to a copy of them. While an earlier change
// is still to be undone (its restore failed), the settings saved then are kept: the present
// ones are the tool's own.
template <typename Adjust> bool changeSettings(Adjust adjust) {
    const std::sig_atomic_t wasChanged = changed;
    if (wasChanged == 0) {
        termios now{};
        if (tcgetattr(keyboard, &now) != 0)
            return false;
        savedSettings = now;
    }
    termios wanted = savedSettings;
    adjust(wanted);
    changed = 1; // before the change: a fatal signal from here on restores
    // TCSANOW, not TCSAFLUSH: keys typed ahead must not be thrown away.
    if (tcsetattr(keyboard, TCSANOW, &wanted) != 0) {
        changed = wasChanged;
        return false;
    }
    return true;
}

// A restore that fails stays due: the next change, word read or end tries it again.
void putSettingsBack() {
    if (changed == 0)
        return;
    if (tcsetattr(keyboard, TCSANOW, &savedSettings) == 0)
        changed = 0;
}

void makeRaw(termios& t) {
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);   // the tool echoes accepted keys itself
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON); // one key at a time, no line editing
    t.c_lflag &= ~static_cast<tcflag_t>(ISIG);   // Ctrl+C, Ctrl+Z, Ctrl+\ arrive as codes
    t.c_lflag &= ~static_cast<tcflag_t>(IEXTEN); // Ctrl+V and Ctrl+O arrive as codes
    t.c_iflag &= ~static_cast<tcflag_t>(IXON);   // Ctrl+S and Ctrl+Q arrive as 19 and 17
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);  // Enter arrives as 13, not 10
    t.c_iflag &= ~static_cast<tcflag_t>(INLCR);  // and 10 stays 10
    t.c_iflag &= ~static_cast<tcflag_t>(IGNCR);  // and 13 is not dropped
    t.c_iflag &= ~static_cast<tcflag_t>(ISTRIP); // codes 128..255 keep their high bit
    t.c_iflag &= ~static_cast<tcflag_t>(BRKINT); // a break is no signal
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

// During a datagram wait: raw, so that typed keys are neither echoed nor edited away, and
// read as they come by takeHeldKeys. The signal keys are acted on there, after the
// terminal's settings are back, so Ctrl+C never leaves the terminal raw.
void makeHeld(termios& t) {
    makeRaw(t);
    t.c_cc[VMIN] = 0; // reads take what is there and never block
    t.c_cc[VTIME] = 0;
}

// --- keys -----------------------------------------------------------------------------

// Bytes typed during a datagram wait, oldest first, for the next key reads.
std::array<std::uint8_t, 256> heldBytes{};
std::size_t heldStart = 0;
std::size_t heldCount = 0;
bool heldReadFailed = false;
// Bytes typed during the last wait that the queue had no room for. They are still in the
// terminal's own queue, ahead of anything typed since, and come after the queue's bytes.
std::size_t typedBeyondQueue = 0;

// Takes into the empty queue what the last wait left in the terminal's queue. The read
// returns at once: those bytes are there, in raw mode as single bytes and in the
// terminal's own mode as one line (switching back from raw hands over what it received).
void refillHeldBytes() {
    heldStart = 0;
    const std::size_t want =
        typedBeyondQueue < heldBytes.size() ? typedBeyondQueue : heldBytes.size();
    ssize_t n;
    do {
        n = read(keyboard, heldBytes.data(), want);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        typedBeyondQueue = 0;
        return;
    }
    heldCount = static_cast<std::size_t>(n);
    typedBeyondQueue -= heldCount;
}

bool popHeldByte(std::uint8_t& b) {
    if (heldCount == 0 && typedBeyondQueue > 0)
        refillHeldBytes();
    if (heldCount == 0)
        return false;
    b = heldBytes[heldStart];
    heldStart = (heldStart + 1) % heldBytes.size();
    --heldCount;
    return true;
}

void pushHeldByte(std::uint8_t b) {
    heldBytes[(heldStart + heldCount) % heldBytes.size()] = b;
    ++heldCount;
}

bool isSignalKey(std::uint8_t b, int which) {
    const cc_t key = savedSettings.c_cc[which];
    return (savedSettings.c_lflag & ISIG) != 0 && key != _POSIX_VDISABLE && b == key;
}

// A signal key typed during a wait does what it does outside the tool: the terminal's
// settings go back first, then the signal is raised with whatever disposition the tool
// inherited (the tool installs no handler for SIGINT or SIGTSTP).
void actOnSignalKey(int sig) {
    putSettingsBack();
    holding = false;
    raise(sig);
    // Still running: the signal was ignored, or the tool was stopped and continued.
    holding = changeSettings(makeHeld);
}

KeyDecoder decoder;
std::array<std::uint8_t, 2> pendingCodes{};
std::size_t pendingCount = 0;
int refeedByte = -1; // a byte that ended a broken sequence, to be decoded again

enum class ByteRead { Byte, MomentPassed, Failed };

// One byte from the terminal; with a limit, gives up when none comes in time.
ByteRead readKeyboardByte(std::uint8_t& b, int limitMilliseconds) {
    for (;;) {
        if (limitMilliseconds >= 0) {
            pollfd p{keyboard, POLLIN, 0};
            int n = poll(&p, 1, limitMilliseconds);
            if (n == 0)
                return ByteRead::MomentPassed;
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return ByteRead::Failed;
        }
        // One byte per read: what is typed ahead after a key stays in the terminal's queue,
        // so a word typed ahead still reaches standard input.
        ssize_t n = read(keyboard, &b, 1);
        if (n == 1)
            return ByteRead::Byte;
        if (n < 0 && errno == EINTR)
            continue;
        return ByteRead::Failed;
    }
}

// Feeds bytes to the decoder until it yields codes; false when the terminal fails.
bool decodeNextKey(KeyCodes& keys) {
    for (;;) {
        std::uint8_t b = 0;
        if (refeedByte >= 0) {
            b = static_cast<std::uint8_t>(refeedByte);
            refeedByte = -1;
        } else if (popHeldByte(b)) {
            // typed during a wait: decoded in the order typed
        } else {
            int limit = decoderHoldsPartial(decoder) ? EscapeMomentMilliseconds : -1;
            ByteRead r = readKeyboardByte(b, limit);
            if (r == ByteRead::Failed)
                return false;
            if (r == ByteRead::MomentPassed) {
                keys = decodeMomentPassed(decoder);
                if (keys.count > 0)
                    return true;
                continue;
            }
        }
        DecodeStep step = decodeByte(decoder, b);
        if (!step.consumed)
            refeedByte = b;
        if (step.keys.count > 0) {
            keys = step.keys;
            return true;
        }
    }
}

} // namespace

void platform::writeStandardOutput(const std::uint8_t* bytes, std::size_t length) {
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

int readKey() {
    flushOutput();
    if (pendingCount > 0) {
        int code = pendingCodes[0];
        pendingCodes[0] = pendingCodes[1];
        --pendingCount;
        return code;
    }
    if (!openKeyboard())
        return NoKey;
    releaseKeys(); // a key read ends any hold; what it queued is decoded first
    if (!changeSettings(makeRaw))
        return NoKey;
    KeyCodes keys;
    bool ok = decodeNextKey(keys);
    putSettingsBack();
    if (!ok)
        return NoKey;
    for (std::uint8_t i = 1; i < keys.count; ++i)
        pendingCodes[pendingCount++] = keys.code[i];
    return keys.code[0];
}

void holdKeys() {
    flushOutput();
    if (holding || !openKeyboard())
        return;
    heldReadFailed = false;
    holding = changeSettings(makeHeld);
}

std::intptr_t heldKeysHandle() {
    if (!holding || heldReadFailed || heldCount == heldBytes.size())
        return -1; // a full queue leaves further keys in the terminal's own queue
    return keyboard;
}

void takeHeldKeys() {
    if (heldKeysHandle() < 0)
        return;
    std::array<std::uint8_t, 64> chunk{};
    std::size_t room = heldBytes.size() - heldCount;
    ssize_t n = read(keyboard, chunk.data(), room < chunk.size() ? room : chunk.size());
    if (n < 0 && errno == EINTR)
        return;
    if (n <= 0) {
        heldReadFailed = true; // hung up or failing: stop watching, the wait goes on
        return;
    }
    const std::size_t got = static_cast<std::size_t>(n);
    typedBeyondQueue -= got < typedBeyondQueue ? got : typedBeyondQueue;
    for (ssize_t i = 0; i < n; ++i) {
        const std::uint8_t b = chunk[static_cast<std::size_t>(i)];
        if (isSignalKey(b, VINTR))
            actOnSignalKey(SIGINT);
        else if (isSignalKey(b, VQUIT))
            actOnSignalKey(SIGQUIT);
        else if (isSignalKey(b, VSUSP))
            actOnSignalKey(SIGTSTP);
        else
            pushHeldByte(b);
    }
}

void releaseKeys() {
    if (!holding)
        return;
    // Counted while the terminal is still raw, where the count is every byte received.
    int pending = 0;
    typedBeyondQueue = ioctl(keyboard, FIONREAD, &pending) == 0 && pending > 0
                           ? static_cast<std::size_t>(pending)
                           : 0;
    putSettingsBack();
    holding = false;
}

void restoreTerminal() {
    holding = false;
    if (keyboard >= 0)
        putSettingsBack();
}

namespace {

// Whether standard input is the very terminal the keys come from: the controlling one.
bool standardInputIsKeyboard() {
    return keyboard >= 0 && isatty(STDIN_FILENO) == 1 && tcgetsid(STDIN_FILENO) == getsid(0);
}

// Bytes typed during a wait that no key read has taken are still typed input: a word read
// on the same terminal takes them first, up to a line end, echoed and edited as the
// terminal itself would have done.
std::size_t takeHeldLine(std::uint8_t* into, std::size_t capacity) {
    const cc_t erase = savedSettings.c_cc[VERASE];
    const bool echo = (savedSettings.c_lflag & ECHO) != 0;
    std::size_t n = 0;
    std::uint8_t b = 0;
    while (n < capacity && popHeldByte(b)) {
        if (b == '\r' && (savedSettings.c_iflag & ICRNL) != 0)
            b = '\n';
        if ((b == erase && erase != _POSIX_VDISABLE) || b == 0x7F || b == 0x08) {
            if (n > 0 && into[n - 1] != '\n') {
                --n;
                if (echo)
                    writeText("\b \b");
            }
            continue;
        }
        into[n++] = b;
        if (echo && b < 0x20 && b != '\n' && b != '\t') {
            // Control bytes are shown as ^X, so an escape sequence moves no cursor.
            const std::uint8_t shown[2] = {'^', static_cast<std::uint8_t>(b + 0x40)};
            writeBytes(shown, 2);
        } else if (echo) {
            writeBytes(&b, 1);
        }
        if (b == '\n')
            break;
    }
    flushOutput();
    return n;
}

} // namespace

std::size_t readStandardInput(std::uint8_t* into, std::size_t capacity) {
    if (keyboard >= 0)
        putSettingsBack(); // words are typed with the terminal's own echo and editing
    if ((heldCount > 0 || typedBeyondQueue > 0) && standardInputIsKeyboard()) {
        std::size_t n = takeHeldLine(into, capacity);
        if (n > 0)
            return n;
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
