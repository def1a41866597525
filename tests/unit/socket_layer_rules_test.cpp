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

TEST(ReceiveResult, ALongDatagramIsCutAndEveryOtherErrorFails) {
    struct Case {
        const char* what;
        long returned;
        int error;
        bool received;
        std::size_t length;
    };
    const Case cases[] = {
        {"an empty datagram is a datagram", 0, 0, true, 0},
        {"a record", 48, 0, true, 48},
        // The layer filled the buffer and reported an error: the datagram, cut to the
        // buffer, as Linux hands it over, for the exchange to judge by sender and length.
        {"longer than the buffer", -1, ReceiveErrorMessageSize, true, 64},
        // An earlier send drew a port-unreachable: no datagram arrived at all.
        {"port unreachable", -1, ReceiveErrorConnectionReset, false, 0},
        {"any other error", -1, 10060, false, 0},
    };
    for (const Case& c : cases) {
        const ReceiveResult r = receiveResultOf(c.returned, c.error, 64);
        EXPECT_EQ(r.received, c.received) << c.what;
        if (c.received) {
            EXPECT_EQ(r.length, c.length) << c.what;
        }
    }
}

} // namespace
} // namespace e2r
