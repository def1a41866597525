// The one way the commands' runs reach the modules: drive an engine until it is idle, sending
// what it asks for, handing it every datagram that arrives and the time. The Runner does it
// over the fleet's socket; the write pipeline's unit tests do it with simulated modules in
// virtual time. The engine stays pure either way: datagrams and time in, sends and a wake
// time out.
#pragma once

#include "fleet/engine/engine.hpp"
#include "net/interface_info.hpp"

#include <cstddef>
#include <functional>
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

class Exchanger {
  public:
    virtual ~Exchanger() = default;
    // Drives `engine` until it is idle (or the hard stop).
    virtual RunStats run(Engine& engine, const RunOptions& options) = 0;
    // Every IPv4 address of every interface of the host, as the exchanger found them.
    virtual const std::vector<platform::InterfaceInfo>& interfaces() const = 0;
};

} // namespace e2r::fleet
