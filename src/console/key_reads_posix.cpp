// Keys from the controlling terminal: one key press per read in raw mode, decoded into key
// codes, and the keys typed during a datagram wait, held back unechoed for the next reads.
#include "console/console.hpp"
#include "console/key_decoder.hpp"
#include "console/terminal_posix.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>

namespace e2r {

namespace {

// Everything the key reads keep between calls, in one place.
struct KeyInput {
    bool holding = false; // the terminal has the held settings of a datagram wait
    HeldQueue held;       // typed during a wait, for the next key reads
    bool heldReadFailed = false;
    // Bytes typed during the last wait that the queue had no room for. They are still in the
    // terminal's own queue, ahead of anything typed since, and come after the queue's bytes.
    std::size_t typedBeyondQueue = 0;
    KeyDecoder decoder;
    std::array<std::uint8_t, 2> pendingCodes{}; // the rest of a key that gave several codes
    std::size_t pendingCount = 0;
    int refeedByte = -1; // a byte that ended a broken sequence, to be decoded again
};

KeyInput input;

// Takes into the empty queue what the last wait left in the terminal's queue. The read
// returns at once: those bytes are there, in raw mode as single bytes and in the
// terminal's own mode as one line (switching back from raw hands over what it received).
void refillHeldBytes() {
    HeldQueue& q = input.held;
    q.start = 0;
    const std::size_t want =
        input.typedBeyondQueue < q.bytes.size() ? input.typedBeyondQueue : q.bytes.size();
    ssize_t n;
    do {
        n = read(posix::keyboardHandle(), q.bytes.data(), want);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        input.typedBeyondQueue = 0;
        return;
    }
    q.count = static_cast<std::size_t>(n);
    input.typedBeyondQueue -= q.count;
}

// A signal key typed during a wait does what it does outside the tool; a tool still running
// afterwards (the signal ignored, or stopped and continued) holds keys again.
void actOnSignalKey(int sig) {
    input.holding = false;
    posix::raiseWithSettingsBack(sig);
    input.holding = posix::makeKeysHeld();
}

enum class ByteRead { Byte, MomentPassed, Failed };

// One byte from the terminal; with a limit, gives up when none comes in time.
ByteRead readKeyboardByte(std::uint8_t& b, int limitMilliseconds) {
    const int keyboard = posix::keyboardHandle();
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
        if (input.refeedByte >= 0) {
            b = static_cast<std::uint8_t>(input.refeedByte);
            input.refeedByte = -1;
        } else if (posix::popHeldByte(b)) {
            // typed during a wait: decoded in the order typed
        } else {
            int limit = decoderHoldsPartial(input.decoder) ? EscapeMomentMilliseconds : -1;
            ByteRead r = readKeyboardByte(b, limit);
            if (r == ByteRead::Failed)
                return false;
            if (r == ByteRead::MomentPassed) {
                keys = decodeMomentPassed(input.decoder);
                if (keys.count > 0)
                    return true;
                continue;
            }
        }
        DecodeStep step = decodeByte(input.decoder, b);
        if (!step.consumed)
            input.refeedByte = b;
        if (step.keys.count > 0) {
            keys = step.keys;
            return true;
        }
    }
}

} // namespace

namespace posix {

bool popHeldByte(std::uint8_t& b) {
    if (input.held.count == 0 && input.typedBeyondQueue > 0)
        refillHeldBytes();
    return popHeld(input.held, b);
}

bool keysHeldBack() {
    return input.held.count > 0 || input.typedBeyondQueue > 0;
}

} // namespace posix

int readKey() {
    flushOutput();
    if (input.pendingCount > 0) {
        int code = input.pendingCodes[0];
        input.pendingCodes[0] = input.pendingCodes[1];
        --input.pendingCount;
        return code;
    }
    if (!posix::openKeyboard())
        return NoKey;
    releaseKeys(); // a key read ends any hold; what it queued is decoded first
    if (!posix::makeKeysRaw())
        return NoKey;
    KeyCodes keys;
    bool ok = decodeNextKey(keys);
    posix::putSettingsBack();
    if (!ok)
        return NoKey;
    for (std::uint8_t i = 1; i < keys.count; ++i)
        input.pendingCodes[input.pendingCount++] = keys.code[i];
    return keys.code[0];
}

void holdKeys() {
    flushOutput();
    if (input.holding || !posix::openKeyboard())
        return;
    input.heldReadFailed = false;
    input.holding = posix::makeKeysHeld();
}

std::intptr_t heldKeysHandle() {
    if (!input.holding || input.heldReadFailed || heldRoom(input.held) == 0)
        return -1; // a full queue leaves further keys in the terminal's own queue
    return posix::keyboardHandle();
}

void takeHeldKeys() {
    if (heldKeysHandle() < 0)
        return;
    std::array<std::uint8_t, 64> chunk{};
    const std::size_t room = heldRoom(input.held);
    ssize_t n =
        read(posix::keyboardHandle(), chunk.data(), room < chunk.size() ? room : chunk.size());
    if (n < 0 && errno == EINTR)
        return;
    if (n <= 0) {
        input.heldReadFailed = true; // hung up or failing: stop watching, the wait goes on
        return;
    }
    const std::size_t got = static_cast<std::size_t>(n);
    input.typedBeyondQueue -= got < input.typedBeyondQueue ? got : input.typedBeyondQueue;
    for (std::size_t i = 0; i < got; ++i) {
        const int sig = posix::signalOfKey(chunk[i]);
        if (sig != 0)
            actOnSignalKey(sig);
        else
            pushHeld(input.held, chunk[i]); // the read took no more than the room
    }
}

void releaseKeys() {
    if (!input.holding)
        return;
    // Counted while the terminal is still raw, where the count is every byte received.
    int pending = 0;
    input.typedBeyondQueue = ioctl(posix::keyboardHandle(), FIONREAD, &pending) == 0 && pending > 0
                                 ? static_cast<std::size_t>(pending)
                                 : 0;
    posix::putSettingsBack();
    input.holding = false;
}

// The one place that ends a hold and the tool's settings together, at the end of the run.
void restoreTerminal() {
    input.holding = false;
    posix::putSettingsBack();
}

} // namespace e2r
