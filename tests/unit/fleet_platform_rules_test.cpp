// The pure choices over the interface list, and the reading of the Linux capability facts.
#include "fleet/engine/interfaces.hpp"
#include "net/capability_rules.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace e2r::fleet {
namespace {

using platform::InterfaceInfo;

// Checks the interface rules and the capability parsers on data built in the test itself, so no
// result depends on the network cards or privileges of the machine that runs it. The interface
// tests share one constant table of addresses: a sender is matched to an interface index, rows are
// selected from the table, and the selected rows are turned into search targets. The capability
// tests hand text and byte buffers to the parsers and check two answers apart: whether the input
// could be read, and whether it holds the capability.
InterfaceInfo iface(const char* name, std::uint32_t index, Ipv4 address, Ipv4 mask, bool up = true,
                    bool loopback = false) {
    InterfaceInfo i;
    i.name = name;
    i.index = index;
    i.address = address;
    i.mask = mask;
    i.up = up;
    i.loopback = loopback;
    return i;
}

// One row stands for one address, not one interface, so index 3 appears twice. The order matters:
// the tests below expect selected rows and their targets in this order, and index 0 must stay free
// because it means that no interface matched.
const std::vector<InterfaceInfo> host = {
    iface("lo", 1, {127, 0, 0, 1}, {255, 0, 0, 0}, true, true),
    iface("eth0", 2, {192, 168, 7, 33}, {255, 255, 255, 0}),
    iface("eth1", 3, {10, 20, 4, 1}, {255, 255, 252, 0}),
    iface("eth1", 3, {172, 16, 0, 1}, {255, 255, 0, 0}), // a second address
    iface("Wi-Fi 2", 4, {192, 168, 50, 2}, {255, 255, 255, 0}, false),
};

TEST(FleetInterfaces, TheSenderSubnetNamesTheInterface) {
    struct Case {
        Ipv4 sender;
        std::uint32_t index;
    };
    for (const Case& c : {Case{{192, 168, 7, 50}, 2}, Case{{10, 20, 7, 254}, 3},
                          Case{{10, 20, 8, 1}, 0}, Case{{172, 16, 200, 9}, 3},
                          Case{{192, 168, 50, 9}, 0} /* down */, Case{{127, 0, 0, 1}, 1}})
        EXPECT_EQ(interfaceHolding(host, c.sender), c.index)
            << int(c.sender[0]) << "." << int(c.sender[1]) << "." << int(c.sender[2]);
}

TEST(FleetInterfaces, DefaultIsEveryUpAddressThatIsNotLoopback) {
    std::vector<std::string> unknown;
    const auto chosen = selectInterfaces(host, {}, unknown);
    // eth0 and both eth1 rows remain. The count is asserted because the next lines index into the
    // vector.
    ASSERT_EQ(chosen.size(), 3U);
    EXPECT_EQ(chosen[0].name, "eth0");
    EXPECT_EQ(chosen[2].address, (Ipv4{172, 16, 0, 1}));
    EXPECT_TRUE(unknown.empty());
}

TEST(FleetInterfaces, ChosenByNameOrIndexAndUnknownNamesReported) {
    std::vector<std::string> unknown;
    // Results follow the order of the request: "eth1" brings two rows, "4" brings the interface
    // that is down, "2" brings eth0, and "3" adds nothing because its rows are already there.
    // 99999999999 does not fit 32 bits and is reported as unknown instead of wrapping to some
    // other index.
    const auto chosen =
        selectInterfaces(host, {"eth1", "4", "2", "eth9", "3", "99999999999"}, unknown);
    std::vector<std::uint32_t> indexes;
    for (const InterfaceInfo& i : chosen)
        indexes.push_back(i.index);
    EXPECT_EQ(indexes, (std::vector<std::uint32_t>{3, 3, 4, 2})) << "each address once";
    EXPECT_EQ(unknown, (std::vector<std::string>{"eth9", "99999999999"}));
}

TEST(FleetInterfaces, TargetsOfTheChosenInterfaces) {
    std::vector<std::string> unknown;
    const auto targets = searchTargetsOf(selectInterfaces(host, {}, unknown));
    std::vector<Ipv4> got;
    for (const PeerAddress& p : targets)
        got.push_back(p.address);
    EXPECT_EQ(got, (std::vector<Ipv4>{{192, 168, 7, 255},
                                      {10, 20, 4, 255},
                                      {10, 20, 7, 255},
                                      {172, 16, 0, 255},
                                      {172, 16, 255, 255}}));
}

// --- capabilities ---------------------------------------------------------------------------

TEST(FleetCapability, TheStatusSetsAreReadAsHexadecimal) {
    // 0x400 is bit 10, the capability looked for. The CapBnd value has bits 0 to 40 set, so 40 and
    // 41 test both sides of its upper edge.
    const std::string status = "Name:\te2r-fleet\nCapInh:\t0000000000000000\n"
                               "CapPrm:\t0000000000000400\nCapEff:\t0000000000000000\n"
                               "CapBnd:\t000001ffffffffff\nCapAmb:\tzz\n";
    struct Case {
        const char* field;
        int capability;
        bool readable, has;
    };
    // "Cap" is the start of several field names but must not match one of them, and "zz" is
    // present but is not hexadecimal. Both count as unreadable and leave `has` false.
    for (const Case& c :
         {Case{"CapPrm", CapNetBindService, true, true},
          Case{"CapEff", CapNetBindService, true, false}, Case{"CapBnd", 40, true, true},
          Case{"CapBnd", 41, true, false}, Case{"CapAmb", 10, false, false},
          Case{"CapXyz", 10, false, false}, Case{"Cap", 10, false, false}}) {
        bool has = false;
        EXPECT_EQ(statusSetHas(status.data(), status.size(), c.field, c.capability, has),
                  c.readable)
            << c.field;
        EXPECT_EQ(has, c.has) << c.field << " " << c.capability;
    }
    const std::string cut = "CapEff:\t0000000000000400"; // no line end at the end of the text
    bool has = false;
    EXPECT_TRUE(statusSetHas(cut.data(), cut.size(), "CapEff", CapNetBindService, has));
    EXPECT_TRUE(has);
}

// Writes both words low byte first, as the attribute is stored: 0x02000001 becomes 01 00 00 02.
// The bytes after the first eight stay zero.
std::vector<std::uint8_t> capabilityValue(std::uint32_t magic, std::uint32_t permittedLow,
                                          std::size_t length) {
    std::vector<std::uint8_t> v(24, 0);
    for (int i = 0; i < 4; ++i) {
        v[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(magic >> (8 * i));
        v[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(permittedLow >> (8 * i));
    }
    // Cutting comes last, so a length of 3 can shorten the magic itself without the loop writing
    // past the end.
    v.resize(length);
    return v;
}

TEST(FleetCapability, TheFileAttributeGrantsWhenPermittedAndEffective) {
    struct Case {
        std::uint32_t magic, permitted;
        std::size_t length;
        bool readable, grants;
    };
    const std::uint32_t bind = 1U << CapNetBindService;
    for (const Case& c : {
             Case{0x02000001U, bind, 20, true, true},      // setcap cap_net_bind_service=+ep
             Case{0x03000001U, bind, 24, true, true},      // with a root id
             Case{0x01000001U, bind, 12, true, true},      // the oldest layout
             Case{0x02000000U, bind, 20, true, false},     // permitted, not effective
             Case{0x02000001U, 1U << 12, 20, true, false}, // another capability
             Case{0x02000001U, bind, 24, false, false},    // length of another revision
             Case{0x05000001U, bind, 20, false, false},    // unknown revision
             Case{0x02000001U, bind, 3, false, false},
         }) {
        const auto v = capabilityValue(c.magic, c.permitted, c.length);
        bool grants = false;
        // Readable and granting are separate answers: a permitted bit without the effective flag
        // reads well but grants nothing.
        EXPECT_EQ(fileCapabilityGrants(v.data(), v.size(), CapNetBindService, grants), c.readable)
            << std::hex << c.magic;
        EXPECT_EQ(grants, c.grants) << std::hex << c.magic;
    }
}

} // namespace
} // namespace e2r::fleet
