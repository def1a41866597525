// The operating system's datagram sockets, as the endpoint needs them. One implementation
// per platform (socket_posix.cpp here); nothing above this seam sees a system header.
#pragma once

#include "net/endpoint.hpp"
#include "protocol/records.hpp"

#include <cstddef>
#include <cstdint>

namespace e2r::platform {

using e2r::SocketHandle;

// Starting and releasing the socket layer; POSIX needs neither, Windows does.
bool startSocketLayer();
void stopSocketLayer();

// A datagram socket bound to 0.0.0.0:port that may send to broadcast addresses.
// Returns false (and holds nothing) when it cannot be created or bound.
bool openBoundSocket(std::uint16_t port, SocketHandle& out);
void closeSocket(SocketHandle s);

// The host's own IPv4 address for the search: the first non-loopback address its name
// resolves to, else the first address of an interface that is up and not loopback.
bool ownAddress(Ipv4& out);

bool sendDatagram(SocketHandle s, const std::uint8_t* bytes, std::size_t length, const Ipv4& to,
                  std::uint16_t port);

enum class Readiness { Readable, TimedOut, Failed };
// Waits until the socket can be read or the limit has passed. Meanwhile, whenever the
// companion's handle is readable, its onReadable is called and the wait goes on.
Readiness waitReadable(SocketHandle s, int limitMilliseconds, SocketHandle (*companionHandle)(),
                       void (*companionReadable)());

// Receives one datagram, cut to `capacity` bytes. Returns false when the receive fails.
bool receiveDatagram(SocketHandle s, std::uint8_t* buffer, std::size_t capacity,
                     std::size_t& length, Ipv4& from, std::uint16_t& fromPort);

} // namespace e2r::platform
