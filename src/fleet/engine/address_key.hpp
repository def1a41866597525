// A module address as one number, in network order: the key of the holders, of the sweep's
// sorted list and of the search's hashes.
#pragma once

#include "protocol/records.hpp"

#include <cstdint>

namespace e2r::fleet::exchange {

inline std::uint32_t keyOf(const Ipv4& a) {
    return static_cast<std::uint32_t>(a[0]) << 24 | static_cast<std::uint32_t>(a[1]) << 16 |
           static_cast<std::uint32_t>(a[2]) << 8 | static_cast<std::uint32_t>(a[3]);
}

inline Ipv4 addressOf(std::uint32_t key) {
    return Ipv4{static_cast<std::uint8_t>(key >> 24), static_cast<std::uint8_t>(key >> 16),
                static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key)};
}

} // namespace e2r::fleet::exchange
