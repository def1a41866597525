// Addresses as commands take them: module addresses, sweep ranges and hosts files.
#include "fleet/address_lists.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace e2r::fleet {
namespace {

TEST(ModuleAddress, StrictAndNeverABroadcast) {
    std::string error;
    EXPECT_EQ(parseModuleAddress("192.168.7.50", error), (Ipv4{192, 168, 7, 50}));
    EXPECT_EQ(parseModuleAddress("0.0.0.0", error), (Ipv4{0, 0, 0, 0}));
    for (const char* bad : {"192.168.7.255", "1.2.3", "1.2.3.256", "a.b.c.d", "1.2.3.4/24", ""}) {
        error.clear();
        EXPECT_FALSE(parseModuleAddress(bad, error).has_value()) << bad;
        EXPECT_NE(error.find(std::string("\"") + bad + "\""), std::string::npos) << error;
    }
}

struct RangeCase {
    const char* text;
    std::size_t count;
    Ipv4 first;
    Ipv4 last;
};

const RangeCase rangeCases[] = {
    {"192.168.7.0/24", 254, {192, 168, 7, 1}, {192, 168, 7, 254}},
    {"192.168.7.99/24", 254, {192, 168, 7, 1}, {192, 168, 7, 254}}, // host bits dropped
    {"10.20.0.0/22", 1019, {10, 20, 0, 1}, {10, 20, 3, 254}},       // no x.x.x.255 at all
    {"10.0.0.0/20", 4079, {10, 0, 0, 1}, {10, 0, 15, 254}},
    {"172.16.9.5/32", 1, {172, 16, 9, 5}, {172, 16, 9, 5}},
    {"172.16.9.4/31", 2, {172, 16, 9, 4}, {172, 16, 9, 5}},
    {"172.16.9.0/30", 3, {172, 16, 9, 1}, {172, 16, 9, 3}},
};

class SweepRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(SweepRange, HoldsEveryHostOnceWithoutBroadcasts) {
    std::string error;
    const auto range = parseRange(GetParam().text, error);
    ASSERT_TRUE(range.has_value()) << error;
    std::vector<Ipv4> addresses;
    addRangeAddresses(*range, addresses);
    ASSERT_EQ(addresses.size(), GetParam().count);
    EXPECT_EQ(addresses.front(), GetParam().first);
    EXPECT_EQ(addresses.back(), GetParam().last);
    for (const Ipv4& a : addresses)
        EXPECT_TRUE(a[0] != 255 && a[1] != 255 && a[2] != 255 && a[3] != 255);
}

INSTANTIATE_TEST_SUITE_P(Ranges, SweepRange, ::testing::ValuesIn(rangeCases));

TEST(SweepRange, RefusesWhatIsNotCidr) {
    for (const char* bad :
         {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "10.0.0/8", "10.0.0.0/-1", "10.0.0.0/8x", "/8"}) {
        std::string error;
        EXPECT_FALSE(parseRange(bad, error).has_value()) << bad;
        EXPECT_NE(error.find(bad), std::string::npos) << error;
    }
    std::string error;
    const auto wide = parseRange("10.0.0.0/8", error);
    ASSERT_TRUE(wide.has_value());
    EXPECT_LT(wide->prefix, WidestRangeWithoutForce);
}

TEST(HostsFile, CommentsBlankLinesAndCrlf) {
    std::string error;
    const auto hosts = parseHostsText("# plant 3\r\n10.1.1.1\r\n\r\n  10.1.1.2  # pump\n"
                                      "10.1.1.3",
                                      error);
    ASSERT_TRUE(hosts.has_value()) << error;
    EXPECT_EQ(*hosts, (std::vector<Ipv4>{{10, 1, 1, 1}, {10, 1, 1, 2}, {10, 1, 1, 3}}));
    EXPECT_FALSE(parseHostsText("10.1.1.1\n10.1.1.x\n", error).has_value());
    EXPECT_EQ(error, "line 2: invalid address \"10.1.1.x\": expected four numbers 0..255 joined "
                     "by dots");
    EXPECT_FALSE(parseHostsText("\n\n10.1.1.255\n", error).has_value());
    EXPECT_EQ(error, "line 3: invalid address \"10.1.1.255\": a byte 255 makes a broadcast "
                     "address");
}

} // namespace
} // namespace e2r::fleet
