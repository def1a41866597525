// What an address, a mask or a MAC must be before a store gives it to a module: the rules
// hold whatever a plan, a backup or the command line says.
#pragma once

#include "fleet/values/ipv4.hpp"
#include "protocol/records.hpp"

#include <optional>
#include <string>

namespace e2r::fleet {

// Why `address` is no host's address whatever its mask: 0.0.0.0/8 ("this network"),
// loopback 127/8, multicast 224/4, the reserved 240/4 and 255.255.255.255. Nothing when
// it may be one.
std::optional<std::string> unusableAddress(const Ipv4& address);

// Why `mask` is no subnet mask: its ones are not contiguous, or it has none.
std::optional<std::string> maskProblem(const Ipv4& mask);

// Why `address` cannot be a host of the subnet its `mask` gives it: unusable, or that
// subnet's network or broadcast address (a /31 and a /32 have neither). A byte 255 alone
// is no fault: 10.20.1.255 is a host of 10.20.0.0/22.
std::optional<std::string> hostAddressProblem(const Ipv4& address, const Ipv4& mask);

// Why `mac` is no module's MAC: all zeros, or a group (multicast or broadcast) address.
std::optional<std::string> macProblem(const Mac& mac);

} // namespace e2r::fleet
