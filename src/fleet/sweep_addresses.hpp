// The sweep's addresses, from a scan's --range blocks and --hosts files.
#pragma once

#include "fleet/options.hpp"
#include "protocol/records.hpp"

#include <vector>

namespace e2r::fleet {

// The sweep's addresses from --range and --hosts, each once; false (message written) on a
// bad one.
bool sweepAddresses(const ScanOptions& scan, std::vector<Ipv4>& out);

} // namespace e2r::fleet
