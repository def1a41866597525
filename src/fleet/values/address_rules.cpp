/*
 * Each check returns the reason an address, mask or MAC is refused, or nothing when it passes.
 * hostAddressProblem builds on the other address checks: first the address alone, then the mask,
 * then the two together. No state is kept between calls, so the checks can be used in any order.
 */
#include "fleet/values/address_rules.hpp"

#include "fleet/values/ipv4.hpp"
#include "fleet/values/text.hpp"

namespace e2r::fleet {

namespace {

// The blocks no host's address is in, each with why.
struct UnusableBlock {
    Subnet block;
    const char* why;
};
constexpr UnusableBlock unusableBlocks[] = {
    {Subnet::withPrefix({0, 0, 0, 0}, 8), "in 0.0.0.0/8, which names no host"},
    {Subnet::withPrefix({127, 0, 0, 0}, 8), "a loopback address (127.0.0.0/8)"},
    {Subnet::withPrefix({224, 0, 0, 0}, 4), "a multicast address (224.0.0.0/4)"},
    {Subnet::withPrefix({240, 0, 0, 0}, 4), "in the reserved block 240.0.0.0/4"},
};

} // namespace

std::optional<std::string> unusableAddress(const Ipv4& address) {
    if (address == Ipv4{255, 255, 255, 255})
        return "the broadcast address of every network";
    for (const UnusableBlock& b : unusableBlocks)
        if (b.block.contains(address))
            return b.why;
    return std::nullopt;
}

std::optional<std::string> maskProblem(const Ipv4& mask) {
    // Needs its own test, because isContiguousMask accepts a mask without ones.
    if (mask == Ipv4{})
        return "a mask of no network bits";
    if (!isContiguousMask(mask))
        return "not a mask: its ones are not contiguous";
    return std::nullopt;
}

std::optional<std::string> hostAddressProblem(const Ipv4& address, const Ipv4& mask) {
    if (auto why = unusableAddress(address))
        return why;
    if (maskProblem(mask))
        return std::nullopt; // the mask is refused on its own
    const Subnet subnet{address, mask};
    if (subnet.pointToPoint())
        return std::nullopt; // both addresses are hosts
    if (address == subnet.network())
        return "the network address of " + subnetText(subnet);
    if (address == subnet.broadcast())
        return "the broadcast address of " + subnetText(subnet);
    return std::nullopt;
}

std::optional<std::string> macProblem(const Mac& mac) {
    if (mac == Mac{})
        return "all zeros, which no module may carry";
    // The lowest bit of the first byte marks a group, so ff:ff:ff:ff:ff:ff is caught here as well.
    if ((mac[0] & 1) != 0)
        return "a group address (multicast or broadcast), not one module's";
    return std::nullopt;
}

} // namespace e2r::fleet
