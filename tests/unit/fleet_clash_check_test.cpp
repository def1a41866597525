// The check before a write run's first store: addresses, masks and MACs a module may be
// given, and the address clashes a run would make.
#include "fleet/values/address_rules.hpp"
#include "fleet/values/text.hpp"
#include "fleet/writes/clash_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace e2r::fleet {
namespace {

const Ipv4 slash22{255, 255, 252, 0};
const Ipv4 slash24{255, 255, 255, 0};

// One address judged under one mask. The problem text is compared whole, so a change of wording in
// the rule has to be made here too.
struct AddressCase {
    Ipv4 address;
    Ipv4 mask;
    const char* problem; // nullptr: a valid host address
};

TEST(AddressRules, AHostOfItsSubnetAndNothingNoHostMayHave) {
    const AddressCase cases[] = {
        {{10, 20, 1, 255}, slash22, nullptr}, // ends in 255, inside a /22
        {{10, 20, 2, 0}, slash22, nullptr},
        {{10, 20, 0, 0}, slash22, "the network address of 10.20.0.0/22"},
        {{10, 20, 3, 255}, slash22, "the broadcast address of 10.20.0.0/22"},
        {{192, 168, 7, 255}, slash24, "the broadcast address of 192.168.7.0/24"},
        {{192, 168, 7, 0}, slash24, "the network address of 192.168.7.0/24"},
        {{172, 16, 9, 4}, {255, 255, 255, 254}, nullptr}, // a /31: both are hosts
        {{172, 16, 9, 5}, {255, 255, 255, 255}, nullptr},
        {{10, 255, 255, 1}, {255, 0, 0, 0}, nullptr},
        {{0, 0, 0, 0}, slash24, "in 0.0.0.0/8, which names no host"},
        {{0, 1, 2, 3}, slash24, "in 0.0.0.0/8, which names no host"},
        {{127, 0, 0, 5}, slash24, "a loopback address (127.0.0.0/8)"},
        {{224, 0, 0, 9}, slash24, "a multicast address (224.0.0.0/4)"},
        {{239, 255, 255, 250}, slash24, "a multicast address (224.0.0.0/4)"},
        {{240, 0, 0, 1}, slash24, "in the reserved block 240.0.0.0/4"},
        {{255, 255, 255, 255}, slash24, "the broadcast address of every network"},
    };
    for (const AddressCase& c : cases) {
        const auto problem = hostAddressProblem(c.address, c.mask);
        SCOPED_TRACE(ipv4Text(c.address) + " mask " + ipv4Text(c.mask));
        if (c.problem == nullptr) {
            // The streamed *problem is evaluated only when the expectation fails, which is when
            // the optional holds a value, so an empty one is not dereferenced.
            EXPECT_FALSE(problem.has_value()) << *problem;
        } else {
            // The "(none)" fallback turns an address wrongly accepted into a readable mismatch
            // instead of reading an empty optional.
            EXPECT_EQ(problem.value_or("(none)"), c.problem);
        }
    }
}

TEST(AddressRules, MasksAreOnesThenZerosAndMacsOneModulesOwn) {
    const std::pair<Ipv4, bool> masks[] = {
        {slash22, true},           {{255, 255, 255, 255}, true},  {{128, 0, 0, 0}, true},
        {{255, 0, 255, 0}, false}, {{255, 255, 255, 253}, false}, {{0, 255, 255, 255}, false},
        {{0, 0, 0, 0}, false},
    };
    for (const auto& [mask, valid] : masks)
        EXPECT_EQ(!maskProblem(mask).has_value(), valid) << ipv4Text(mask);
    EXPECT_EQ(prefixLength(slash22), 22);
    EXPECT_EQ(prefixLength({255, 255, 255, 255}), 32);

    // The lowest bit of the first octet marks a group address: 0x01 and 0xFF have it set and are
    // refused, while 0x02 sets the next bit, which leaves the address unicast.
    const std::pair<Mac, bool> macs[] = {
        {{0x00, 0x08, 0xDC, 0x01, 0x02, 0x03}, true},
        {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, true}, // locally administered, unicast
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, false},
        {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, false},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
    };
    for (const auto& [mac, valid] : macs)
        EXPECT_EQ(!macProblem(mac).has_value(), valid) << macText(mac);
}

// --- the run --------------------------------------------------------------------------------

Mac macOf(std::uint8_t tail) {
    // Only the last octet varies, so a module is known below by its tail: tail 9 reads
    // 00:08:dc:00:00:09 in the expected sentences.
    return {0x00, 0x08, 0xDC, 0x00, 0x00, tail};
}

// Only address, mask and MAC are written. Two records of one tail therefore differ in nothing but
// the address, unless a test edits one of them afterwards.
ModuleConfig recordAt(std::uint8_t tail, Ipv4 ip, Ipv4 mask = slash22) {
    ModuleConfig c;
    writeField<4>(c.bytes, cfg::ipAddress, ip);
    writeField<4>(c.bytes, cfg::mask, mask);
    writeField<6>(c.bytes, cfg::macAddress, macOf(tail));
    return c;
}

// Module `tail`, now at `at`, that the run moves to `to` (equal: it stays, unchanged).
RunModule moving(std::uint8_t tail, Ipv4 at, Ipv4 to) {
    RunModule m;
    m.mac = macOf(tail);
    // The current address is held twice, here and in the record before the run; a test that
    // changes one by hand must keep the two in step.
    m.at = at;
    m.before = recordAt(tail, at);
    m.wanted = recordAt(tail, to);
    return m;
}

const Ipv4 X{10, 20, 0, 50}, Y{10, 20, 0, 51}, Z{10, 20, 0, 52};

// Modules are given by tail in the expected lists, and macsOf turns the tails into MACs for the
// comparison.
struct ClashCase {
    const char* what;
    std::vector<RunModule> run;
    std::vector<Holder> holders;
    // The clashes expected, by address: who wants it, who holds it, who leaves it.
    struct Want {
        // Expected clashes stand in ascending address order, as the swap case shows: X (.50) comes
        // before Y (.51), although module 1, first in the run, wants Y.
        Ipv4 address;
        // A holder inside the run counts as leaving if the run moves it elsewhere, and as a holder
        // if it stays where it is.
        std::vector<std::uint8_t> wanting, holders, leaving;
        bool host = false;
    };
    std::vector<Want> clashes;
};

// Order is kept, so the comparisons below also fix the order in which the report lists its MACs.
std::vector<Mac> macsOf(const std::vector<std::uint8_t>& tails) {
    std::vector<Mac> out;
    for (std::uint8_t t : tails)
        out.push_back(macOf(t));
    return out;
}

TEST(ClashCheck, EveryNewAddressIsHeldByNoOtherModuleAndWantedByOne) {
    RunModule dhcp = moving(7, X, Z);
    // Without this flag the case would clash, since the record asks for Z and module 9 holds Z.
    dhcp.wanted.bytes[cfg::dhcpFlags] = 1; // its address field is not the one it will use
    // In the swap, module 1 wants Y, which module 2 leaves for X, and the reverse holds for X: two
    // clashes, each with an empty holder list, although the scan's holders name both modules. In
    // the last case two modules already share X, but neither moves there, so the run adds no
    // clash.
    const std::vector<ClashCase> cases = {
        {"a free address", {moving(1, X, Z)}, {{X, macOf(1)}, {Y, macOf(9)}}, {}},
        {"held by a module outside the run",
         {moving(1, X, Y)},
         {{Y, macOf(9)}},
         {{Y, {1}, {9}, {}}}},
        {"a phantom of the same MAC there is the module itself",
         {moving(1, X, Y)},
         {{Y, macOf(1)}},
         {}},
        {"two modules of the run want one address",
         {moving(1, X, Z), moving(2, Y, Z)},
         {},
         {{Z, {1, 2}, {}, {}}}},
        {"wanted by two and held by a third",
         {moving(1, X, Z), moving(2, Y, Z)},
         {{Z, macOf(9)}},
         {{Z, {1, 2}, {9}, {}}}},
        {"held by a module of the run that stays there (a name change only)",
         {moving(1, X, Y), moving(2, Y, Y)},
         {},
         {{Y, {1}, {2}, {}}}},
        {"the tool host's own address",
         {moving(1, X, {10, 20, 0, 33})},
         {},
         {{{10, 20, 0, 33}, {1}, {}, {}, true}}},
        {"two modules swapping: each leaves what the other wants",
         {moving(1, X, Y), moving(2, Y, X)},
         {{X, macOf(1)}, {Y, macOf(2)}},
         {{X, {2}, {}, {1}}, {Y, {1}, {}, {2}}}},
        {"a chain onto an address its holder leaves for a free one",
         {moving(1, X, Y), moving(2, Y, Z)},
         {{Y, macOf(2)}},
         {{Y, {1}, {}, {2}}}},
        {"DHCP on: the address field claims nothing", {dhcp}, {{Z, macOf(9)}}, {}},
        {"nothing moves, nothing clashes", {moving(1, X, X), moving(2, X, X)}, {}, {}},
    };
    const std::vector<HostAddress> host = {{{10, 20, 0, 33}, "eth1"}, {{192, 168, 7, 33}, "eth0"}};
    for (const ClashCase& c : cases) {
        SCOPED_TRACE(c.what);
        const ClashReport report = checkClashes(c.run, c.holders, host);
        // Every record here passes the address rules, so a finding in this list would mean a case
        // is built wrongly or a rule has changed.
        EXPECT_TRUE(report.invalid.empty());
        // This must stop the case on a mismatch, since the loop below indexes report.clashes by
        // the expected count.
        ASSERT_EQ(report.clashes.size(), c.clashes.size());
        for (std::size_t i = 0; i < c.clashes.size(); ++i) {
            const AddressClash& got = report.clashes[i];
            EXPECT_EQ(got.address, c.clashes[i].address);
            EXPECT_EQ(got.wanting, macsOf(c.clashes[i].wanting));
            EXPECT_EQ(got.holders, macsOf(c.clashes[i].holders));
            std::vector<Mac> leaving;
            // Each leaving entry pairs a MAC with the address it moves to; the destination is
            // dropped here and checked through the sentences further down.
            for (const auto& [mac, to] : got.leaving)
                leaving.push_back(mac);
            EXPECT_EQ(leaving, macsOf(c.clashes[i].leaving));
            EXPECT_EQ(got.hostInterface.empty(), !c.clashes[i].host);
        }
    }
}

TEST(ClashCheck, HoldersAreTheAddressesRepliesCarryAndCameFrom) {
    // Module 9 claims Z, and its replies come from Y: both are held.
    Sighting claimed;
    claimed.ip = Z;
    claimed.mac = macOf(9);
    // The sender differs from the claimed address, so one sighting has to yield two holders, the
    // claimed address first.
    claimed.sender = Y;
    const std::vector<ScanRow> rows = buildScanRows({claimed});
    const std::vector<Holder> holders = holdersOf(rows);
    EXPECT_EQ(holders, (std::vector<Holder>{{Z, macOf(9)}, {Y, macOf(9)}}));
    // Module 1 is sent to each address in turn; if holdersOf dropped the sender, the move to Y
    // would pass unnoticed.
    for (const Ipv4& to : {Y, Z}) {
        const ClashReport report = checkClashes({moving(1, X, to)}, holders, {});
        ASSERT_EQ(report.clashes.size(), 1U) << ipv4Text(to);
        EXPECT_EQ(report.clashes[0].holders, (std::vector<Mac>{macOf(9)}));
    }
}

TEST(ClashCheck, InvalidValuesOfTheFieldsTheRunChanges) {
    RunModule broadcast = moving(1, X, {10, 20, 3, 255});
    RunModule host255 = moving(2, Y, {10, 20, 1, 255}); // valid on its /22
    // The address stays the same and is a plain host under the /22; the new mask alone makes it
    // invalid. The check must therefore judge the address again when only the mask changes.
    RunModule narrowed = moving(3, {10, 20, 2, 255}, {10, 20, 2, 255});
    writeField<4>(narrowed.wanted.bytes, cfg::mask, slash24); // now the broadcast of a /24
    // The gapped mask is expected to give one sentence, about the mask, and none about the address
    // judged under it.
    RunModule gapped = moving(4, Z, Z);
    writeField<4>(gapped.wanted.bytes, cfg::mask, Ipv4{255, 0, 255, 0});
    // The finding is listed under 00:08:dc:00:00:05, the MAC the module has now, and not under the
    // one it would be given.
    RunModule multicastMac = moving(5, {10, 20, 0, 60}, {10, 20, 0, 60});
    writeField<6>(multicastMac.wanted.bytes, cfg::macAddress, Mac{1, 0, 0x5E, 0, 0, 1});
    RunModule zeroMac = moving(6, {10, 20, 0, 61}, {10, 20, 0, 61});
    writeField<6>(zeroMac.wanted.bytes, cfg::macAddress, Mac{});
    // Odd values it already has and keeps are not the run's to refuse.
    RunModule untouched = moving(8, {10, 20, 0, 62}, {10, 20, 0, 62});
    writeField<4>(untouched.before.bytes, cfg::mask, Ipv4{255, 0, 255, 0});
    // The copy comes after the odd mask is written, so both records carry it and it does not count
    // as a change. Copied earlier, the mask would differ and be refused.
    untouched.wanted = untouched.before;
    // A changed name keeps the module a real part of the run while its mask stays as it was.
    untouched.wanted.bytes[cfg::moduleName] = 'N';

    const ClashReport report = checkClashes(
        {broadcast, host255, narrowed, gapped, multicastMac, zeroMac, untouched}, {}, {});
    EXPECT_TRUE(report.clashes.empty());
    // The sentences follow the order of the run; modules 2 and 8 are missing because nothing they
    // change is invalid.
    const std::vector<std::string> want = {
        "00:08:dc:00:00:01: ip 10.20.3.255 is the broadcast address of 10.20.0.0/22.",
        "00:08:dc:00:00:03: ip 10.20.2.255 is the broadcast address of 10.20.2.0/24.",
        "00:08:dc:00:00:04: mask 255.0.255.0 is not a mask: its ones are not contiguous.",
        "00:08:dc:00:00:05: mac 01:00:5e:00:00:01 is a group address (multicast or "
        "broadcast), not one module's.",
        "00:08:dc:00:00:06: mac 00:00:00:00:00:00 is all zeros, which no module may carry.",
    };
    EXPECT_EQ(clashSentences(report), want);
    // The reason is the sentence without its leading MAC and its final full stop, since the caller
    // already knows the module.
    EXPECT_EQ(clashReasonOf(report, macOf(1)),
              "ip 10.20.3.255 is the broadcast address of 10.20.0.0/22");
    // A module with no finding gives an empty string, not a text saying so.
    EXPECT_EQ(clashReasonOf(report, macOf(2)), "");
}

TEST(ClashCheck, SentencesNameTheAddressWhoWantsItAndWhoHoldsIt) {
    // Modules 1 and 2 both want Z, held by module 9 outside the run; module 3 wants Y, which
    // module 4 leaves for the host's own address. That gives three clashes, each with a different
    // kind of holder.
    const ClashReport report =
        checkClashes({moving(1, X, Z), moving(2, {10, 20, 0, 40}, Z), moving(3, {10, 20, 0, 41}, Y),
                      moving(4, Y, {10, 20, 0, 42})},
                     {{Z, macOf(9)}}, {{{10, 20, 0, 42}, "eth1"}});
    const std::vector<std::string> want = {
        "10.20.0.42 is wanted by 00:08:dc:00:00:04; it is this host's own address (eth1).",
        "10.20.0.51 is wanted by 00:08:dc:00:00:03; it is held by 00:08:dc:00:00:04, which "
        "this run moves to 10.20.0.42: one run stores in parallel and cannot wait until "
        "00:08:dc:00:00:04 has left (were its store to fail, two modules would share "
        "10.20.0.51); store that move first, then this one.",
        "10.20.0.52 is wanted by 00:08:dc:00:00:01 and 00:08:dc:00:00:02; it is held by "
        "00:08:dc:00:00:09.",
    };
    EXPECT_EQ(clashSentences(report), want);
    // Module 1 wants this address too, but the reason names the holder and leaves the rival out.
    EXPECT_EQ(clashReasonOf(report, macOf(2)),
              "address clash: 10.20.0.52 is held by 00:08:dc:00:00:09");
    EXPECT_EQ(clashReasonOf(report, macOf(3)),
              "not stored: 10.20.0.51 is held by 00:08:dc:00:00:04, which this run moves "
              "away; store that move first");
    // Module 4 takes part in two clashes, leaving .51 and wanting .42; its reason is about the
    // address it wants.
    EXPECT_EQ(clashReasonOf(report, macOf(4)),
              "address clash: 10.20.0.42 is this host's own address");
}

} // namespace
} // namespace e2r::fleet
