// Junk datagrams: random bytes from a seeded generator, and the length and source of each
// datagram of a burst.
#pragma once

#include "module_file.hpp"

#include <cstddef>
#include <cstdint>

namespace e2r::sim {

// splitmix64: small, fast and fully determined by the seed.
struct JunkGenerator {
    std::uint64_t state = 0;
};

std::uint64_t nextRandom(JunkGenerator& g);

// The next `length` bytes of the generator, eight to a draw.
void fillRandom(JunkGenerator& g, std::uint8_t* out, std::size_t length);

// Datagram k of a burst (counted from 0) is k mod 1501 bytes long ...
std::size_t junkLength(std::uint32_t k);

// ... and leaves from the module's junk sources in turn.
const Ipv4& junkSource(const ModuleEntry& m, std::uint32_t k);

} // namespace e2r::sim
