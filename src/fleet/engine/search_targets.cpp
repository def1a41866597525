// Where a search on one interface broadcasts: the modules' a.b.c.255 convention and the
// subnet's own broadcast address.
#include "fleet/engine/engine.hpp"

namespace e2r::fleet {

void addSearchTargets(const Subnet& subnet, std::vector<PeerAddress>& out) {
    auto add = [&out](const Ipv4& a) {
        for (const PeerAddress& p : out)
            if (p.address == a && p.port == ModulePort)
                return;
        out.push_back(PeerAddress{a, ModulePort});
    };
    Ipv4 convention = subnet.address;
    convention[3] = 255;
    add(convention);
    if (subnet.mask != maskOfPrefix(24) && !subnet.pointToPoint())
        add(subnet.broadcast());
}

} // namespace e2r::fleet
