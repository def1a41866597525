#include "fleet/writes/read_back.hpp"

namespace e2r::fleet {

Ipv4 readBackAddress(const ModuleConfig& before, const ModuleConfig& stored, const Ipv4& storedAt) {
    // Taking its address from DHCP from now on: where it answers next is not known here, and
    // the lease it holds is the best guess.
    if (dhcpEnabled(stored))
        return storedAt;
    const Ipv4 newAddress = readField<4>(stored.bytes, cfg::ipAddress);
    // Leaving DHCP, it takes the fixed address of its record, which may be one it never had.
    if (dhcpEnabled(before))
        return newAddress;
    const bool moves = newAddress != readField<4>(before.bytes, cfg::ipAddress);
    return moves ? newAddress : storedAt;
}

} // namespace e2r::fleet
