/*
 * Chooses the interfaces a run uses, finds the one whose subnet holds an address, and collects
 * search targets from the chosen ones. The same index can appear in several entries with different
 * addresses, so entries are told apart by both.
 */
#include "fleet/interfaces.hpp"

namespace e2r::fleet {

using platform::InterfaceInfo;

bool inSubnet(const Ipv4& address, const InterfaceInfo& interface) {
    for (std::size_t i = 0; i < 4; ++i)
        if ((address[i] & interface.mask[i]) != (interface.address[i] & interface.mask[i]))
            return false;
    return true;
}

std::uint32_t interfaceHolding(const std::vector<InterfaceInfo>& interfaces, const Ipv4& sender) {
    for (const InterfaceInfo& i : interfaces)
        if (i.up && inSubnet(sender, i))
            return i.index;
    // Index 0 means that no interface which is up holds the sender.
    return 0;
}

namespace {

// A name of digits may also be an index. The digit test and the limit of 10 characters keep
// std::stoull from throwing, since 9999999999 still fits 64 bits.
bool matches(const InterfaceInfo& i, const std::string& name) {
    return i.name == name ||
           (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
            name.size() <= 10 && std::stoull(name) == i.index);
}

} // namespace

std::vector<InterfaceInfo> selectInterfaces(const std::vector<InterfaceInfo>& all,
                                            const std::vector<std::string>& names,
                                            std::vector<std::string>& unknown) {
    std::vector<InterfaceInfo> chosen;
    if (names.empty()) {
        // The default leaves out loopback and interfaces that are down; one asked for by name is
        // taken in either state.
        for (const InterfaceInfo& i : all)
            if (i.up && !i.loopback)
                chosen.push_back(i);
        return chosen;
    }
    for (const std::string& name : names) {
        bool found = false;
        for (const InterfaceInfo& i : all) {
            if (!matches(i, name))
                continue;
            found = true;
            bool already = false;
            // An interface given twice, say by its name and by its index, is taken once.
            for (const InterfaceInfo& c : chosen)
                already = already || (c.index == i.index && c.address == i.address);
            if (!already)
                chosen.push_back(i);
        }
        if (!found)
            unknown.push_back(name);
    }
    return chosen;
}

std::vector<PeerAddress> searchTargetsOf(const std::vector<InterfaceInfo>& interfaces) {
    std::vector<PeerAddress> targets;
    for (const InterfaceInfo& i : interfaces)
        addSearchTargets(i.address, i.mask, targets);
    return targets;
}

} // namespace e2r::fleet
