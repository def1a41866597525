#include "fleet/writes/commission_clash.hpp"

#include "fleet/values/ipv4.hpp"
#include "fleet/values/text.hpp"

#include <algorithm>

namespace e2r::fleet {

namespace {

// Why `address` with `mask` cannot be a module's address; empty when it can be.
std::string notAHostAddress(const Ipv4& address, const Ipv4& mask,
                            const std::vector<Ipv4>& toolAddresses) {
    if (address == Ipv4{})
        return "not an address (0.0.0.0)";
    if (Subnet::withPrefix({127, 0, 0, 0}, 8).contains(address))
        return "a loopback address";
    if (Subnet::withPrefix({224, 0, 0, 0}, 3).contains(address)) // multicast and 240/4
        return address == Ipv4{255, 255, 255, 255} ? "the broadcast address"
                                                   : "a multicast or reserved address";
    const Subnet subnet{address, mask};
    if (!subnet.pointToPoint()) {
        if (address == subnet.network())
            return "the network address of its subnet";
        if (address == subnet.broadcast())
            return "the broadcast address of its subnet";
    }
    if (std::find(toolAddresses.begin(), toolAddresses.end(), address) != toolAddresses.end())
        return "an address of this host";
    return "";
}

} // namespace

std::vector<CommissionClash> commissionClashes(const std::vector<WantedAddress>& wanted,
                                               const std::vector<HeldAddress>& held,
                                               const std::vector<Ipv4>& toolAddresses,
                                               const std::vector<Ipv4>& sharedAgain) {
    std::vector<CommissionClash> out;
    std::vector<Ipv4> reported;
    for (const WantedAddress& w : wanted) {
        const Ipv4& t = w.target;
        if (std::find(reported.begin(), reported.end(), t) != reported.end())
            continue;
        CommissionClash clash;
        clash.address = t;
        for (const WantedAddress& other : wanted) {
            if (other.target == t)
                clash.wanting.push_back(other.mac);
        }
        const bool again =
            std::find(sharedAgain.begin(), sharedAgain.end(), t) != sharedAgain.end();
        if (std::string why = notAHostAddress(t, w.mask, toolAddresses); !why.empty()) {
            clash.why = why;
        } else if (again) {
            // Shared again on purpose: read back through a pin, one module at a time.
        } else if (clash.wanting.size() > 1) {
            clash.why = "wanted by more than one module";
        } else {
            for (const HeldAddress& h : held) {
                if (h.address != t || h.mac == w.mac)
                    continue;
                const auto leaver = std::find_if(wanted.begin(), wanted.end(), [&](const auto& o) {
                    return o.mac == h.mac && o.target != t;
                });
                // A module of the run that leaves the shared address this one is at does
                // not keep it: the two go one after the other through their pins. One that
                // leaves an address of its own goes side by side with this one, and were
                // its store to fail, both would answer there.
                if (leaver != wanted.end() && leaver->current == w.current)
                    continue;
                clash.holder = h.mac;
                clash.why = leaver == wanted.end()
                                ? "held by another module"
                                : "held by a module this run moves away at the same time (store "
                                  "that move first)";
                break;
            }
        }
        if (!clash.why.empty()) {
            reported.push_back(t);
            out.push_back(std::move(clash));
        }
    }
    return out;
}

std::string clashText(const CommissionClash& clash) {
    std::string wanting;
    for (const Mac& m : clash.wanting)
        wanting += (wanting.empty() ? "" : ", ") + macText(m);
    std::string text = ipv4Text(clash.address) + ": " + clash.why + " (wanted by " + wanting;
    if (clash.holder)
        text += "; held by " + macText(*clash.holder);
    return text + ")";
}

} // namespace e2r::fleet
