// The journal's rules over a fake disk: names that sort by time and suit Windows, a new name
// when one is taken, never a file replaced, a failed write reported with its reason; and
// how a module was reached, so that a roll-back sweeps where the module is.
#include "fleet/writes/journal.hpp"

#include "fake_disk.hpp"
#include "fleet/values/text.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace e2r::fleet {
namespace {

using namespace std::chrono;

// 2026-12-24 12:34:56.789 UTC.
const system_clock::time_point christmasEve = sys_days{year{2026} / December / 24} + hours{12} +
                                              minutes{34} + seconds{56} + milliseconds{789};

TEST(JournalNames, HoldTheMillisecondAndNoCharacterWindowsRefuses) {
    EXPECT_EQ(journalStamp(christmasEve), "20261224T123456.789Z");
    EXPECT_EQ(journalStamp(sys_days{year{2027} / January / 1}), "20270101T000000.000Z");
    EXPECT_EQ(defaultJournalName("20261224T123456.789Z", 1),
              "e2r-fleet-journal-20261224T123456.789Z.json");
    EXPECT_EQ(defaultJournalName("20261224T123456.789Z", 2),
              "e2r-fleet-journal-20261224T123456.789Z_2.json");
    for (int counter : {1, 2, 999}) {
        const std::string name = defaultJournalName(journalStamp(christmasEve), counter);
        EXPECT_EQ(name.find_first_of("<>:\"/\\|?*"), std::string::npos) << name;
    }
}

class JournalWriteIn : public testing::TestWithParam<const char*> {};

TEST_P(JournalWriteIn, TakesTheNextNameWhenTwoRunsShareAMillisecond) {
    // The folder a server's journals go to, or the current one: the name is taken as the
    // file is made, so runs that start at once never share one.
    files::FakeDisk disk;
    const std::string folder = GetParam();
    const std::string head = folder.empty() ? "" : files::joinPath(folder, "");
    std::string error;
    const auto first = writeJournal(disk, "", folder, christmasEve, "[1]", error);
    const auto second = writeJournal(disk, "", folder, christmasEve, "[2]", error);
    const auto third = writeJournal(disk, "", folder, christmasEve, "[3]", error);
    ASSERT_TRUE(first && second && third) << error;
    EXPECT_EQ(*first, head + "e2r-fleet-journal-20261224T123456.789Z.json");
    EXPECT_EQ(*second, head + "e2r-fleet-journal-20261224T123456.789Z_2.json");
    EXPECT_EQ(*third, head + "e2r-fleet-journal-20261224T123456.789Z_3.json");
    EXPECT_EQ(disk.files.at(*first), "[1]");
    EXPECT_EQ(disk.files.at(*second), "[2]");
    EXPECT_EQ(disk.files.at(*third), "[3]");
}

INSTANTIATE_TEST_SUITE_P(Folders, JournalWriteIn, testing::Values("", "/var/lib/fleet", "state/"));

TEST(JournalWrite, ANamedJournalNeverReplacesAFile) {
    files::FakeDisk disk;
    disk.files["kept.json"] = "the first run's roll-back";
    std::string error;
    EXPECT_FALSE(journalNameFree(disk, "kept.json", error));
    EXPECT_NE(error.find("kept.json exists already"), std::string::npos) << error;
    EXPECT_TRUE(journalNameFree(disk, "new.json", error));
    EXPECT_TRUE(journalNameFree(disk, "", error)) << "a default name is chosen when written";

    // Made between the check and the write (another run): still refused, still whole.
    error.clear();
    EXPECT_FALSE(writeJournal(disk, "kept.json", "", christmasEve, "[]", error));
    EXPECT_NE(error.find("exists already"), std::string::npos) << error;
    EXPECT_EQ(disk.files.at("kept.json"), "the first run's roll-back");
    EXPECT_EQ(disk.writes, std::vector<std::string>{"kept.json"}) << "no other name tried";
}

TEST(JournalWrite, AFailedWriteGivesTheNameAndTheSystemsReason) {
    files::FakeDisk disk;
    disk.failWith = "No space left on device";
    std::string error;
    EXPECT_FALSE(writeJournal(disk, "", "", christmasEve, "[]", error));
    EXPECT_EQ(error, "cannot write the journal e2r-fleet-journal-20261224T123456.789Z.json: No "
                     "space left on device");
    EXPECT_EQ(disk.writes.size(), 1U) << "a failure is not a taken name: no second try";
    EXPECT_TRUE(disk.files.empty());
}

TEST(JournalWrite, AFolderWhereEveryNameIsTakenEndsInWords) {
    files::FakeDisk disk;
    for (int counter = 1; counter <= 1000; ++counter)
        disk.files[defaultJournalName(journalStamp(christmasEve), counter)] = "taken";
    std::string error;
    EXPECT_FALSE(writeJournal(disk, "", "", christmasEve, "[]", error));
    EXPECT_EQ(error, "cannot write a journal here: 1000 names of 20261224T123456.789Z are taken");
}

// Commission's journal grows before each store: one file for the run, created as any
// journal is, then replaced whole by each later write; never a second name, never a file
// of another run.
TEST(RunJournal, CreatesOneNewFileThenReplacesOnlyThatOne) {
    files::FakeDisk disk;
    disk.files["e2r-fleet-journal-20261224T123456.789Z.json"] = "an earlier run's";
    RunJournal journal(disk, "");
    std::string error;
    ASSERT_TRUE(journal.write(christmasEve, "[1]", error)) << error;
    const std::string name = "e2r-fleet-journal-20261224T123456.789Z_2.json";
    EXPECT_EQ(journal.name(), name);
    ASSERT_TRUE(journal.write(christmasEve + seconds{5}, "[1,2]", error)) << error;
    EXPECT_EQ(journal.name(), name) << "a later write keeps the run's file";
    EXPECT_EQ(disk.files.at(name), "[1,2]");
    EXPECT_EQ(disk.files.at("e2r-fleet-journal-20261224T123456.789Z.json"), "an earlier run's");
    EXPECT_EQ(disk.files.size(), 2U);

    // Named: an existing file is refused at the first write and left whole.
    disk.files["kept.json"] = "the first run's roll-back";
    RunJournal named(disk, "kept.json");
    EXPECT_FALSE(named.write(christmasEve, "[3]", error));
    EXPECT_NE(error.find("kept.json exists already"), std::string::npos) << error;
    EXPECT_TRUE(named.name().empty());
    EXPECT_EQ(disk.files.at("kept.json"), "the first run's roll-back");

    // A later write that fails names the run's file and the system's reason.
    disk.failWith = "No space left on device";
    EXPECT_FALSE(journal.write(christmasEve, "[1,2,3]", error));
    EXPECT_EQ(error, "cannot write the journal " + name + ": No space left on device");
    EXPECT_EQ(disk.files.at(name), "[1,2]") << "the last whole journal stays";
}

ScanRow row(const Ipv4& ip, const Mac& mac, Source source) {
    ScanRow r;
    r.ip = ip;
    r.mac = mac;
    r.source = source;
    return r;
}

TEST(JournalReach, SaysHowTheScanReachedEachModule) {
    const Mac routed{0x00, 0x08, 0xdc, 0x09, 0x00, 0x14};
    const Mac local{0x00, 0x08, 0xdc, 0x07, 0x00, 0x32};
    const std::vector<ScanRow> rows = {row({192, 168, 7, 50}, local, Source::Search),
                                       row({172, 16, 9, 20}, routed, Source::Sweep)};
    const std::vector<std::string> ranges = {"10.0.0.0/8", "172.16.9.0/24", "172.16.0.0/16"};

    const Reach searched = reachFromScan(rows, local, {192, 168, 7, 50}, ranges);
    EXPECT_EQ(searched.by, ReachedBy::Search);
    EXPECT_EQ(ipv4Text(searched.at), "192.168.7.50");
    EXPECT_TRUE(searched.sweep.empty());
    // A search finds it where it stays; moved, its new address is swept too (it may not be
    // seen there yet, or be where no search reaches), so a restore finds it by its MAC.
    EXPECT_TRUE(reachAfterStore(searched, {192, 168, 7, 50}).sweep.empty());
    EXPECT_EQ(reachAfterStore(searched, {192, 168, 7, 60}).sweep,
              std::vector<std::string>{"192.168.7.60/32"});

    const Reach swept = reachFromScan(rows, routed, {172, 16, 9, 20}, ranges);
    EXPECT_EQ(swept.by, ReachedBy::Sweep);
    EXPECT_EQ(swept.sweep, (std::vector<std::string>{"172.16.9.0/24", "172.16.0.0/16"}));
    // Moved inside the range: the range finds it; moved out of it: its new address too.
    EXPECT_EQ(reachAfterStore(swept, {172, 16, 9, 30}).sweep, swept.sweep);
    EXPECT_EQ(reachAfterStore(swept, {172, 17, 0, 5}).sweep,
              (std::vector<std::string>{"172.16.9.0/24", "172.16.0.0/16", "172.17.0.5/32"}));

    // Swept from a --hosts file, no range holds it: the address itself.
    EXPECT_EQ(reachFromScan(rows, routed, {172, 16, 9, 20}, {}).sweep,
              std::vector<std::string>{"172.16.9.20/32"});

    // Reached at a given address (set, restore --to): both addresses are swept.
    Reach given;
    given.at = {172, 16, 9, 20};
    EXPECT_EQ(reachAfterStore(given, {172, 16, 9, 21}).sweep,
              (std::vector<std::string>{"172.16.9.20/32", "172.16.9.21/32"}));
    EXPECT_EQ(reachAfterStore(given, {172, 16, 9, 20}).sweep,
              std::vector<std::string>{"172.16.9.20/32"});
}

} // namespace
} // namespace e2r::fleet
