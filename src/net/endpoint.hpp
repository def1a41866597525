// The tool's one UDP endpoint and the three exchanges it runs over it. Every exchange is a
// send operation and a wait operation, because the front end writes its progress message
// between the two. Nothing here writes to the console.
#pragma once

#include "protocol/records.hpp"

#include <array>
#include <cstdint>

namespace e2r {

enum class OpenOutcome { Ok, SocketLayerFailed, BindFailed };
enum class WaitOutcome { Received, TimedOut, ReceiveFailed };

inline constexpr int SearchWaitSeconds = 3; // the search ends after this long without traffic
inline constexpr int FetchWaitSeconds = 1;  // limit of each wait for the ConfigReply
inline constexpr int StoreWaitSeconds = 3;  // no acknowledgement after this long without traffic

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle NoSocket = -1;

// Something else a wait attends to while it blocks: the console hands in the terminal here,
// so that keys typed during a wait are taken in (and Ctrl+C acts) at once.
struct WaitCompanion {
    SocketHandle (*handle)() = nullptr; // what to watch now, or NoSocket
    void (*onReadable)() = nullptr;     // take in what arrived there
};

struct UdpEndpoint {
    SocketHandle socket = NoSocket;
    WaitCompanion companion;
    PeerAddress peer;
    std::array<std::uint8_t, DatagramLimit> receiveBuffer{};
    Datagram last; // the datagram of the last Received outcome, in receiveBuffer
};

OpenOutcome openEndpoint(UdpEndpoint& ep);
void closeEndpoint(UdpEndpoint& ep);

bool sendSearch(UdpEndpoint& ep);
void collectSearchReplies(UdpEndpoint& ep, ModuleTable& table);

bool sendFetch(UdpEndpoint& ep, const Ipv4& module);
bool awaitConfig(UdpEndpoint& ep, ModuleConfig& config);

void sendStore(UdpEndpoint& ep, const ModuleConfig& config);
bool awaitStoreAck(UdpEndpoint& ep);

// The one wait all three exchanges use; every call waits the whole limit afresh.
WaitOutcome awaitDatagram(UdpEndpoint& ep, int limitSeconds);

} // namespace e2r
