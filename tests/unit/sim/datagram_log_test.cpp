// The lines of the datagram log.
#include "datagram_log.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace e2r::sim {
namespace {

std::string lineOf(const char* direction, std::uint64_t timeNs, const Endpoint& from,
                   const Endpoint& to, const std::vector<std::uint8_t>& bytes, bool isJunk) {
    auto line = std::make_unique<LogLine>();
    // The filler makes a wrong length visible: if more is reported than was written, '#'
    // characters end up in the result.
    line->fill('#');
    const std::size_t length =
        formatLogLine(*line, direction, timeNs, from, to, bytes.data(), bytes.size(), isJunk);
    // Built from the returned length, so the buffer needs no terminating zero.
    return std::string(line->data(), length);
}

const Endpoint tool{Ipv4{192, 168, 7, 33}, 1022};
const Endpoint module{Ipv4{192, 168, 7, 50}, 1021};

TEST(SimLogLine, Formats) {
    struct Case {
        const char* direction;
        std::uint64_t timeNs;
        Endpoint from;
        Endpoint to;
        std::vector<std::uint8_t> bytes;
        bool isJunk;
        std::string line;
    };
    // The time is cut to microseconds, not rounded: 12'345'678'901'999 ns is 12345 s and
    // 678'901'999 ns, and the last 999 ns are dropped to give 12345.678901. For junk the word
    // "junk" replaces the hex bytes, but the size is still given.
    const Case cases[] = {
        {"rx",
         12'345'678'901'999,
         tool,
         Endpoint{Ipv4{192, 168, 7, 255}, 1021},
         {0x76},
         false,
         "rx 12345.678901 192.168.7.33:1022 > 192.168.7.255:1021 1 76\n"},
        // Microseconds keep their leading zeros.
        {"tx",
         7'000'000'001,
         module,
         tool,
         {0xAB, 0x00, 0x0F, 0xF0},
         false,
         "tx 7.000000 192.168.7.50:1021 > 192.168.7.33:1022 4 ab000ff0\n"},
        // A 0-byte datagram still has its hex field, empty: seven fields on single spaces.
        {"rx",
         0,
         tool,
         module,
         {},
         false,
         "rx 0.000000 192.168.7.33:1022 > 192.168.7.50:1021 0 \n"},
        {"tx",
         1'000'050'000,
         Endpoint{Ipv4{10, 0, 0, 9}, 65535},
         tool,
         {1, 2, 3},
         true,
         "tx 1.000050 10.0.0.9:65535 > 192.168.7.33:1022 3 junk\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lineOf(c.direction, c.timeNs, c.from, c.to, c.bytes, c.isJunk), c.line);
}

TEST(SimLogLine, TheLongestDatagramFits) {
    const std::vector<std::uint8_t> bytes(ReceiveLimit, 0x5A);
    // Addresses and ports have their greatest width here. The head takes 68 characters, the 65536
    // bytes take two hex digits each, and the newline adds one: 68 + 131072 + 1 = 131141.
    const std::string line =
        lineOf("rx", 99'000'000'000'000, Endpoint{Ipv4{255, 255, 255, 255}, 65535},
               Endpoint{Ipv4{255, 255, 255, 255}, 65535}, bytes, false);
    const std::string head = "rx 99000.000000 255.255.255.255:65535 > 255.255.255.255:65535 65536 ";
    // ASSERT, because `substr` throws if the line is shorter than the head.
    ASSERT_EQ(line.size(), head.size() + 2 * ReceiveLimit + 1);
    EXPECT_EQ(line.substr(0, head.size()), head);
    std::string hex;
    for (std::size_t i = 0; i < ReceiveLimit; ++i)
        hex += "5a";
    EXPECT_EQ(line.substr(head.size()), hex + "\n");
}

} // namespace
} // namespace e2r::sim
