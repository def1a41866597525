// Where a search on one interface broadcasts: the modules' a.b.c.255 convention and the
// subnet's own broadcast address.
#include "fleet/engine.hpp"

namespace e2r::fleet {

void addSearchTargets(const Ipv4& address, const Ipv4& mask, std::vector<PeerAddress>& out) {
    auto add = [&out](const Ipv4& a) {
        for (const PeerAddress& p : out)
            if (p.address == a && p.port == ModulePort)
                return;
        out.push_back(PeerAddress{a, ModulePort});
    };
    Ipv4 convention = address;
    convention[3] = 255;
    add(convention);
    const Ipv4 slash24{255, 255, 255, 0};
    // A /31 or /32 (a point-to-point link, a VPN) has no broadcast address of its own.
    const bool pointToPoint = mask[0] == 255 && mask[1] == 255 && mask[2] == 255 && mask[3] >= 254;
    if (mask != slash24 && !pointToPoint) {
        Ipv4 broadcast{};
        for (std::size_t i = 0; i < 4; ++i)
            broadcast[i] =
                static_cast<std::uint8_t>(address[i] | static_cast<std::uint8_t>(~mask[i]));
        add(broadcast);
    }
}

} // namespace e2r::fleet
