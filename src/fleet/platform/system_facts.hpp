// The platform facts that `doctor` shows: what a person checks when a search finds nothing.
#pragma once

#include "fleet/platform/runner.hpp"
#include "protocol/records.hpp"

#include <string>
#include <vector>

namespace e2r::fleet {

struct SystemFacts {
    bool interfacesListed = false;
    std::string interfaceError;
    std::vector<platform::InterfaceInfo> interfaces; // every IPv4 address, up or down
    std::vector<PeerAddress> searchTargets;          // of the up, non-loopback ones
    // The outcome of opening the fleet's socket on its port (nothing is sent).
    SocketFacts socket;
    platform::BindCapability capability; // applies only on Linux
};

// The facts as they are now, the port bound for a moment through the runner and let go.
SystemFacts gatherSystemFacts(std::uint16_t port = LocalPort,
                              long receiveBuffer = platform::FleetReceiveBufferRequest);

} // namespace e2r::fleet
