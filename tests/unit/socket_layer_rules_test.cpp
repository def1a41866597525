// The Windows socket layer's answers that decide an outcome: the version test at start-up,
// and which receive results are a datagram.
#include "net/socket_layer_rules.hpp"

#include <gtest/gtest.h>

namespace e2r {
namespace {

// The layer packs a version as major in the low byte, minor in the high byte.
constexpr std::uint16_t version(unsigned major, unsigned minor) {
    return static_cast<std::uint16_t>(major | (minor << 8));
}

TEST(SocketLayerVersion, NeedsGrantedMajorTwoAndHighestMinorTwo) {
    struct Case {
        std::uint16_t granted, highest;
        bool usable;
    };
    const Case cases[] = {
        {version(2, 2), version(2, 2), true},
        // The granted minor number is not tested.
        {version(2, 0), version(2, 2), true},
        {version(1, 1), version(2, 2), false}, // granted major not 2
        {version(2, 2), version(2, 1), false}, // highest minor not 2
        {version(1, 2), version(1, 1), false}, // neither
    };
    for (const Case& c : cases)
        EXPECT_EQ(socketLayerVersionUsable(c.granted, c.highest), c.usable)
            << std::hex << c.granted << " " << c.highest;
}

TEST(ReceiveResult, OnlyAReceivedDatagramCounts) {
    // An empty datagram is a datagram.
    EXPECT_TRUE(receiveResultOf(0, 0).received);
    EXPECT_EQ(receiveResultOf(0, 0).length, 0u);
    EXPECT_TRUE(receiveResultOf(48, 0).received);
    EXPECT_EQ(receiveResultOf(48, 0).length, 48u);
    // Longer than the buffer: the layer filled the buffer and reported an error. That is no
    // datagram of the buffer's length, or a 100-byte datagram would pass for a 64-byte one.
    EXPECT_FALSE(receiveResultOf(-1, ReceiveErrorMessageSize).received);
    // An earlier send drew a port-unreachable: no datagram arrived at all.
    EXPECT_FALSE(receiveResultOf(-1, ReceiveErrorConnectionReset).received);
    EXPECT_FALSE(receiveResultOf(-1, 10060).received); // any other error
}

} // namespace
} // namespace e2r
