// Merging a scan's replies into rows: one per (MAC, address), sorted by address, with the
// findings a script relies on.
#include "fleet/values/scan_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace e2r::fleet {
namespace {

const Subnet lan24{{192, 168, 7, 1}, {255, 255, 255, 0}};
const Subnet plant22{{10, 20, 0, 1}, {255, 255, 252, 0}};

// Makes a sighting the way a search reply does: the claimed address and MAC are written into
// summary bytes and read back by sightingFromSummary. The sender is passed separately and defaults
// to the claimed address; giving another one is how a test makes an address mismatch.
Sighting searched(std::uint8_t macTail, Ipv4 ip, std::string interfaceName, Subnet subnet,
                  std::optional<Ipv4> sender = std::nullopt) {
    ModuleSummary summary;
    writeField<4>(summary.bytes, sum::ipAddress, ip);
    writeField<6>(summary.bytes, sum::macAddress, Mac{0, 8, 0xDC, 0, 0, macTail});
    summary.bytes[0] = 'M';
    Sighting s = sightingFromSummary(summary, sender.value_or(ip));
    s.interfaceName = std::move(interfaceName);
    s.interfaceSubnets = {subnet};
    return s;
}

// Makes a sighting from a full configuration record, with the DHCP flag set in its bytes. The
// sender always equals the claimed address, so a swept row cannot show a mismatch.
Sighting swept(std::uint8_t macTail, Ipv4 ip, bool dhcp) {
    ModuleConfig record;
    writeField<4>(record.bytes, cfg::ipAddress, ip);
    writeField<6>(record.bytes, cfg::macAddress, Mac{0, 8, 0xDC, 0, 0, macTail});
    record.bytes[cfg::dhcpFlags] = dhcp ? 1 : 0;
    Sighting s = sightingFromRecord(record, ip);
    s.interfaceName = "eth1";
    s.interfaceSubnets = {plant22}; // the route's way out: not where the module lives
    return s;
}

// One row as it should come out. The last MAC byte is enough, because the modules here share the
// first five, 00:08:dc:00:00.
struct Expected {
    Ipv4 ip;
    std::uint8_t macTail;
    Source source;
    std::string interfaceName;
    std::optional<Ipv4> from;
    std::vector<Finding> problems;
};

// Fourteen sightings fold into eleven rows: MAC 1 is heard three times at one address and MAC 10
// twice, while MAC 7 keeps two rows because its addresses differ.
TEST(ScanRows, MergesRoundsAndJudgesEveryRow) {
    const std::vector<Sighting> sightings = {
        searched(1, {192, 168, 7, 50}, "eth0", lan24),
        searched(1, {192, 168, 7, 50}, "eth0", lan24), // a second round: counts once
        searched(2, {192, 168, 7, 20}, "eth0", lan24), // shares .20 with MAC 3
        searched(3, {192, 168, 7, 20}, "eth0", lan24),
        searched(4, {192, 168, 9, 9}, "eth0", lan24), // outside the /24 it answered on
        // Heard on both interfaces, at home on the second: not outside, and listed there.
        searched(10, {10, 20, 0, 40}, "eth0", lan24),
        searched(10, {10, 20, 0, 40}, "eth1", plant22),
        searched(5, {10, 20, 1, 255}, "eth1", plant22),                   // a /22: .1.255 is inside
        searched(6, {10, 20, 0, 7}, "eth1", plant22, Ipv4{10, 20, 0, 8}), // from elsewhere
        searched(7, {10, 20, 0, 30}, "eth1", plant22),                    // MAC 7 at two addresses
        searched(7, {10, 20, 0, 31}, "eth1", plant22),
        swept(8, {172, 16, 9, 5}, true),   // routed: never outside-subnet; dhcp known
        swept(9, {172, 16, 9, 6}, false),  // routed, static
        swept(1, {192, 168, 7, 50}, true), // also swept: search stays the source
    };
    const std::vector<Expected> expected = {
        {{10, 20, 0, 7}, 6, Source::Search, "eth1", Ipv4{10, 20, 0, 8}, {Finding::AddressMismatch}},
        {{10, 20, 0, 30}, 7, Source::Search, "eth1", std::nullopt, {Finding::DuplicateMac}},
        {{10, 20, 0, 31}, 7, Source::Search, "eth1", std::nullopt, {Finding::DuplicateMac}},
        {{10, 20, 0, 40}, 10, Source::Search, "eth1", std::nullopt, {}},
        {{10, 20, 1, 255}, 5, Source::Search, "eth1", std::nullopt, {}},
        {{172, 16, 9, 5}, 8, Source::Sweep, "eth1", std::nullopt, {Finding::Dhcp}},
        {{172, 16, 9, 6}, 9, Source::Sweep, "eth1", std::nullopt, {}},
        {{192, 168, 7, 20}, 2, Source::Search, "eth0", std::nullopt, {Finding::DuplicateIp}},
        {{192, 168, 7, 20}, 3, Source::Search, "eth0", std::nullopt, {Finding::DuplicateIp}},
        {{192, 168, 7, 50}, 1, Source::Search, "eth0", std::nullopt, {Finding::Dhcp}},
        {{192, 168, 9, 9}, 4, Source::Search, "eth0", std::nullopt, {Finding::OutsideSubnet}},
    };
    const std::vector<ScanRow> rows = buildScanRows(sightings);
    // Has to stop the test on a mismatch, since the loop uses one index for both lists.
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(rows[i].ip, expected[i].ip);
        EXPECT_EQ(rows[i].mac, (Mac{0, 8, 0xDC, 0, 0, expected[i].macTail}));
        EXPECT_EQ(rows[i].source, expected[i].source);
        EXPECT_EQ(rows[i].interfaceName, expected[i].interfaceName);
        EXPECT_EQ(rows[i].from, expected[i].from);
        EXPECT_EQ(rows[i].problems, expected[i].problems);
    }
    // A shared address is listed once, however many rows hold it.
    EXPECT_EQ(sharedAddresses(rows), (std::vector<Ipv4>{{192, 168, 7, 20}}));

    const std::vector<std::string> findings = scanFindings(rows);
    const std::vector<std::string> sentences = {
        "192.168.7.20 is used by 2 modules: 00:08:dc:00:00:02 00:08:dc:00:00:03; a request to "
        "it reaches whichever one ARP picks.",
        "00:08:dc:00:00:07 answered from 2 addresses: 10.20.0.30 10.20.0.31.",
        "00:08:dc:00:00:06 (10.20.0.7) replied from another address, 10.20.0.8.",
        "00:08:dc:00:00:08 (172.16.9.5) takes its address from DHCP.",
        "00:08:dc:00:00:01 (192.168.7.50) takes its address from DHCP.",
        "00:08:dc:00:00:04 (192.168.9.9) is outside the subnet of eth0, where it answered.",
    };
    EXPECT_EQ(findings, sentences);
}

TEST(ScanRows, TwoMacsFromOneSenderShareItWhateverTheyClaim) {
    // MAC 1 claims .10 and MAC 2 claims .11, and both replies come from .11; MAC 3 replies
    // from .20 and claims .21, alone there.
    const std::vector<ScanRow> rows = buildScanRows({
        searched(1, {10, 20, 0, 10}, "eth1", plant22, Ipv4{10, 20, 0, 11}),
        searched(2, {10, 20, 0, 11}, "eth1", plant22),
        searched(3, {10, 20, 0, 21}, "eth1", plant22, Ipv4{10, 20, 0, 20}),
    });
    ASSERT_EQ(rows.size(), 3U);
    // Row 0 is marked duplicate-ip although nobody else claims .10: sharing is judged by where
    // replies came from, and MAC 2 answers from .11 as well.
    EXPECT_EQ(rows[0].problems,
              (std::vector<Finding>{Finding::DuplicateIp, Finding::AddressMismatch}));
    EXPECT_EQ(rows[1].problems, (std::vector<Finding>{Finding::DuplicateIp}));
    EXPECT_EQ(rows[2].problems, (std::vector<Finding>{Finding::AddressMismatch}));
    // The shared address is the sender .11 and not .10, which MAC 1 only claims. That is why MAC
    // 2, alone in claiming .11, is still not located there.
    EXPECT_EQ(sharedAddresses(rows), (std::vector<Ipv4>{{10, 20, 0, 11}}));
    EXPECT_EQ(locateModule(rows, Mac{0, 8, 0xDC, 0, 0, 2}).kind, Location::Kind::SharedAddress);
    const std::vector<std::string> findings = scanFindings(rows);
    ASSERT_FALSE(findings.empty());
    // The wording differs from "is used by 2 modules" because the two claim different addresses
    // and share only the sender.
    EXPECT_EQ(findings[0], "replies of 2 modules came from 10.20.0.11: 00:08:dc:00:00:01 "
                           "00:08:dc:00:00:02; a request to it reaches whichever one ARP picks.");
}

// A module seen at several addresses gets the one that is not shared and whose replies came from
// it. MAC 3 is found at .9 although .7 sorts first, because the reply claiming .7 came from .99. A
// mismatch alone does not rule an address out: MAC 4 has no other.
TEST(LocateModule, AvoidsSharedAddressesAndPrefersTrueSenders) {
    const std::vector<ScanRow> rows = buildScanRows({
        searched(1, {10, 20, 0, 5}, "eth1", plant22),
        searched(2, {10, 20, 0, 5}, "eth1", plant22), // shares .5 with MAC 1
        searched(2, {10, 20, 0, 6}, "eth1", plant22), // MAC 2 is also at .6, alone
        searched(3, {10, 20, 0, 7}, "eth1", plant22, Ipv4{10, 20, 0, 99}),
        searched(3, {10, 20, 0, 9}, "eth1", plant22),
        searched(4, {10, 20, 0, 8}, "eth1", plant22, Ipv4{10, 20, 0, 98}),
    });
    struct Case {
        std::uint8_t macTail;
        Location::Kind kind;
        Ipv4 address;
    };
    // SharedAddress still reports which address is shared, while NotFound leaves it at 0.0.0.0.
    const Case cases[] = {
        {1, Location::Kind::SharedAddress, {10, 20, 0, 5}},
        {2, Location::Kind::Found, {10, 20, 0, 6}},
        {3, Location::Kind::Found, {10, 20, 0, 9}},
        {4, Location::Kind::Found, {10, 20, 0, 8}}, // its only address, mismatch or not
        {5, Location::Kind::NotFound, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const Location found = locateModule(rows, Mac{0, 8, 0xDC, 0, 0, c.macTail});
        // Braced to int because a uint8_t would be streamed as a character.
        EXPECT_EQ(found.kind, c.kind) << int{c.macTail};
        EXPECT_EQ(found.address, c.address) << int{c.macTail};
    }
}

} // namespace
} // namespace e2r::fleet
