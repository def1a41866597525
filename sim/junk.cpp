/*
 * Draws the bytes, lengths and sources of junk datagrams; the same seed and the same order of
 * calls give the same bytes.
 */
#include "junk.hpp"

namespace e2r::sim {

std::uint64_t nextRandom(JunkGenerator& g) {
    g.state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = g.state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

void fillRandom(JunkGenerator& g, std::uint8_t* out, std::size_t length) {
    for (std::size_t i = 0; i < length; i += 8) {
        std::uint64_t r = nextRandom(g);
        // The lowest byte of a draw goes out first; a length of 10 takes two draws and drops six
        // bytes of the second.
        for (std::size_t b = 0; b < 8 && i + b < length; ++b)
            out[i + b] = static_cast<std::uint8_t>(r >> (8 * b));
    }
}

std::size_t junkLength(std::uint32_t k) {
    return k % (PayloadLimit + 1);
}

const Ipv4& junkSource(const ModuleEntry& m, std::uint32_t k) {
    return m.junkFrom[k % m.junkFromCount];
}

} // namespace e2r::sim
