// The simulator's one clock: CLOCK_MONOTONIC, which the log's times and Python's
// time.monotonic() share.
#pragma once

#include <cstdint>
#include <time.h>

namespace e2r::sim {

inline constexpr std::uint64_t NsPerMs = 1'000'000;
inline constexpr std::uint64_t NsPerSecond = 1'000'000'000;

inline std::uint64_t monotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * NsPerSecond +
           static_cast<std::uint64_t>(t.tv_nsec);
}

} // namespace e2r::sim
