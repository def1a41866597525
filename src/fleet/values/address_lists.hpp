// The addresses a command is given: module addresses on the command line, --range CIDR
// blocks and --hosts files for a sweep.
#pragma once

#include "fleet/values/ipv4.hpp"
#include "protocol/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2r::fleet {

// A module's address as typed: four parts 0..255, an address a host may have (not
// 0.0.0.0/8, loopback, multicast, 240/4, 255.255.255.255). A byte 255 is taken here:
// 10.20.1.255 is a host of a /22; localBroadcastProblem refuses the broadcast addresses of
// the host's own subnets once the interfaces are known.
std::optional<Ipv4> parseModuleAddress(std::string_view text, std::string& error);
// Several of them, each once, in the order first typed; false at the first bad one.
bool parseModuleAddresses(const std::vector<std::string>& texts, std::vector<Ipv4>& out,
                          std::string& error);

struct AddressRange {
    Ipv4 network{};
    int prefix = 32;
    bool operator==(const AddressRange&) const = default;
};
// A CIDR block, or a bare address as its /32.
std::optional<AddressRange> parseRange(std::string_view text, std::string& error);

// Ranges wider than this need --force.
inline constexpr int WidestRangeWithoutForce = 16;

// A sweep never sends to the broadcast address of a subnet the host is on, nor to
// 255.255.255.255: there a fetch would reach every module at once. A point-to-point subnet
// (/31, /32) has no broadcast: its partner is swept.
void dropBroadcasts(const std::vector<Subnet>& subnets, std::vector<Ipv4>& addresses);
// Why a request to `address` would not reach one module: it is the broadcast address of
// one of the host's subnets (a /31 or /32 has none). Nothing when it may go.
std::optional<std::string> localBroadcastProblem(const Ipv4& address,
                                                 const std::vector<Subnet>& subnets);

// The addresses of a sweep over a range: every address of the block, in order. A block
// need not be a subnet (172.16.9.8/30 of a /24 holds four hosts), so none is left out here;
// dropBroadcasts takes out what the host knows to be a broadcast.
void addRangeAddresses(const AddressRange& range, std::vector<Ipv4>& out);

// A hosts file: one address (four parts 0..255) or CIDR block a line, blank lines and `#`
// comments (whole-line or after the address) ignored. Errors name the line.
std::optional<std::vector<AddressRange>> parseHostsText(std::string_view text, std::string& error);

// Each address once, in the order first given. A sorted copy, not a node per address, so
// that a --force sweep of a /8 (16.7 million addresses) fits in memory.
void keepFirstOfEach(std::vector<Ipv4>& addresses);

} // namespace e2r::fleet
