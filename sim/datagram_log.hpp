// The datagram log: one line per datagram received or sent (docs/simulator.md, "Log").
#pragma once

#include "udp_socket.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace e2r::sim {

// Room for the head and the hex of the longest datagram.
using LogLine = std::array<char, 2 * ReceiveLimit + 128>;

// "rx 12.000345 a.b.c.d:p > e.f.g.h:q LENGTH HEX\n" into `line`; `isJunk` writes "junk"
// in place of the hex. Returns the line's length.
std::size_t formatLogLine(LogLine& line, const char* direction, std::uint64_t timeNs,
                          const Endpoint& from, const Endpoint& to, const std::uint8_t* bytes,
                          std::size_t length, bool isJunk);

struct DatagramLog {
    int fd = -1; // no log when negative
    bool failed = false;
    LogLine line{};
};

// Appends one line with one write(), so a reader never sees half a line. Only the first
// failed write is reported on standard error.
void logDatagram(DatagramLog& log, const char* direction, std::uint64_t timeNs,
                 const Endpoint& from, const Endpoint& to, const std::uint8_t* bytes,
                 std::size_t length, bool isJunk);

} // namespace e2r::sim
