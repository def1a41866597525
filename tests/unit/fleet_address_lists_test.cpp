// Addresses as commands take them: module addresses, sweep ranges and hosts files.
#include "fleet/values/address_lists.hpp"

#include "fleet/values/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace e2r::fleet {
namespace {

// A refusal comes back as an empty optional with the reason in the error string. The first four
// bad inputs are well-formed dotted quads that name no single module: unspecified, loopback,
// multicast and limited broadcast. The rest fail on form, including a valid address with a prefix
// length attached.
TEST(ModuleAddress, StrictAndAHostAddress) {
    std::string error;
    EXPECT_EQ(parseModuleAddress("192.168.7.50", error), (Ipv4{192, 168, 7, 50}));
    // A byte 255 is judged against the host's subnets, not here: a host of a /22.
    EXPECT_EQ(parseModuleAddress("10.20.1.255", error), (Ipv4{10, 20, 1, 255}));
    for (const char* bad : {"0.0.0.0", "127.0.0.1", "224.0.0.1", "255.255.255.255", "1.2.3",
                            "1.2.3.256", "a.b.c.d", "1.2.3.4/24", ""}) {
        // Emptied each round, so text left by the previous bad input can't satisfy the search
        // below.
        error.clear();
        EXPECT_FALSE(parseModuleAddress(bad, error).has_value()) << bad;
        // The search includes the quotes, so the empty input is tested too: a search for a bare
        // empty string would succeed in any message.
        EXPECT_NE(error.find(std::string("\"") + bad + "\""), std::string::npos) << error;
    }
}

TEST(ModuleAddress, SeveralEachOnceInTheirOrderUntilABadOne) {
    std::vector<Ipv4> out;
    std::string error;
    EXPECT_TRUE(parseModuleAddresses({"10.0.0.2", "10.0.0.1", "10.0.0.2"}, out, error));
    EXPECT_EQ(out, (std::vector<Ipv4>{{10, 0, 0, 2}, {10, 0, 0, 1}}));
    out.clear();
    // Two entries are bad here, and the message must name the earlier one, the loopback address.
    EXPECT_FALSE(parseModuleAddresses({"10.0.0.2", "127.0.0.2", "x"}, out, error));
    EXPECT_NE(error.find("\"127.0.0.2\""), std::string::npos) << error;
}

TEST(ModuleAddress, TheBroadcastOfAHostSubnetIsRefusedAHost255IsNot) {
    const std::vector<Subnet> host = {{{192, 168, 7, 33}, {255, 255, 255, 0}},
                                      {{10, 20, 0, 33}, {255, 255, 252, 0}},
                                      {{172, 31, 0, 1}, {255, 255, 255, 254}}};
    struct Case {
        Ipv4 address;
        bool refused;
    };
    const Case cases[] = {
        {{192, 168, 7, 255}, true}, {{10, 20, 3, 255}, true},   {{10, 20, 1, 255}, false},
        {{10, 20, 0, 255}, false},  {{172, 16, 9, 255}, false}, // routed: not the host's to say
        {{172, 31, 0, 1}, false},                               // a /31 has no broadcast
    };
    for (const Case& c : cases) {
        const auto why = localBroadcastProblem(c.address, host);
        EXPECT_EQ(why.has_value(), c.refused) << ipv4Text(c.address);
        if (why) {
            EXPECT_NE(why->find("broadcast address of the host's subnet"), std::string::npos);
        }
    }
    EXPECT_EQ(*localBroadcastProblem({10, 20, 3, 255}, host),
              "10.20.3.255 is the broadcast address of the host's subnet 10.20.0.0/22: a "
              "request there reaches every module on it");
}

// The count is 2 to the power of (32 - prefix), so a /22 gives 1024.
struct RangeCase {
    const char* text;
    std::size_t count;
    Ipv4 first;
    Ipv4 last;
};

// Expansion keeps the network and broadcast addresses, hence 256 for a /24 and not 254. Removing
// broadcasts is the separate step of dropBroadcasts, which needs the host's subnets.
const RangeCase rangeCases[] = {
    {"192.168.7.0/24", 256, {192, 168, 7, 0}, {192, 168, 7, 255}},
    {"192.168.7.99/24", 256, {192, 168, 7, 0}, {192, 168, 7, 255}}, // host bits dropped
    {"10.20.0.0/22", 1024, {10, 20, 0, 0}, {10, 20, 3, 255}},
    {"10.0.0.0/20", 4096, {10, 0, 0, 0}, {10, 0, 15, 255}},
    {"172.16.9.5/32", 1, {172, 16, 9, 5}, {172, 16, 9, 5}},
    {"172.16.9.4/31", 2, {172, 16, 9, 4}, {172, 16, 9, 5}},
    {"172.16.9.8/30", 4, {172, 16, 9, 8}, {172, 16, 9, 11}},
    {"172.16.9.7", 1, {172, 16, 9, 7}, {172, 16, 9, 7}}, // a bare address: its /32
};

class SweepRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(SweepRange, HoldsEveryAddressOfTheBlockOnceInOrder) {
    std::string error;
    const auto range = parseRange(GetParam().text, error);
    ASSERT_TRUE(range.has_value()) << error;
    std::vector<Ipv4> addresses;
    addRangeAddresses(*range, addresses);
    // This must stop the test on a mismatch, because front and back are undefined on an empty
    // vector.
    ASSERT_EQ(addresses.size(), GetParam().count);
    EXPECT_EQ(addresses.front(), GetParam().first);
    EXPECT_EQ(addresses.back(), GetParam().last);
    // Starts at the second address, so a /32 has nothing to compare.
    for (std::size_t i = 1; i < addresses.size(); ++i)
        EXPECT_LT(ipv4Number(addresses[i - 1]), ipv4Number(addresses[i]));
}

TEST(SweepRange, NeverTheBroadcastOfASubnetTheHostIsOn) {
    std::vector<Ipv4> addresses = {{192, 168, 7, 255}, {192, 168, 7, 20},    {10, 20, 0, 255},
                                   {10, 20, 3, 255},   {255, 255, 255, 255}, {172, 16, 9, 255}};
    dropBroadcasts({{{192, 168, 7, 33}, {255, 255, 255, 0}}, {{10, 20, 0, 33}, {255, 255, 252, 0}}},
                   addresses);
    // 172.16.9.255 is behind a router: its network's own business.
    EXPECT_EQ(addresses,
              (std::vector<Ipv4>{{192, 168, 7, 20}, {10, 20, 0, 255}, {172, 16, 9, 255}}));
}

TEST(SweepRange, APointToPointPartnerIsSwept) {
    // On a /31 the other address is the partner, a host; a /32 has no other address at all.
    std::vector<Ipv4> addresses = {{10, 9, 0, 0}, {10, 9, 0, 1}, {10, 9, 1, 255}};
    dropBroadcasts({{{10, 9, 0, 0}, {255, 255, 255, 254}}, {{10, 9, 1, 7}, {255, 255, 255, 255}}},
                   addresses);
    EXPECT_EQ(addresses, (std::vector<Ipv4>{{10, 9, 0, 0}, {10, 9, 0, 1}, {10, 9, 1, 255}}));
}

// Each row runs as a test of its own, so a failing row doesn't stop the others.
INSTANTIATE_TEST_SUITE_P(Ranges, SweepRange, ::testing::ValuesIn(rangeCases));

TEST(SweepRange, RefusesWhatIsNotCidr) {
    // In turn: a prefix above 32, an empty one, an address of three numbers, a negative prefix, a
    // trailing letter and a missing address.
    for (const char* bad :
         {"10.0.0.0/33", "10.0.0.0/", "10.0.0/8", "10.0.0.0/-1", "10.0.0.0/8x", "/8"}) {
        std::string error;
        EXPECT_FALSE(parseRange(bad, error).has_value()) << bad;
        EXPECT_NE(error.find(bad), std::string::npos) << error;
    }
    std::string error;
    // A very wide block is still valid syntax, so parsing accepts it. A smaller prefix means more
    // addresses, which is why 8 must be below the limit for the caller to recognise it as too
    // wide.
    const auto wide = parseRange("10.0.0.0/8", error);
    ASSERT_TRUE(wide.has_value());
    EXPECT_LT(wide->prefix, WidestRangeWithoutForce);
}

TEST(HostsFile, CommentsBlankLinesAndCrlf) {
    std::string error;
    // One text mixes both line endings, indentation, trailing comments and a last line without a
    // newline.
    const auto hosts = parseHostsText("# plant 3\r\n10.1.1.1\r\n\r\n  10.1.1.2  # pump\n"
                                      "10.1.2.0/30 # a block\n10.1.1.3",
                                      error);
    ASSERT_TRUE(hosts.has_value()) << error;
    // Entries keep the order of the file, bare addresses become /32 ranges, and the block stays
    // one unexpanded range.
    EXPECT_EQ(
        *hosts,
        (std::vector<AddressRange>{
            {{10, 1, 1, 1}, 32}, {{10, 1, 1, 2}, 32}, {{10, 1, 2, 0}, 30}, {{10, 1, 1, 3}, 32}}));
    const std::string expected = ": expected four numbers 0..255 joined by dots, or a CIDR block";
    EXPECT_FALSE(parseHostsText("10.1.1.1\n10.1.1.x\n", error).has_value());
    EXPECT_EQ(error, "line 2: invalid address \"10.1.1.x\"" + expected);
    EXPECT_FALSE(parseHostsText("\n\n10.1.1.256\n", error).has_value());
    EXPECT_EQ(error, "line 3: invalid address \"10.1.1.256\"" + expected);
    EXPECT_FALSE(parseHostsText("10.1.1.0/33\n", error).has_value());
    EXPECT_EQ(error, "line 1: invalid address \"10.1.1.0/33\"" + expected);
    // Whether this is a broadcast depends on the host's subnets, which the parser isn't given, so
    // it passes.
    const auto wide = parseHostsText("10.20.1.255\n", error);
    ASSERT_TRUE(wide.has_value()) << error;
    EXPECT_EQ(*wide, (std::vector<AddressRange>{{{10, 20, 1, 255}, 32}}));
}

TEST(ModuleAddress, AnArgumentIsQuotedForAtMostAboutEightyBytes) {
    std::string error;
    EXPECT_FALSE(parseModuleAddress(std::string(1'000'000, '1'), error).has_value());
    // The quote keeps 80 bytes of the argument and then adds an ellipsis, which is three more
    // bytes in UTF-8.
    EXPECT_EQ(error, "invalid address \"" + std::string(80, '1') +
                         "\xE2\x80\xA6\": expected four numbers 0..255 joined by dots");
    EXPECT_FALSE(parseRange(std::string(1'000, '/'), error).has_value());
    EXPECT_EQ(error, "invalid range \"" + std::string(80, '/') +
                         "\xE2\x80\xA6\": expected an address and a prefix length, such as "
                         "10.20.0.0/22, or an address");
}

TEST(SweepList, EachAddressOnceInTheOrderFirstGiven) {
    std::vector<Ipv4> addresses = {{10, 0, 0, 3}, {10, 0, 0, 1}, {10, 0, 0, 3}, {9, 9, 9, 9},
                                   {10, 0, 0, 1}, {10, 0, 0, 2}, {9, 9, 9, 9}};
    keepFirstOfEach(addresses);
    EXPECT_EQ(addresses,
              (std::vector<Ipv4>{{10, 0, 0, 3}, {10, 0, 0, 1}, {9, 9, 9, 9}, {10, 0, 0, 2}}));
    // A /16 swept twice (--range and a hosts file naming the same block) is swept once.
    std::string error;
    std::vector<Ipv4> twice;
    addRangeAddresses(*parseRange("10.20.0.0/16", error), twice);
    // This /24 already lies inside the /16, so it adds 256 repeats. With the second /16 the list
    // holds 131328 entries before it shrinks to 65536.
    addRangeAddresses(*parseRange("10.20.255.0/24", error), twice);
    addRangeAddresses(*parseRange("10.20.0.0/16", error), twice);
    keepFirstOfEach(twice);
    ASSERT_EQ(twice.size(), 65536U);
    EXPECT_EQ(twice.front(), (Ipv4{10, 20, 0, 0}));
    EXPECT_EQ(twice.back(), (Ipv4{10, 20, 255, 255}));
}

} // namespace
} // namespace e2r::fleet
