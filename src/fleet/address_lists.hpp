// The addresses a command is given: module addresses on the command line (a byte 255 is
// refused there, as in the editor), --range CIDR blocks and --hosts files for a sweep.
#pragma once

#include "protocol/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2r::fleet {

bool holdsByte255(const Ipv4& address);

// A module's address as typed: four parts 0..255, none of them 255.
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
// 255.255.255.255: there a fetch would reach every module at once.
struct LocalSubnet {
    Ipv4 address{};
    Ipv4 mask{};
};
void dropBroadcasts(const std::vector<LocalSubnet>& subnets, std::vector<Ipv4>& addresses);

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
