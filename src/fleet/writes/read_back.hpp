// Where a module answers after a store: a store that changes the address field moves a
// module that keeps a fixed address, and one that leaves DHCP goes to the address field
// whatever it was; one that takes its address from DHCP, and one whose address field stays,
// is asked where it was stored.
#pragma once

#include "protocol/records.hpp"

namespace e2r::fleet {

Ipv4 readBackAddress(const ModuleConfig& before, const ModuleConfig& stored, const Ipv4& storedAt);

} // namespace e2r::fleet
