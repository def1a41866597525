/*
 * Turns each datagram into one line of text and appends it to a file descriptor. logDatagram has
 * formatLogLine build the line in the log's own buffer and then writes that buffer out, so a
 * DatagramLog serves one caller at a time. A failed write marks the log as failed, but later
 * datagrams are still tried.
 */
#include "datagram_log.hpp"

#include "clock.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace e2r::sim {

namespace {

// Copies the text without its terminating zero; the caller must leave room for it in the line.
std::size_t appendText(LogLine& line, std::size_t at, const char* text) {
    std::size_t length = std::strlen(text);
    std::memcpy(line.data() + at, text, length);
    return at + length;
}

} // namespace

std::size_t formatLogLine(LogLine& line, const char* direction, std::uint64_t timeNs,
                          const Endpoint& from, const Endpoint& to, const std::uint8_t* bytes,
                          std::size_t length, bool isJunk) {
    char head[128];
    // The fraction is whole microseconds, cut and not rounded: 12000345678 ns gives 12 and 345678
    // / 1000 = 345, printed as "12.000345".
    int headLength = std::snprintf(head, sizeof head, "%s %llu.%06llu %s:%u > %s:%u %zu ",
                                   direction, static_cast<unsigned long long>(timeNs / NsPerSecond),
                                   static_cast<unsigned long long>((timeNs % NsPerSecond) / 1000),
                                   formatIpv4(from.address).c_str(), unsigned{from.port},
                                   formatIpv4(to.address).c_str(), unsigned{to.port}, length);
    std::size_t at = appendText(line, 0, headLength > 0 ? head : "");
    if (isJunk) {
        at = appendText(line, at, "junk");
    } else {
        static constexpr char digits[] = "0123456789abcdef";
        for (std::size_t i = 0; i < length; ++i) {
            line[at++] = digits[bytes[i] >> 4];
            line[at++] = digits[bytes[i] & 0x0F];
        }
    }
    // No zero follows the newline, so the returned length alone marks the end.
    line[at++] = '\n';
    return at;
}

void logDatagram(DatagramLog& log, const char* direction, std::uint64_t timeNs,
                 const Endpoint& from, const Endpoint& to, const std::uint8_t* bytes,
                 std::size_t length, bool isJunk) {
    if (log.fd < 0)
        return;
    const std::size_t total =
        formatLogLine(log.line, direction, timeNs, from, to, bytes, length, isJunk);
    std::size_t written = 0;
    while (written < total) {
        ssize_t n = write(log.fd, log.line.data() + written, total - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (!log.failed)
                std::fprintf(stderr, "e2r-sim: cannot write the log: %s\n", std::strerror(errno));
            log.failed = true;
            return;
        }
        // After a short write the next turn sends the rest from here.
        written += static_cast<std::size_t>(n);
    }
}

} // namespace e2r::sim
