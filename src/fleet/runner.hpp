// The small I/O loop under every command that talks to modules: it owns the fleet's socket,
// drives an Engine with a steady clock, sends what the engine asks for, waits until its wake
// time, hands it every datagram with the interface it arrived on, and reports each finished
// job to the command as it finishes.
#pragma once

#include "fleet/engine.hpp"
#include "net/fleet_socket.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace e2r::fleet {

struct RunStats {
    Millis startedAt = 0;
    Millis endedAt = 0;
    std::size_t datagramsReceived = 0;
    std::size_t receiveFailures = 0; // receives the system reported as failed (skipped)
    std::size_t sendFailures = 0;    // sends the system refused (the exchange then times out)
    bool hardStopReached = false;    // ended by RunOptions::hardStop, not by the engine
    // Replies the kernel dropped during the run because the receive buffer was full, as far
    // as the system counts them (kernelDropsKnown: Linux).
    std::size_t kernelDrops = 0;
    bool kernelDropsKnown = false;
    bool stopAsked = false; // a stop request arrived: nothing new was started after it
    bool abandoned = false; // a second stop request ended the run with exchanges in flight
};

struct RunOptions {
    // A bound on one run whatever the engine says; the engine ends by itself well before.
    Millis hardStop = 15 * 60 * 1000;
    // Called with each job as it finishes, in finishing order.
    std::function<void(JobId)> onCompletion;
    // How many stop requests arrived (none given: never). The first lets the exchanges in
    // flight end and starts nothing new; the second leaves the run at once.
    std::function<int()> stopRequests;
    // Called with every datagram received, before the engine takes it.
    std::function<void(const Incoming&)> onReceive;
    // Called after each batch of datagrams was fed to the engine (a scan's live rows).
    std::function<void(const Engine&)> onReceived;
};

class Runner {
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
    const std::vector<platform::InterfaceInfo>& interfaces() const { return interfaces_; }
    bool interfacesListed() const { return interfacesListed_; }
    const std::string& interfaceError() const { return interfaceError_; }

    // Milliseconds on the steady clock, the engine's time.
    Millis now() const;

    // Drives `engine` until it is idle (or the hard stop). The socket must be open.
    RunStats run(Engine& engine, const RunOptions& options = {});

  private:
    platform::FleetSocket socket_;
    bool layerStarted_ = false;
    std::vector<platform::InterfaceInfo> interfaces_;
    bool interfacesListed_ = false;
    std::string interfaceError_;
    std::uint32_t dropsSeen_ = 0; // the socket's drop count at the end of the last run
};

} // namespace e2r::fleet
