// The addresses a command is given: module addresses on the command line, --range CIDR
// blocks and --hosts files for a sweep. A fetch or store never goes to an address holding
// a byte 255, as in the editor: such an address is a broadcast to the modules' convention.
#pragma once

#include "protocol/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2r::fleet {

// A module's address as typed: four parts 0..255, none of them 255.
std::optional<Ipv4> parseModuleAddress(std::string_view text, std::string& error);

struct AddressRange {
    Ipv4 network{};
    int prefix = 32;
};
std::optional<AddressRange> parseRange(std::string_view text, std::string& error);

// Ranges wider than this need --force.
inline constexpr int WidestRangeWithoutForce = 16;

// The addresses of a sweep over the ranges: every host address of each block (not the
// network address of blocks wider than /31), none with a byte 255, each once, in order.
void addRangeAddresses(const AddressRange& range, std::vector<Ipv4>& out);

// A hosts file: one address a line, blank lines and `#` comments (whole-line or after the
// address) ignored. Errors name the line.
std::optional<std::vector<Ipv4>> parseHostsText(std::string_view text, std::string& error);

} // namespace e2r::fleet
