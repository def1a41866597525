#include "net/fleet_socket.hpp"

namespace e2r::platform {
bool listInterfaces(std::vector<InterfaceInfo>&, std::string&) {
    return false;
}
FleetSocket openFleetSocket(std::uint16_t, long) {
    return {};
}
void closeFleetSocket(FleetSocket&) {}
ReceiveOutcome receiveWithInterface(const FleetSocket&, std::uint8_t*, std::size_t, Arrival&) {
    return ReceiveOutcome::Failed;
}
BindCapability bindCapability() {
    return {};
}
} // namespace e2r::platform
