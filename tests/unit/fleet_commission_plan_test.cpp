// A commissioning run's modules as the scan found them: a module at a shared address is
// reached through a pin to its MAC on the interface that saw it, one at its own address
// directly, one not found is left out of the order; a backup's records going back to one
// address are read back through a pin of that address.
#include "fleet/values/backup_file.hpp"
#include "fleet/writes/commission_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace e2r::fleet {
namespace {

// The address several modules answer from at once, so a module there cannot be told apart by
// address alone.
const Ipv4 factory{192, 168, 1, 254};
// The plan texts below spell these MACs out as 00:08:dc:10:00:01 and so on; changing a byte here
// without them would leave every entry unfound.
Mac mac(std::uint8_t n) {
    return {0x00, 0x08, 0xdc, 0x10, 0x00, n};
}
Ipv4 at(std::uint8_t n) {
    return {192, 168, 1, n};
}
// The row's from address is left at its default; the last test sets it by hand.
ScanRow row(std::uint8_t n, const Ipv4& ip, const char* interfaceName) {
    ScanRow r;
    r.mac = mac(n);
    r.ip = ip;
    r.interfaceName = interfaceName;
    return r;
}
const std::vector<platform::InterfaceInfo> interfaces = {
    {"lan0", 3, {192, 168, 9, 1}, {255, 255, 255, 0}, true, false},
    {"plant", 7, {192, 168, 1, 1}, {255, 255, 0, 0}, true, false}};

TEST(CommissionPlan, APlanPinsTheSharedAddressAndLeavesTheUnfoundOutOfTheOrder) {
    // Module 4 is listed before module 3 and has no scan row, so it leaves a gap in the middle:
    // positions in the plan and in the order differ from there on.
    const CommissionInput input = readCommissionInput("mac,ip,mask\n"
                                                      "00:08:dc:10:00:01,192.168.1.10,\n"
                                                      "00:08:dc:10:00:02,192.168.1.11,255.0.0.0\n"
                                                      "00:08:dc:10:00:04,192.168.1.13,\n"
                                                      "00:08:dc:10:00:03,192.168.1.12,\n");
    ASSERT_EQ(input.plan.error, "");
    // A plan gives single fields, not whole records, which is why m.record stays empty below.
    EXPECT_FALSE(input.whole);
    const std::vector<ScanRow> rows = {row(1, factory, "plant"), row(2, factory, "plant"),
                                       row(3, at(20), "plant")};
    const CommissionGroups groups = groupCommission(input, rows, interfaces);

    ASSERT_EQ(groups.modules.size(), 4U);
    // Maps a place in the order to a plan entry: place 2 is entry 3, because entry 2 was not
    // found.
    EXPECT_EQ(groups.orderIndex, (std::vector<std::size_t>{0, 1, 3}));
    EXPECT_FALSE(groups.modules[2].found);
    EXPECT_TRUE(groups.sharedAgain.empty());

    struct Expected {
        std::size_t entry;
        std::optional<Ipv4> sharedAddress;
        Ipv4 current, target, mask;
        platform::NeighbourPin pin;
    };
    const Expected expected[] = {
        {0, factory, factory, at(10), {255, 255, 0, 0}, {7, factory, mac(1)}},
        {1, factory, factory, at(11), {255, 0, 0, 0}, {7, factory, mac(2)}},
        {3, std::nullopt, at(20), at(12), {255, 255, 0, 0}, {}},
    };
    // The loop indexes orderModules by k, so a wrong count must stop the test here.
    ASSERT_EQ(groups.orderModules.size(), std::size(expected));
    for (std::size_t k = 0; k < std::size(expected); ++k) {
        SCOPED_TRACE(k);
        const Expected& e = expected[k];
        const CommissionedModule& m = groups.modules[e.entry];
        EXPECT_TRUE(m.found);
        EXPECT_EQ(m.current, e.current);
        EXPECT_EQ(m.pin, e.pin);
        // The entry is a pointer into input.plan, so the input must outlive the groups and its
        // entries must not be reallocated meanwhile.
        EXPECT_EQ(m.entry, &input.plan.entries[e.entry]);
        EXPECT_FALSE(m.record);
        EXPECT_EQ(groups.orderModules[k].sharedAddress, e.sharedAddress);
        EXPECT_EQ(groups.orderModules[k].current, e.current);
        EXPECT_EQ(groups.orderModules[k].target, e.target);
        EXPECT_FALSE(groups.orderModules[k].targetShared);
        // The wanted list runs parallel to orderModules, with the same k, and not to modules.
        EXPECT_EQ(groups.wanted[k].mac, m.entry->mac);
        EXPECT_EQ(groups.wanted[k].target, e.target);
        EXPECT_EQ(groups.wanted[k].mask, e.mask);
    }
}

TEST(CommissionPlan, ABackupPutsItsRecordsBackAtTheAddressTheyShareAgain) {
    // Two units commissioned away from the factory address go back to it, a third to its
    // own address; the records' masks are the ones wanted.
    std::vector<ModuleConfig> records(3);
    // Two records return to the factory address and one does not, so shared and unshared targets
    // are told apart within one input.
    const Ipv4 targets[] = {factory, factory, at(30)};
    for (std::uint8_t i = 0; i < 3; ++i) {
        writeField<6>(records[i].bytes, cfg::macAddress, mac(static_cast<std::uint8_t>(i + 1)));
        writeField<4>(records[i].bytes, cfg::ipAddress, targets[i]);
        // This mask belongs to neither interface, so finding it in the wanted list proves that it
        // came from the record.
        writeField<4>(records[i].bytes, cfg::mask, Ipv4{255, 255, 255, 128});
    }
    const CommissionInput input = readCommissionInput(backupText(records));
    ASSERT_TRUE(input.whole);
    ASSERT_EQ(input.plan.entries.size(), 3U);
    EXPECT_EQ(input.plan.entries[1].mac, mac(2));
    // The label counts from 1, so index 1 is "entry 2".
    EXPECT_EQ(input.plan.entries[1].where, "entry 2");

    // Module 2 is seen on "lan0" so that its pin must carry index 3; with one interface for all, a
    // fixed index would pass too.
    const std::vector<ScanRow> rows = {row(1, at(10), "plant"), row(2, at(11), "lan0"),
                                       row(3, at(12), "plant")};
    const CommissionGroups groups = groupCommission(input, rows, interfaces);
    EXPECT_EQ(groups.sharedAgain, (std::vector<Ipv4>{factory}));
    ASSERT_EQ(groups.orderModules.size(), 3U);
    // The pins hold the address the modules go to, not .10 and .11 where they are now: the two
    // must be told apart once they share the factory address.
    const platform::NeighbourPin pins[] = {{7, factory, mac(1)}, {3, factory, mac(2)}, {}};
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const CommissionedModule& m = groups.modules[k];
        ASSERT_TRUE(m.record);
        EXPECT_EQ(m.record->bytes, records[k].bytes);
        EXPECT_EQ(m.pin, pins[k]);
        // Nothing is shared before the run, as the three modules are at .10, .11 and .12; the
        // sharing lies in the targets.
        EXPECT_FALSE(groups.orderModules[k].sharedAddress);
        EXPECT_EQ(groups.orderModules[k].target, targets[k]);
        EXPECT_EQ(groups.orderModules[k].targetShared, k < 2);
        EXPECT_EQ(groups.wanted[k].mask, (Ipv4{255, 255, 255, 128}));
    }
}

// A run stopped, killed and run again leaves a journal each time: given together, each
// unit's record comes from the first journal that holds it, and the units that go back to
// the factory address from different journals share it again on purpose.
TEST(CommissionPlan, SeveralJournalsAreOneWithTheFirstRecordOfEachMac) {
    const auto recordOf = [](std::uint8_t n, const Ipv4& to, const char* name) {
        ModuleConfig r;
        writeField<6>(r.bytes, cfg::macAddress, mac(n));
        writeField<4>(r.bytes, cfg::ipAddress, to);
        // The name goes into the first bytes of the record without its terminator. It makes
        // records of one MAC differ, so the test can see which of them was kept.
        std::copy_n(name, std::strlen(name), r.bytes.begin());
        return r;
    };
    // The second journal holds module 1 again, with another address and name, and after module 2,
    // so the choice must go by MAC and not by position.
    const std::vector<CommissionInput> journals = {
        readCommissionInput(backupText({recordOf(1, factory, "first")})),
        readCommissionInput(backupText({recordOf(2, factory, "second"), recordOf(1, at(20), "x")})),
    };
    std::vector<std::string> notes;
    std::string error;
    const CommissionInput merged =
        mergeCommissionInputs(journals, {"j1.json", "j2.json"}, notes, error);
    ASSERT_EQ(error, "");
    ASSERT_TRUE(merged.whole);
    // Three records go in and two come out: the "x" record of module 1 is dropped with a note, not
    // treated as an error.
    ASSERT_EQ(merged.backup.records.size(), 2U);
    EXPECT_EQ(merged.backup.records[0].bytes, recordOf(1, factory, "first").bytes);
    EXPECT_EQ(merged.backup.records[1].bytes, recordOf(2, factory, "second").bytes);
    EXPECT_EQ(merged.plan.entries.size(), 2U);
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "00:08:dc:10:00:01: taken from j1.json, the first file given that holds "
                         "it; its record in j2.json is left out."}));
    const std::vector<ScanRow> rows = {row(1, at(10), "plant"), row(2, at(11), "plant")};
    // The two modules at the factory address come from different files, so sharing has to be
    // worked out on the merged records.
    EXPECT_EQ(groupCommission(merged, rows, interfaces).sharedAgain, (std::vector<Ipv4>{factory}));

    // A backup and a plan cannot be merged; the error names the file that does not fit.
    const std::vector<CommissionInput> withPlan = {journals[0],
                                                   readCommissionInput("mac,ip\n00:08:dc:00:00:05,"
                                                                       "10.0.0.5\n")};
    mergeCommissionInputs(withPlan, {"j1.json", "plan.csv"}, notes, error);
    // A search from the end limited to position 0 is a test for a prefix, so the rest of the
    // message may change freely.
    EXPECT_EQ(error.rfind("plan.csv is a plan: ", 0), 0U) << error;
}

TEST(CommissionPlan, EveryAddressAModuleHoldsOrAnswersFromIsHeld) {
    // The module claims .40 while its replies come from .41; a run that took either for free could
    // collide with it.
    ScanRow relayed = row(2, at(40), "plant");
    relayed.from = at(41);
    const std::vector<HeldAddress> held = heldAddresses({row(1, at(20), "plant"), relayed});
    // Module 1 gives one address and module 2 gives two, its claimed address before the one it
    // answers from.
    ASSERT_EQ(held.size(), 3U);
    EXPECT_EQ(held[0].mac, mac(1));
    EXPECT_EQ(held[0].address, at(20));
    EXPECT_EQ(held[1].address, at(40));
    EXPECT_EQ(held[2].mac, mac(2));
    EXPECT_EQ(held[2].address, at(41));
}

} // namespace
} // namespace e2r::fleet
