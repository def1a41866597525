// The small I/O loop under every command that talks to modules: it owns the fleet's socket,
// drives an Engine with a steady clock, sends what the engine asks for, waits until its wake
// time, hands it every datagram with the interface it arrived on, and reports each finished
// job to the command as it finishes.
#pragma once

#include "fleet/engine/engine.hpp"
#include "fleet/exchanger.hpp"
#include "net/fleet_port.hpp"
#include "net/interface_info.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace e2r::platform {
struct FleetSocket;
} // namespace e2r::platform

namespace e2r::fleet {

// What opening the fleet's socket came to: the failure and the system's words for it, which
// a command says, and the facts doctor shows. The socket itself stays with the runner.
struct SocketFacts {
    bool layerStarted = false; // the system's socket layer started (Windows: Winsock)
    platform::BindFailure failure = platform::BindFailure::None; // None: the socket is open
    std::string systemText; // the system's own words for the failure
    long receiveBufferRequested = 0;
    // The receive buffer the kernel granted, in bytes, as getsockopt reports it (Linux
    // reports twice the usable size it books); 0 when it could not be read.
    long receiveBufferGranted = 0;
    bool arrivalInterfaceKnown = false; // datagrams carry the interface they arrived on
};

class Runner final : public Exchanger {
  public:
    Runner();
    ~Runner(); // closes the socket and releases the socket layer
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Starts the socket layer, lists the interfaces and binds 0.0.0.0:`port`. False when
    // the socket layer does not start or the bind fails: socketFacts() says why. The
    // interface list is read even when the bind fails.
    bool open(std::uint16_t port = LocalPort,
              long receiveBuffer = platform::FleetReceiveBufferRequest);
    const SocketFacts& socketFacts() const { return facts_; }

    // Every IPv4 address of every interface, as listed at open().
    const std::vector<platform::InterfaceInfo>& interfaces() const override { return interfaces_; }
    bool interfacesListed() const { return interfacesListed_; }
    const std::string& interfaceError() const { return interfaceError_; }

    // Milliseconds on the steady clock, the engine's time.
    Millis now() const;

    // Drives `engine` until it is idle (or the hard stop). The socket must be open.
    RunStats run(Engine& engine, const RunOptions& options = {}) override;

  private:
    std::unique_ptr<platform::FleetSocket> socket_;
    SocketFacts facts_;
    std::vector<platform::InterfaceInfo> interfaces_;
    bool interfacesListed_ = false;
    std::string interfaceError_;
    std::uint32_t dropsSeen_ = 0; // the socket's drop count at the end of the last run
};

} // namespace e2r::fleet
