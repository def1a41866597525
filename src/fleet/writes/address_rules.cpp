/*
 * Decides whether an address, a mask or a MAC may be given to a module. Each check returns the
 * reason for a refusal, worded to follow "is" in a sentence, or nothing when the value passes. The
 * address checks work on the 32-bit number of the address, and the host check builds on the mask
 * check and the prefix length.
 */
#include "fleet/writes/address_rules.hpp"

#include "fleet/text.hpp"

namespace e2r::fleet {

namespace {

// The prefix must be 1 to 32, since a shift by 32 is undefined, and the block must have no bits
// set past the prefix, or nothing would match.
bool inBlock(std::uint32_t address, std::uint32_t block, int prefix) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix);
    return (address & mask) == block;
}

std::string subnetText(std::uint32_t network, int prefix) {
    return ipv4Text(ipv4FromNumber(network)) + "/" + std::to_string(prefix);
}

} // namespace

std::optional<std::string> unusableAddress(const Ipv4& address) {
    const std::uint32_t n = ipv4Number(address);
    if (n == 0xFFFFFFFFU)
        return "the broadcast address of every network";
    if (inBlock(n, 0, 8))
        return "in 0.0.0.0/8, which names no host";
    if (inBlock(n, 0x7F000000U, 8))
        return "a loopback address (127.0.0.0/8)";
    if (inBlock(n, 0xE0000000U, 4))
        return "a multicast address (224.0.0.0/4)";
    if (inBlock(n, 0xF0000000U, 4))
        return "in the reserved block 240.0.0.0/4";
    return std::nullopt;
}

std::optional<std::string> maskProblem(const Ipv4& mask) {
    const std::uint32_t n = ipv4Number(mask);
    if (n == 0)
        return "a mask of no network bits";
    // Ones then zeros: the inverted mask plus one is a power of two.
    const std::uint32_t hostBits = ~n;
    if ((hostBits & (hostBits + 1)) != 0)
        return "not a mask: its ones are not contiguous";
    return std::nullopt;
}

// Counts the leading ones only, so the result describes the whole mask only once maskProblem has
// passed it.
int prefixLength(const Ipv4& mask) {
    int bits = 0;
    for (std::uint32_t n = ipv4Number(mask); (n & 0x80000000U) != 0; n <<= 1)
        ++bits;
    return bits;
}

std::optional<std::string> hostAddressProblem(const Ipv4& address, const Ipv4& mask) {
    if (auto why = unusableAddress(address))
        return why;
    if (maskProblem(mask))
        return std::nullopt; // the mask is refused on its own
    const int prefix = prefixLength(mask);
    if (prefix >= 31)
        return std::nullopt; // a point-to-point link: both addresses are hosts
    const std::uint32_t n = ipv4Number(address);
    const std::uint32_t network = n & ipv4Number(mask);
    if (n == network)
        return "the network address of " + subnetText(network, prefix);
    if (n == (network | ~ipv4Number(mask)))
        return "the broadcast address of " + subnetText(network, prefix);
    return std::nullopt;
}

std::optional<std::string> macProblem(const Mac& mac) {
    if (mac == Mac{})
        return "all zeros, which no module may carry";
    if ((mac[0] & 1) != 0)
        return "a group address (multicast or broadcast), not one module's";
    return std::nullopt;
}

} // namespace e2r::fleet
