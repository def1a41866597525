// IPv4 as values: an address as one number, and a subnet as an address with its mask, for
// every rule of the fleet that asks what a subnet holds (the sweep's broadcasts, the search
// targets, the clash rules, the scan's findings). Pure and allocation-free: the engine keys
// its holders, the sweep's sorted list and the search's hashes by ipv4Number.
#pragma once

#include "protocol/records.hpp"

#include <bit>
#include <cstdint>

namespace e2r::fleet {

// The address as one number, its first byte highest: numbers order as the dotted text does.
constexpr std::uint32_t ipv4Number(const Ipv4& a) noexcept {
    return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) |
           std::uint32_t{a[3]};
}

constexpr Ipv4 ipv4FromNumber(std::uint32_t n) noexcept {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// The mask of a prefix length 0..32 (a length outside is taken as the nearer end, so that
// no shift is ever by 32 or more).
constexpr Ipv4 maskOfPrefix(int prefix) noexcept {
    if (prefix <= 0)
        return {};
    return ipv4FromNumber(~std::uint32_t{0} << (32 - (prefix > 32 ? 32 : prefix)));
}

// Ones, then zeros (the mask of no network bits too): a mask a subnet can have.
constexpr bool isContiguousMask(const Ipv4& mask) noexcept {
    const std::uint32_t hostBits = ~ipv4Number(mask);
    return (hostBits & (hostBits + 1)) == 0; // hostBits + 1 is a power of two, or 0
}

// The number of leading ones: the prefix length of a contiguous mask.
constexpr int prefixLength(const Ipv4& mask) noexcept {
    return std::countl_one(ipv4Number(mask));
}

// Some byte is 255: under the modules' a.b.c.255 convention, a broadcast address.
constexpr bool hasByte255(const Ipv4& a) noexcept {
    return a[0] == 255 || a[1] == 255 || a[2] == 255 || a[3] == 255;
}

// One address of a subnet and the subnet's mask, as an interface or a record holds them. The
// mask is taken as it is: isContiguousMask says whether it is one a subnet can have, and the
// bitwise rules below hold for any mask.
struct Subnet {
    Ipv4 address{};
    Ipv4 mask{};

    static constexpr Subnet withPrefix(const Ipv4& address, int prefix) noexcept {
        return {address, maskOfPrefix(prefix)};
    }

    constexpr bool contains(const Ipv4& a) const noexcept {
        const std::uint32_t m = ipv4Number(mask);
        return (ipv4Number(a) & m) == (ipv4Number(address) & m);
    }
    constexpr Ipv4 network() const noexcept {
        return ipv4FromNumber(ipv4Number(address) & ipv4Number(mask));
    }
    constexpr Ipv4 broadcast() const noexcept {
        return ipv4FromNumber(ipv4Number(address) | ~ipv4Number(mask));
    }
    // A /31 or /32 (a point-to-point link, a VPN): both of its addresses are hosts, it has
    // no network or broadcast address to refuse and no broadcast to send to.
    constexpr bool pointToPoint() const noexcept { return ~ipv4Number(mask) <= 1; }
    constexpr int prefix() const noexcept { return prefixLength(mask); }

    bool operator==(const Subnet&) const = default;
};

} // namespace e2r::fleet
