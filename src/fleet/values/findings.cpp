/*
 * Gives findings their fixed words for output, one word for each entry, with order and repeats
 * kept.
 */
#include "fleet/values/findings.hpp"

namespace e2r::fleet {

std::string_view findingName(Finding finding) {
    switch (finding) {
    case Finding::DuplicateIp:
        return "duplicate-ip";
    case Finding::DuplicateMac:
        return "duplicate-mac";
    case Finding::AddressMismatch:
        return "address-mismatch";
    case Finding::OutsideSubnet:
        return "outside-subnet";
    case Finding::Dhcp:
        return "dhcp";
    }
    // Reached only by a value outside the enumerators; without a default case, a compiler can warn
    // when one is left out.
    return "";
}

std::vector<std::string> findingNames(const std::vector<Finding>& findings) {
    std::vector<std::string> names;
    for (Finding finding : findings)
        names.emplace_back(findingName(finding));
    return names;
}

} // namespace e2r::fleet
