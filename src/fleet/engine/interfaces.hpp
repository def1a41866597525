// Pure choices over the interface list: the host's subnets, which interface a sender's
// subnet belongs to (for a datagram whose arrival interface the system did not say), which
// interfaces a command uses, and the broadcast addresses a search sends to on them.
#pragma once

#include "fleet/engine/engine.hpp"
#include "fleet/values/ipv4.hpp"
#include "net/interface_info.hpp"

#include <string>
#include <vector>

namespace e2r::fleet {

// The subnet an interface's address is on: the one place the fleet reads an interface's
// address and mask as a subnet.
Subnet subnetOf(const platform::InterfaceInfo& interface);
// Those of every address listed, in order.
std::vector<Subnet> subnetsOf(const std::vector<platform::InterfaceInfo>& interfaces);

// The index of the first up interface whose subnet holds `sender`, else 0.
std::uint32_t interfaceHolding(const std::vector<platform::InterfaceInfo>& interfaces,
                               const Ipv4& sender);

// The interfaces a command talks on. With no names: every up, non-loopback address. Else
// every address of the interfaces named, by name or by decimal index (Windows users see
// both); a name that matches nothing goes into `unknown`.
std::vector<platform::InterfaceInfo>
selectInterfaces(const std::vector<platform::InterfaceInfo>& all,
                 const std::vector<std::string>& names, std::vector<std::string>& unknown);

// The search targets of a list of interfaces (addSearchTargets for each, in order).
std::vector<PeerAddress> searchTargetsOf(const std::vector<platform::InterfaceInfo>& interfaces);

} // namespace e2r::fleet
