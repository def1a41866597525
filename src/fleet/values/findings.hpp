// What a scan finds wrong with a row: the problems the scan output lists, and what keeps
// a command that scans first from talking to a module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace e2r::fleet {

enum class Finding {
    DuplicateIp,     // two or more MACs answered at the address, or from it
    DuplicateMac,    // the MAC answered from two or more addresses
    AddressMismatch, // the reply came from another address than the one it carries
    OutsideSubnet,   // it answered a search, outside its interface's subnet
    Dhcp,            // its record (from a sweep) takes the address from DHCP
};

// The word every output and the manual give it: "duplicate-ip", "address-mismatch" ...
std::string_view findingName(Finding finding);

// The words of `findings`, in their order.
std::vector<std::string> findingNames(const std::vector<Finding>& findings);

} // namespace e2r::fleet
