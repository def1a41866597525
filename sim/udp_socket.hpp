// The simulator's UDP sockets: one per port, bound to 0.0.0.0, each datagram sent from a
// chosen address of the host and each one received with the address it was sent to.
#pragma once

#include "module_answer.hpp"

#include <cstddef>
#include <cstdint>

namespace e2r::sim {

inline constexpr std::size_t ReceiveLimit = 65536;           // the longest UDP payload fits
inline constexpr std::uint64_t SendPatienceNs = 200'000'000; // a full queue gets this long

// A nonblocking socket bound to 0.0.0.0:port, -1 after a message on standard error.
int openPortSocket(std::uint16_t port);

// Sends from `from` (an address of the host), so each module's datagrams leave from its
// own address although every socket is bound to 0.0.0.0. A full queue is waited out for at
// most `patienceNs`. Returns 0, or the errno of a send that failed.
int sendFrom(int fd, const Ipv4& from, const Endpoint& to, const std::uint8_t* bytes,
             std::size_t length, std::uint64_t patienceNs = SendPatienceNs);

enum class ReceiveResult : std::uint8_t { Datagram, Empty, Retry };

// One waiting datagram into `buffer`: its length, sender and destination address.
// Empty when nothing waits; Retry when the read was interrupted or reported an error
// about an earlier datagram.
ReceiveResult receiveFrom(int fd, std::uint8_t* buffer, std::size_t capacity, std::size_t& length,
                          Endpoint& sender, Ipv4& destination);

// Empties the socket's error queue of ICMP errors about earlier replies.
void drainErrors(int fd);

} // namespace e2r::sim
