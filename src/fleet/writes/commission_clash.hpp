// The address check of a commissioning run, before anything is stored: no module may end at
// an address that another module keeps, that two modules of the run want, or that is no host
// address. The modules that answer at the shared address a module leaves are no clash for
// it, and neither is a module of the run that leaves the address wanted when both are at
// one shared address (they go one at a time). Pure.
#pragma once

#include "protocol/records.hpp"

#include <optional>
#include <string>
#include <vector>

namespace e2r::fleet {

struct WantedAddress {
    Mac mac{};
    Ipv4 current{}; // where it answers now
    Ipv4 target{};  // where the plan puts it
    Ipv4 mask{};    // the mask it will have (the plan's, else its interface's)
};

// A MAC seen at an address by the scan (the address a reply carries or came from).
struct HeldAddress {
    Mac mac{};
    Ipv4 address{};
};

struct CommissionClash {
    Ipv4 address{};
    std::vector<Mac> wanting;  // the modules of the run that want it
    std::optional<Mac> holder; // the module that keeps it, if one does
    std::string why;           // "held by", "wanted twice", "the network address", ...
};

// `sharedAgain`: addresses that several modules of the run go back to on purpose (the
// records of a backup made while they shared it); neither wanting them twice nor their
// holders are a clash there, every other rule holds.
std::vector<CommissionClash> commissionClashes(const std::vector<WantedAddress>& wanted,
                                               const std::vector<HeldAddress>& held,
                                               const std::vector<Ipv4>& toolAddresses,
                                               const std::vector<Ipv4>& sharedAgain = {});

// One clash in words: "192.168.1.20: wanted by 00:08:dc:..., held by 00:08:dc:...".
std::string clashText(const CommissionClash& clash);

} // namespace e2r::fleet
