// What the fleet tool needs from the operating system beyond e2r-config's endpoint: the
// interface list with masks, one socket with a large receive buffer whose bind failure is
// named, datagrams with the interface they arrived on, and the facts a person checks when
// nothing answers. One implementation per platform (fleet_socket_posix.cpp,
// fleet_socket_windows.cpp); nothing above this seam sees a system header.
#pragma once

#include "net/fleet_port.hpp"
#include "net/interface_info.hpp"
#include "net/socket_platform.hpp"
#include "protocol/records.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace e2r::platform {

// Every IPv4 address of every interface, up or not. False when the system call failed;
// `error` then names the cause in words.
bool listInterfaces(std::vector<InterfaceInfo>& out, std::string& error);

struct FleetSocket {
    SocketHandle socket = NoSocket;
    BindFailure failure = BindFailure::None; // None: the socket is open
    std::string systemText;                  // the system's own words for the failure
    // The receive buffer the kernel granted, in bytes, as getsockopt reports it (Linux
    // reports twice the usable size it books); 0 when it could not be read.
    long receiveBufferGranted = 0;
    bool arrivalInterfaceKnown = false; // datagrams carry the interface they arrived on
};

// A non-blocking UDP socket bound to 0.0.0.0:port with SO_BROADCAST and a receive buffer of
// `receiveBuffer` bytes asked for. The socket layer must have been started
// (startSocketLayer). On failure nothing is held and `failure` says why.
FleetSocket openFleetSocket(std::uint16_t port, long receiveBuffer);
void closeFleetSocket(FleetSocket& s);

// One received datagram's facts; the bytes are in the caller's buffer.
struct Arrival {
    std::size_t length = 0; // cut to the buffer's capacity
    Ipv4 from{};
    std::uint16_t fromPort = 0;       // host order
    std::uint32_t interfaceIndex = 0; // 0: not known (the caller falls back to the subnets)
    // The datagrams the kernel dropped on this socket so far because its receive buffer was
    // full (Linux: SO_RXQ_OVFL, told with each datagram). Windows keeps no such count.
    bool dropsKnown = false;
    std::uint32_t dropsSoFar = 0;
};

enum class ReceiveOutcome { Received, NothingWaiting, Failed };
// Takes one waiting datagram without blocking.
ReceiveOutcome receiveWithInterface(const FleetSocket& s, std::uint8_t* buffer,
                                    std::size_t capacity, Arrival& out);

// Sends one datagram. A refusal that a retry cannot mend (no route, unreachable, not
// permitted) is told apart from a passing one (a full queue), with the system's words.
enum class SendOutcome { Sent, NoRoute, NotPermitted, Failed };
SendOutcome sendFleetDatagram(const FleetSocket& s, const std::uint8_t* bytes, std::size_t length,
                              const Ipv4& to, std::uint16_t port, std::string& systemText);

// Waiting uses the endpoint seam's waitReadable (without a companion) on s.socket.

// The right to bind ports below 1024, as the system tells it now.
BindCapability bindCapability();

} // namespace e2r::platform
