// IPv4 values: an address as a number, and what a subnet holds at every width the fleet
// meets (the whole space, a /8, the /22 of a plant, a /24, a /30 link, the /31 and /32 of
// point-to-point links) and at masks that are no subnet's.
#include "fleet/values/ipv4.hpp"
#include "fleet/values/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace e2r::fleet {
namespace {

TEST(Ipv4Number, TheFirstByteIsHighestAndTheNumberComesBack) {
    EXPECT_EQ(ipv4Number({192, 168, 7, 33}), 0xC0A80721U);
    EXPECT_EQ(ipv4FromNumber(0xC0A80721U), (Ipv4{192, 168, 7, 33}));
    EXPECT_EQ(ipv4FromNumber(0xFFFFFFFFU), (Ipv4{255, 255, 255, 255}));
    // Numbers order as the dotted text does: 10.0.1.0 after 10.0.0.255.
    EXPECT_LT(ipv4Number({10, 0, 0, 255}), ipv4Number({10, 0, 1, 0}));
    EXPECT_LT(ipv4Number({9, 255, 255, 255}), ipv4Number({10, 0, 0, 0}));
}

TEST(Ipv4Mask, EveryPrefixGivesAContiguousMaskOfThatLength) {
    EXPECT_EQ(maskOfPrefix(0), (Ipv4{0, 0, 0, 0}));
    EXPECT_EQ(maskOfPrefix(22), (Ipv4{255, 255, 252, 0}));
    EXPECT_EQ(maskOfPrefix(31), (Ipv4{255, 255, 255, 254}));
    EXPECT_EQ(maskOfPrefix(32), (Ipv4{255, 255, 255, 255}));
    EXPECT_EQ(maskOfPrefix(-1), (Ipv4{0, 0, 0, 0}));
    EXPECT_EQ(maskOfPrefix(33), (Ipv4{255, 255, 255, 255}));
    for (int prefix = 0; prefix <= 32; ++prefix) {
        const Ipv4 mask = maskOfPrefix(prefix);
        EXPECT_TRUE(isContiguousMask(mask)) << prefix;
        EXPECT_EQ(prefixLength(mask), prefix);
    }
    EXPECT_FALSE(isContiguousMask({255, 0, 255, 0}));
    EXPECT_FALSE(isContiguousMask({255, 255, 255, 253}));
    EXPECT_FALSE(isContiguousMask({0, 255, 255, 255}));
    EXPECT_FALSE(isContiguousMask({0, 0, 0, 1}));
}

TEST(Ipv4Byte255, AnyByteOfTheFour) {
    EXPECT_FALSE(hasByte255({192, 168, 7, 254}));
    EXPECT_FALSE(hasByte255({0, 0, 0, 0}));
    EXPECT_TRUE(hasByte255({255, 1, 2, 3}));
    EXPECT_TRUE(hasByte255({1, 255, 2, 3}));
    EXPECT_TRUE(hasByte255({1, 2, 255, 3}));
    EXPECT_TRUE(hasByte255({10, 20, 1, 255}));
}

struct SubnetCase {
    Subnet subnet;
    Ipv4 network;
    Ipv4 broadcast;
    bool pointToPoint;
    bool contiguous;
    int prefix;
    Ipv4 inside;                 // an address it holds
    std::optional<Ipv4> outside; // one just past it, when there is one
    std::string text;
};

TEST(Subnet, HoldsItsBlockAndNamesItsNetworkAndBroadcast) {
    const SubnetCase cases[] = {
        // The whole space: every address is in it.
        {{{10, 1, 2, 3}, {0, 0, 0, 0}},
         {0, 0, 0, 0},
         {255, 255, 255, 255},
         false,
         true,
         0,
         {203, 0, 113, 9},
         std::nullopt,
         "0.0.0.0/0"},
        {{{10, 20, 30, 40}, {255, 0, 0, 0}},
         {10, 0, 0, 0},
         {10, 255, 255, 255},
         false,
         true,
         8,
         {10, 255, 255, 255},
         Ipv4{11, 0, 0, 0},
         "10.0.0.0/8"},
        // A byte 255 inside a /22: a host, not its broadcast.
        {{{10, 20, 1, 255}, {255, 255, 252, 0}},
         {10, 20, 0, 0},
         {10, 20, 3, 255},
         false,
         true,
         22,
         {10, 20, 3, 0},
         Ipv4{10, 20, 4, 0},
         "10.20.0.0/22"},
        {{{192, 168, 7, 33}, {255, 255, 255, 0}},
         {192, 168, 7, 0},
         {192, 168, 7, 255},
         false,
         true,
         24,
         {192, 168, 7, 255},
         Ipv4{192, 168, 8, 1},
         "192.168.7.0/24"},
        {{{10, 8, 0, 6}, {255, 255, 255, 252}},
         {10, 8, 0, 4},
         {10, 8, 0, 7},
         false,
         true,
         30,
         {10, 8, 0, 4},
         Ipv4{10, 8, 0, 8},
         "10.8.0.4/30"},
        {{{172, 31, 0, 1}, {255, 255, 255, 254}},
         {172, 31, 0, 0},
         {172, 31, 0, 1},
         true,
         true,
         31,
         {172, 31, 0, 0},
         Ipv4{172, 31, 0, 2},
         "172.31.0.0/31"},
        {{{10, 8, 0, 6}, {255, 255, 255, 255}},
         {10, 8, 0, 6},
         {10, 8, 0, 6},
         true,
         true,
         32,
         {10, 8, 0, 6},
         Ipv4{10, 8, 0, 7},
         "10.8.0.6/32"},
        // Masks that are no subnet's: the rules stay bitwise, and only two host bits at the
        // very end make a point-to-point link (two host bits elsewhere do not).
        {{{10, 20, 30, 40}, {255, 0, 255, 0}},
         {10, 0, 30, 0},
         {10, 255, 30, 255},
         false,
         false,
         8,
         {10, 99, 30, 1},
         Ipv4{10, 20, 31, 40},
         "10.0.30.0/8"},
        {{{10, 0, 0, 5}, {255, 255, 255, 253}},
         {10, 0, 0, 5},
         {10, 0, 0, 7},
         false,
         false,
         30,
         {10, 0, 0, 7},
         Ipv4{10, 0, 0, 6},
         "10.0.0.5/30"},
    };
    for (const SubnetCase& c : cases) {
        SCOPED_TRACE(ipv4Text(c.subnet.address) + " mask " + ipv4Text(c.subnet.mask));
        EXPECT_EQ(c.subnet.network(), c.network);
        EXPECT_EQ(c.subnet.broadcast(), c.broadcast);
        EXPECT_EQ(c.subnet.pointToPoint(), c.pointToPoint);
        EXPECT_EQ(isContiguousMask(c.subnet.mask), c.contiguous);
        EXPECT_EQ(c.subnet.prefix(), c.prefix);
        EXPECT_EQ(subnetText(c.subnet), c.text);
        EXPECT_TRUE(c.subnet.contains(c.subnet.address));
        EXPECT_TRUE(c.subnet.contains(c.network));
        EXPECT_TRUE(c.subnet.contains(c.broadcast));
        EXPECT_TRUE(c.subnet.contains(c.inside));
        if (c.outside) {
            EXPECT_FALSE(c.subnet.contains(*c.outside)) << ipv4Text(*c.outside);
        }
    }
}

TEST(Subnet, WithPrefixIsTheSubnetOfThatMask) {
    EXPECT_EQ(Subnet::withPrefix({10, 20, 1, 255}, 22),
              (Subnet{{10, 20, 1, 255}, {255, 255, 252, 0}}));
    EXPECT_EQ(Subnet::withPrefix({10, 20, 1, 255}, 22).network(), (Ipv4{10, 20, 0, 0}));
    EXPECT_TRUE(Subnet::withPrefix({127, 0, 0, 0}, 8).contains({127, 255, 0, 1}));
    EXPECT_FALSE(Subnet::withPrefix({224, 0, 0, 0}, 4).contains({240, 0, 0, 1}));
    EXPECT_TRUE(Subnet::withPrefix({1, 2, 3, 4}, 0).contains({255, 255, 255, 255}));
}

} // namespace
} // namespace e2r::fleet
