// The Windows socket layer's answers that decide an outcome: the version test at start-up
// (against the real layer, in the Windows build), and which receive results are a datagram.
#include "net/socket_layer_rules.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace e2r {
namespace {

#ifdef _WIN32
// What the real socket layer answers: to the tool's request for 2.2 an answer the tool takes;
// granted 2.0 it still works (the granted minor number is not tested); granted 1.1 it
// refuses, whatever the layer could do at most.
TEST(SocketLayerVersion, TheLayersAnswersToRequests) {
    struct Case {
        WORD requested;
        bool usable;
    };
    const Case cases[] = {{MAKEWORD(2, 2), true}, {MAKEWORD(2, 0), true}, {MAKEWORD(1, 1), false}};
    for (const Case& c : cases) {
        WSADATA answer{};
        ASSERT_EQ(WSAStartup(c.requested, &answer), 0) << std::hex << c.requested;
        EXPECT_EQ(socketLayerVersionUsable(answer.wVersion, answer.wHighVersion), c.usable)
            << std::hex << c.requested << ": granted " << answer.wVersion << ", highest "
            << answer.wHighVersion;
        WSACleanup();
    }
}
#endif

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
