// Rules of the Windows socket layer that decide an outcome, as pure functions of the
// numbers the layer hands back, so that they are tested on every platform.
#pragma once

#include <cstddef>
#include <cstdint>

namespace e2r {

// The start of the socket layer answers with the version it granted and the highest
// version it supports, each packed as the layer packs them: major number in the low byte,
// minor number in the high byte. The tool works with a layer that granted major version 2
// and whose highest supported minor version is 2; the granted minor version is not tested.
bool socketLayerVersionUsable(std::uint16_t granted, std::uint16_t highest);

// Error numbers of the layer that a receive may report on a datagram socket.
inline constexpr int ReceiveErrorMessageSize = 10040;     // longer than the buffer; buffer filled
inline constexpr int ReceiveErrorConnectionReset = 10054; // a send drew a port-unreachable

// What one receive call gave: a datagram of `length` bytes, or a failed receive.
struct ReceiveResult {
    bool received = false;
    std::size_t length = 0;
};

// `returned` is the receive call's result, `error` the layer's error number after it and
// `capacity` the buffer's size. A datagram longer than the buffer fills the buffer and is
// reported as an error: it is taken as received, cut to the buffer, as on Linux, so that the
// exchange judges it by its sender and length like any other (a stranger's long datagram
// must not end a fetch). The report of an unreachable port, and every other error, is a
// failed receive.
ReceiveResult receiveResultOf(long returned, int error, std::size_t capacity);

} // namespace e2r
