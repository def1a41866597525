// The small I/O loop under every command that talks to modules: it owns the fleet's socket,
// drives an Engine with a steady clock, sends what the engine asks for, waits until its wake
// time, hands it every datagram with the interface it arrived on, and reports each finished
// job to the command as it finishes.
#pragma once

#include "fleet/engine.hpp"
#include "fleet/exchanger.hpp"
#include "net/fleet_socket.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace e2r::fleet {

class Runner final : public Exchanger {
  public:
    Runner();
    ~Runner(); // closes the socket and releases the socket layer
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Starts the socket layer, lists the interfaces and binds 0.0.0.0:`port`. False when
    // the socket layer does not start or the bind fails: socket().failure and systemText
    // say why. The interface list is read even when the bind fails.
    bool open(std::uint16_t port = LocalPort,
              long receiveBuffer = platform::FleetReceiveBufferRequest);
    const platform::FleetSocket& socket() const { return socket_; }
    bool socketLayerStarted() const { return layerStarted_; }

    // Every IPv4 address of every interface, as listed at open().
    const std::vector<platform::InterfaceInfo>& interfaces() const override { return interfaces_; }
    bool interfacesListed() const { return interfacesListed_; }
    const std::string& interfaceError() const { return interfaceError_; }

    // Milliseconds on the steady clock, the engine's time.
    Millis now() const;

    // Drives `engine` until it is idle (or the hard stop). The socket must be open.
    RunStats run(Engine& engine, const RunOptions& options = {}) override;

  private:
    platform::FleetSocket socket_;
    bool layerStarted_ = false;
    std::vector<platform::InterfaceInfo> interfaces_;
    bool interfacesListed_ = false;
    std::string interfaceError_;
    std::uint32_t dropsSeen_ = 0; // the socket's drop count at the end of the last run
};

} // namespace e2r::fleet
