// The platform facts that `doctor` shows: what a person checks when a search finds nothing.
#pragma once

#include "net/fleet_socket.hpp"
#include "protocol/records.hpp"

#include <string>
#include <vector>

namespace e2r::fleet {

struct SystemFacts {
    bool socketLayerStarted = false;
    bool interfacesListed = false;
    std::string interfaceError;
    std::vector<platform::InterfaceInfo> interfaces; // every IPv4 address, up or down
    std::vector<PeerAddress> searchTargets;          // of the up, non-loopback ones
    // The outcome of binding the fleet's port for a moment (nothing is sent).
    platform::BindFailure bindFailure = platform::BindFailure::None;
    std::string bindSystemText;
    long receiveBufferRequested = 0;
    long receiveBufferGranted = 0;
    bool arrivalInterfaceKnown = false;
    platform::BindCapability capability; // applies only on Linux
};

SystemFacts gatherSystemFacts(std::uint16_t port = LocalPort,
                              long receiveBuffer = platform::FleetReceiveBufferRequest);

} // namespace e2r::fleet
