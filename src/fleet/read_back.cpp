/*
 * Chooses where to read a module back after a write: its new address if that changed with DHCP
 * off, else where it was stored.
 */
#include "fleet/read_back.hpp"

namespace e2r::fleet {

Ipv4 readBackAddress(const ModuleConfig& before, const ModuleConfig& stored, const Ipv4& storedAt) {
    const Ipv4 newAddress = readField<4>(stored.bytes, cfg::ipAddress);
    const bool moves =
        !dhcpEnabled(stored) && newAddress != readField<4>(before.bytes, cfg::ipAddress);
    return moves ? newAddress : storedAt;
}

} // namespace e2r::fleet
