// backup --out over a fake disk: a backup replaces its file only when the run is complete and
// the old file names no MAC the new records lack; otherwise the old file stays whole and the
// records read go beside it, never over a file.
#include "fleet/writes/backup_out.hpp"

#include "fake_disk.hpp"
#include "fleet/exit_codes.hpp"
#include "fleet/values/backup_file.hpp"
#include "fleet/values/text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace e2r::fleet {
namespace {

using namespace std::chrono;

// The run's time is fixed so that the name in Beside can be spelled out: 12:00 on 3 January 2027
// becomes the stamp 20270103T120000.000Z. Change one and the other must follow.
const system_clock::time_point noon = sys_days{year{2027} / January / 3} + hours{12};
const std::string Beside = "plant.json.partial-20270103T120000.000Z";

// The number n is the last byte of both the IP address and the MAC, so module 3 shows up in the
// expected messages as 00:08:dc:00:00:03, and two records made from the same n are identical.
ModuleConfig moduleNumber(std::uint8_t n) {
    ModuleConfig c;
    writeField<4>(c.bytes, cfg::ipAddress, Ipv4{192, 168, 7, n});
    writeField<6>(c.bytes, cfg::macAddress, Mac{0x00, 0x08, 0xDC, 0x00, 0x00, n});
    return c;
}

// Both ends are included: modules(1, 3) gives three records, and modules(13, 13) one. Keep the
// upper end below 255, because n is a std::uint8_t and would wrap to 0 before it could pass 255.
std::vector<ModuleConfig> modules(std::uint8_t from, std::uint8_t to) {
    std::vector<ModuleConfig> out;
    for (std::uint8_t n = from; n <= to; ++n)
        out.push_back(moduleNumber(n));
    return out;
}

// A case with replaced false must set old, since the check that the file was kept dereferences it.
// The errors are compared as a whole list, so their order counts.
struct Case {
    const char* what;
    std::optional<std::string> old; // the file there before, if any
    std::vector<ModuleConfig> records;
    bool complete;
    int status;
    bool replaced;
    std::vector<std::string> errors;
};

TEST(BackupOut, ReplacesOnlyABackupThatHoldsNoMoreThanTheRun) {
    const std::string three = backupText(modules(1, 3));
    // The count of 2 is part of the text, so this message fits only cases whose run holds two
    // records.
    const std::string kept = "plant.json is kept as it was; the 2 records read are in " + Beside;
    // What decides is which MACs are missing, and whether the run was complete. With modules 1 to
    // 3 in the old file and 1 to 2 in the run, 03 is missing, which gives the missing-MAC line
    // first and the kept line second. An incomplete run over an old file with the same two MACs
    // gives the kept line alone.
    const std::vector<Case> cases = {
        {"no file yet", std::nullopt, modules(1, 3), true, ExitOk, true, {}},
        {"no file yet, a module without a record: nothing to keep",
         std::nullopt,
         modules(1, 2),
         false,
         ExitOk,
         true,
         {}},
        {"the same modules again", three, modules(1, 3), true, ExitOk, true, {}},
        {"more modules than the old file",
         backupText(modules(1, 2)),
         modules(1, 3),
         true,
         ExitOk,
         true,
         {}},
        {"a file that is no backup", std::string("notes\n"), modules(1, 2), true, ExitOk, true, {}},
        {"the old file names a MAC the run lacks",
         three,
         modules(1, 2),
         true,
         ExitModuleProblem,
         false,
         {"1 module the last backup in plant.json named is not in this one: "
          "00:08:dc:00:00:03",
          kept}},
        {"a module gave no record, though the old file holds no more",
         backupText(modules(1, 2)),
         modules(1, 2),
         false,
         ExitModuleProblem,
         false,
         {kept}},
        {"nothing read",
         three,
         {},
         false,
         ExitModuleProblem,
         false,
         {"3 modules the last backup in plant.json named are not in this one: "
          "00:08:dc:00:00:01, 00:08:dc:00:00:02, 00:08:dc:00:00:03",
          "plant.json is kept as it was; no record was read, so nothing is written beside it"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh disk for each case, so that its list of writes holds only what this case asked
        // for.
        files::FakeDisk disk;
        if (c.old)
            disk.files["plant.json"] = *c.old;
        const BackupOut out = writeBackupOut(disk, "plant.json", c.records, c.complete, noon);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.replaced, c.replaced);
        EXPECT_EQ(out.errors, c.errors);
        if (c.replaced) {
            EXPECT_EQ(disk.files["plant.json"], backupText(c.records));
            EXPECT_EQ(out.note, std::to_string(c.records.size()) + " records written to "
                                                                   "plant.json.");
            // One write, straight to the target: a replaced backup leaves no second file beside
            // it.
            EXPECT_EQ(disk.writes, std::vector<std::string>{"plant.json"});
        } else {
            EXPECT_EQ(disk.files["plant.json"], *c.old) << "the old file whole";
            EXPECT_EQ(out.note, "");
            // With no records, not even an attempted write is allowed; FakeDisk lists a name
            // before it decides the outcome.
            if (c.records.empty()) {
                EXPECT_TRUE(disk.writes.empty());
            } else {
                EXPECT_EQ(out.beside, Beside);
                EXPECT_EQ(disk.files[Beside], backupText(c.records));
            }
        }
    }
}

// FakeDisk refuses a taken name only under Placement::Exclusive; a write with any other placement
// would replace the earlier run's text and fail here. The status is ExitUsage, not the
// ExitModuleProblem of a kept file whose records were saved.
TEST(BackupOut, TheRecordsBesideNeverReplaceAFile) {
    files::FakeDisk disk;
    disk.files["plant.json"] = backupText(modules(1, 3));
    disk.files[Beside] = "an earlier run's";
    const BackupOut out = writeBackupOut(disk, "plant.json", modules(1, 2), true, noon);
    EXPECT_EQ(out.status, ExitUsage);
    // Only the last error is checked, because the line naming the missing module 3 comes before
    // it.
    EXPECT_EQ(out.errors.back(), "plant.json is kept as it was; cannot write the records read "
                                 "to " +
                                     Beside + ": the name is taken");
    EXPECT_EQ(disk.files[Beside], "an earlier run's");
    EXPECT_EQ(disk.files["plant.json"], backupText(modules(1, 3)));
}

TEST(BackupOut, AFailedWriteSaysWhyAndKeepsTheOldFile) {
    files::FakeDisk disk;
    // This makes the write fail but not the read, which finds no file on the empty disk, so the
    // failure comes from writing plant.json itself.
    disk.failWith = "No space left on device";
    const BackupOut out = writeBackupOut(disk, "plant.json", modules(1, 2), true, noon);
    EXPECT_EQ(out.status, ExitUsage);
    EXPECT_EQ(out.errors,
              std::vector<std::string>{"cannot write plant.json: No space left on device"});
    EXPECT_FALSE(out.replaced);
}

// Modules 1 to 13 against a run holding only 13 leaves 12 missing: ten are named and the other 2
// only counted.
TEST(BackupOut, ManyMissingAreCountedAndTheFirstTenNamed) {
    files::FakeDisk disk;
    disk.files["plant.json"] = backupText(modules(1, 13));
    const BackupOut out = writeBackupOut(disk, "plant.json", modules(13, 13), true, noon);
    // Starts with a space because it follows the colon directly; the later MACs are joined by a
    // comma and a space.
    std::string named;
    for (int n = 1; n <= 10; ++n)
        named += (n == 1 ? " " : ", ") +
                 macText(Mac{0x00, 0x08, 0xDC, 0x00, 0x00, static_cast<std::uint8_t>(n)});
    // Stops the test here when the list is empty, as front() on an empty vector is undefined.
    ASSERT_FALSE(out.errors.empty());
    EXPECT_EQ(out.errors.front(),
              "12 modules the last backup in plant.json named are not in this one:" + named +
                  " and 2 more");
}

} // namespace
} // namespace e2r::fleet
