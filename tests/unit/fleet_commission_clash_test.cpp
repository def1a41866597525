// The address check of a commissioning run: the modules of the shared address that leave
// it are no clash, every other holder and every address wanted twice or not a host is.
#include "fleet/writes/commission_clash.hpp"

#include <gtest/gtest.h>

namespace e2r::fleet {
namespace {

// The address at which several modules sit at once in these tests. It is an ordinary host address
// of the /24, so a module may also ask to keep it.
const Ipv4 factory{192, 168, 1, 254};
const Ipv4 mask24{255, 255, 255, 0};
Mac mac(std::uint8_t n) {
    return {0x00, 0x08, 0xdc, 0x10, 0x00, n};
}
Ipv4 at(std::uint8_t n) {
    return {192, 168, 1, n};
}

// A holder is excused only if it is at the shared address and the run moves it away. Module 3 asks
// for the address it already has and may keep it, since both others leave.
TEST(CommissionClash, ModulesLeavingTheSharedAddressAreNoClash) {
    // Three at the factory address: two leave it, one stays (the other two leave).
    const std::vector<WantedAddress> wanted = {{mac(1), factory, at(10), mask24},
                                               {mac(2), factory, at(11), mask24},
                                               {mac(3), factory, factory, mask24}};
    // The state before the run, so the two leaving modules are still listed at the shared address.
    // Module 9 is a bystander at an address nobody wants.
    const std::vector<HeldAddress> held = {
        {mac(1), factory}, {mac(2), factory}, {mac(3), factory}, {mac(9), at(60)}};
    EXPECT_TRUE(commissionClashes(wanted, held, {at(33)}).empty());
}

TEST(CommissionClash, EachClashNamedOnceWithWhoWantsAndWhoHolds) {
    struct Case {
        const char* what;
        std::vector<WantedAddress> wanted;
        std::vector<HeldAddress> held;
        Ipv4 address;
        std::vector<Mac> wanting;
        // Set only when another module sits at the address. It is empty for an address wanted
        // twice, for the host's own and for one that is no host address.
        std::optional<Mac> holder;
        std::string why;
    };
    // The third row marks the limit of the exemption: module 9 is alone at .60 and moves to .61 in
    // the same run, yet it still counts as the holder, because both stores happen side by side.
    const Case cases[] = {
        {"held by a module the run does not move",
         {{mac(1), factory, at(60), mask24}},
         {{mac(1), factory}, {mac(9), at(60)}},
         at(60),
         {mac(1)},
         mac(9),
         "held by another module"},
        {"a module staying at the factory address while another stays there too",
         {{mac(1), factory, factory, mask24}},
         {{mac(1), factory}, {mac(2), factory}},
         factory,
         {mac(1)},
         mac(2),
         "held by another module"},
        {"held by a module at an address of its own that the run moves away side by side",
         {{mac(1), factory, at(60), mask24}, {mac(9), at(60), at(61), mask24}},
         {{mac(1), factory}, {mac(9), at(60)}},
         at(60),
         {mac(1)},
         mac(9),
         "held by a module this run moves away at the same time (store that move first)"},
        {"wanted twice",
         {{mac(1), factory, at(10), mask24}, {mac(2), factory, at(10), mask24}},
         {},
         at(10),
         {mac(1), mac(2)},
         std::nullopt,
         "wanted by more than one module"},
        {"the subnet's broadcast address",
         {{mac(1), factory, at(255), mask24}},
         {},
         at(255),
         {mac(1)},
         std::nullopt,
         "the broadcast address of its subnet"},
        {"the network address",
         {{mac(1), factory, at(0), mask24}},
         {},
         at(0),
         {mac(1)},
         std::nullopt,
         "the network address of its subnet"},
        {"the tool host's own",
         {{mac(1), factory, at(33), mask24}},
         {},
         at(33),
         {mac(1)},
         std::nullopt,
         "an address of this host"},
        {"loopback",
         {{mac(1), factory, {127, 0, 0, 5}, mask24}},
         {},
         {127, 0, 0, 5},
         {mac(1)},
         std::nullopt,
         "a loopback address"},
        {"multicast",
         {{mac(1), factory, {224, 0, 0, 9}, mask24}},
         {},
         {224, 0, 0, 9},
         {mac(1)},
         std::nullopt,
         "a multicast or reserved address"},
    };
    for (const Case& c : cases) {
        // .33 is the host's address in each case, but only the row that asks for it may report it.
        const auto clashes = commissionClashes(c.wanted, c.held, {at(33)});
        // Exactly one clash for each row, and a stop if not, since the checks below read the first
        // element.
        ASSERT_EQ(clashes.size(), 1u) << c.what;
        EXPECT_EQ(clashes[0].address, c.address) << c.what;
        EXPECT_EQ(clashes[0].wanting, c.wanting) << c.what;
        EXPECT_EQ(clashes[0].holder, c.holder) << c.what;
        EXPECT_EQ(clashes[0].why, c.why) << c.what;
    }
    // An address ending in 255 inside a wider subnet is a host address.
    EXPECT_TRUE(commissionClashes({{mac(1), factory, {10, 20, 1, 255}, {255, 255, 252, 0}}}, {}, {})
                    .empty());
}

// The fourth argument lists addresses that several modules may share on purpose. It lifts the
// checks for a second wanter and for a present holder, but not the check that the address can be a
// host at all.
TEST(CommissionClash, AnAddressSharedAgainOnPurposeIsNoClashButStillAHostAddress) {
    const std::vector<WantedAddress> back = {{mac(1), at(10), factory, mask24},
                                             {mac(2), at(11), factory, mask24}};
    const std::vector<HeldAddress> held = {{mac(7), factory}};
    // The address is wanted twice and also held by module 7; this still makes one clash, since
    // findings are gathered by address.
    EXPECT_EQ(commissionClashes(back, held, {}).size(), 1u);
    EXPECT_TRUE(commissionClashes(back, held, {}, {factory}).empty());
    const std::vector<WantedAddress> broadcast = {{mac(1), at(10), at(255), mask24},
                                                  {mac(2), at(11), at(255), mask24}};
    // Two modules want .255, the broadcast address of the /24. Naming it as shared does not help,
    // and the result is one clash, not one for each module.
    EXPECT_EQ(commissionClashes(broadcast, {}, {}, {at(255)}).size(), 1u);
}

TEST(CommissionClash, TextNamesAddressWantersAndHolder) {
    // Built by hand, so the text depends on these fields alone and not on the check that normally
    // fills them.
    CommissionClash c{at(60), {mac(1)}, mac(9), "held by another module"};
    EXPECT_EQ(clashText(c), "192.168.1.60: held by another module (wanted by 00:08:dc:10:00:01; "
                            "held by 00:08:dc:10:00:09)");
}

} // namespace
} // namespace e2r::fleet
