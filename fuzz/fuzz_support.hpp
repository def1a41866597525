// What every fuzz target shares: a check that aborts with a message libFuzzer keeps with
// the crashing input, guard bytes around the objects under test, and a reader that takes
// the fuzz input apart byte by byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* condition,
                              const char* message) {
    std::fprintf(stderr, "\n*** invariant broken at %s:%d\n*** %s\n*** failed: %s\n", file, line,
                 message, condition);
    std::fflush(stderr);
    std::abort();
}

} // namespace fuzz

// Checked in every build type: the targets exist to find these.
#define FUZZ_CHECK(condition, message)                                                             \
    do {                                                                                           \
        if (!(condition))                                                                          \
            ::fuzz::fail(__FILE__, __LINE__, #condition, message);                                 \
    } while (false)

namespace fuzz {

inline constexpr std::size_t GuardSize = 64;
inline constexpr std::uint8_t GuardByte = 0xA5;

// An object with guard bytes on both sides. A write past the object's end (or before its
// start) that stays inside this block escapes AddressSanitizer, but not guardsIntact().
// Allocate it on the heap, so that AddressSanitizer still sees anything beyond the block.
template <typename T> struct Guarded {
    std::array<std::uint8_t, GuardSize> before;
    T value;
    std::array<std::uint8_t, GuardSize> after;

    Guarded() : value{} {
        before.fill(GuardByte);
        after.fill(GuardByte);
    }
    bool guardsIntact() const {
        for (std::size_t i = 0; i < GuardSize; ++i)
            if (before[i] != GuardByte || after[i] != GuardByte)
                return false;
        return true;
    }
};

// Takes the fuzz input front to back; past its end every byte reads as zero.
struct InputCursor {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    bool atEnd() const { return at >= size; }
    std::size_t remaining() const { return atEnd() ? 0 : size - at; }
    std::uint8_t byte() { return at < size ? data[at++] : std::uint8_t{0}; }
    std::uint16_t littleEndian16() {
        const std::uint8_t low = byte();
        return static_cast<std::uint16_t>(low | (byte() << 8));
    }
};

template <std::size_t N>
bool sameBytes(const std::array<std::uint8_t, N>& a, const std::array<std::uint8_t, N>& b) {
    for (std::size_t i = 0; i < N; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

} // namespace fuzz
