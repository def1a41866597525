/*
 * Turns a list of network interfaces into subnets, a sender's interface index and the broadcast
 * targets of a search. The caller first narrows the list by name or index, then derives targets
 * from the chosen entries. Nothing here keeps state; each function works only on the list it is
 * given.
 */
#include "fleet/engine/interfaces.hpp"

namespace e2r::fleet {

using platform::InterfaceInfo;

Subnet subnetOf(const InterfaceInfo& interface) {
    return {interface.address, interface.mask};
}

std::vector<Subnet> subnetsOf(const std::vector<InterfaceInfo>& interfaces) {
    std::vector<Subnet> out;
    out.reserve(interfaces.size());
    for (const InterfaceInfo& i : interfaces)
        out.push_back(subnetOf(i));
    return out;
}

// The first match in list order wins when subnets overlap; 0 means that no interface that is up
// holds the sender.
std::uint32_t interfaceHolding(const std::vector<InterfaceInfo>& interfaces, const Ipv4& sender) {
    for (const InterfaceInfo& i : interfaces)
        if (i.up && subnetOf(i).contains(sender))
            return i.index;
    return 0;
}

namespace {

bool matches(const InterfaceInfo& i, const std::string& name) {
    // The digit and length checks run first, so std::stoull can neither throw nor overflow;
    // "4294967298" stays a 64-bit value and does not wrap round to index 2.
    return i.name == name ||
           (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
            name.size() <= 10 && std::stoull(name) == i.index);
}

} // namespace

// Without names, takes what is up and not loopback; a named interface is taken even when down or
// loopback. Unmatched names are appended to `unknown`, which is not cleared.
std::vector<InterfaceInfo> selectInterfaces(const std::vector<InterfaceInfo>& all,
                                            const std::vector<std::string>& names,
                                            std::vector<std::string>& unknown) {
    std::vector<InterfaceInfo> chosen;
    if (names.empty()) {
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
            // Index and address together identify an entry, so one interface with two addresses
            // keeps both, while asking for it by name and by index adds it once.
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

// Passing the same list through every call lets two interfaces on one subnet share a single
// target.
std::vector<PeerAddress> searchTargetsOf(const std::vector<InterfaceInfo>& interfaces) {
    std::vector<PeerAddress> targets;
    for (const InterfaceInfo& i : interfaces)
        addSearchTargets(subnetOf(i), targets);
    return targets;
}

} // namespace e2r::fleet
