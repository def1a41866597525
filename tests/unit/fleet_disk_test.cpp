// The system's disk: a file replaced whole or not at all, the old one whole until the
// rename, an exclusive write that never replaces, reads capped, and errors in words.
#include "fleet/files/disk.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace e2r::fleet::files {
namespace {

namespace fs = std::filesystem;

// Folds the result into a bool for the tests that need no more. Every result other than Written,
// Exists included, becomes false.
bool replace(const std::string& path, std::string_view text, std::string& error) {
    return systemDisk().write(path, text, Placement::Replace, error) == WriteResult::Written;
}

bool read(const std::string& path, std::string& text, std::string& error) {
    return systemDisk().read(path, ReadLimit, text, error);
}

// Reads through the standard stream instead of the disk under test, so a fault in its read cannot
// hide one in its write. Binary mode keeps the bytes as they are on the disk. A file that cannot
// be opened gives an empty string.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh, empty folder for one test, removed at its end.
class DiskFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test's name is part of the folder's name, so two different tests of this fixture can
        // run at the same time without sharing files.
        folder = fs::temp_directory_path() /
                 ("e2r-fleet-disk-test-" +
                  std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that stopped before TearDown may have left files here, and the exact listings the
        // tests expect would then fail.
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }
    // The order of a directory listing is unspecified. The tests compare it directly only because
    // they expect at most one name; a test expecting more has to sort first.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder))
            names.push_back(e.path().filename().string());
        return names;
    }
    fs::path folder;
};

TEST_F(DiskFolder, ReplacesTheFileWholeAndLeavesNoTemporary) {
    const std::string path = (folder / "backup.json").string();
    {
        std::ofstream old(path);
        // The old text is longer on purpose: writing three new bytes over it in place, without
        // truncating, would leave its tail behind and show in the comparison below.
        old << "old contents that are longer than the new ones";
    }
    std::string error;
    ASSERT_TRUE(replace(path, "[]\n", error)) << error;
    std::string text;
    ASSERT_TRUE(read(path, text, error)) << error;
    EXPECT_EQ(text, "[]\n");
    // A temporary file left beside the target would appear here as a second name.
    EXPECT_EQ(entries(), std::vector<std::string>{"backup.json"});
}

TEST_F(DiskFolder, FailedWriteLeavesNothingBehind) {
    std::string error;
    // The parent folder does not exist, so there is nowhere to put the new text. The second case
    // below fails differently: its target is an existing folder, which a file cannot replace.
    EXPECT_FALSE(replace((folder / "missing" / "b.json").string(), "[]", error));
    EXPECT_FALSE(error.empty());
    fs::create_directories(folder / "taken");
    // Without this the message of the first failure would satisfy the second check.
    error.clear();
    EXPECT_FALSE(replace((folder / "taken").string(), "[]", error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
    // The folder in the way must survive and must not have received the text as a file inside it.
    EXPECT_TRUE(fs::is_empty(folder / "taken"));
}

TEST_F(DiskFolder, PathsTheSystemCannotLookAtAreErrorsNotExceptions) {
    // A name of 300 characters is over the 255 that common file systems allow, so even looking at
    // the path fails.
    std::vector<fs::path> paths = {folder / std::string(300, 'a')};
    std::vector<std::string> kept;
    std::error_code noLinks; // a system without symbolic links has no loop of them either
    // The link points at itself, so following it never reaches a file and the system gives up with
    // an error. The overload with an error code reports a failed creation without throwing.
    fs::create_symlink(folder / "loop", folder / "loop", noLinks);
    if (!noLinks) {
        paths.push_back(folder / "loop" / "b.json");
        // The link itself stays in the folder and is listed by name, so the final listing has to
        // expect it.
        kept.emplace_back("loop");
    }
    for (const fs::path& path : paths) {
        std::string error;
        EXPECT_FALSE(replace(path.string(), "[]", error)) << path;
        EXPECT_FALSE(error.empty()) << path;
        std::string text;
        error.clear();
        EXPECT_FALSE(read(path.string(), text, error)) << path;
        EXPECT_FALSE(error.empty()) << path;
    }
    EXPECT_EQ(entries(), kept);
}

TEST_F(DiskFolder, ReadingAMissingFileSaysWhy) {
    std::string text, error;
    EXPECT_FALSE(read((folder / "nothing.json").string(), text, error));
    EXPECT_FALSE(error.empty());
}

TEST_F(DiskFolder, ReadingAFolderIsAnErrorNotAnEmptyFile) {
    // The text starts out filled to show that a failed read leaves the caller's string alone.
    std::string text = "unchanged", error;
    EXPECT_FALSE(read(folder.string(), text, error));
    EXPECT_EQ(error, "it is a folder");
    EXPECT_EQ(text, "unchanged");
}

TEST_F(DiskFolder, ReplacingLeavesTheOldFileWholeUntilTheRename) {
    // A second name for the old file sees what a reader holding it sees: the old bytes,
    // whole, because the new text went to a file of its own that was renamed over the name.
    const fs::path path = folder / "backup.json";
    const std::string old = "[\n  {\"raw\": \"old\"}\n]\n";
    {
        std::ofstream out(path, std::ios::binary);
        out << old;
    }
    std::error_code linked;
    // Both names refer to the same file data. Rewriting backup.json in place would therefore
    // change what old-link shows, while a rename over the name leaves the old data to old-link.
    fs::create_hard_link(path, folder / "old-link", linked);
    if (linked)
        GTEST_SKIP() << "no hard links here: " << linked.message();
    std::string error;
    ASSERT_TRUE(replace(path.string(), "[]\n", error)) << error;
    EXPECT_EQ(contents(path), "[]\n");
    EXPECT_EQ(contents(folder / "old-link"), old);
}

TEST_F(DiskFolder, AnExclusiveWriteNeverReplaces) {
    const fs::path path = folder / "journal.json";
    std::string error;
    ASSERT_EQ(systemDisk().write(path.string(), "first", Placement::Exclusive, error),
              WriteResult::Written)
        << error;
    EXPECT_TRUE(systemDisk().exists(path.string()));
    // A taken name has a result of its own, Exists, so a caller can tell it from a write that
    // failed.
    EXPECT_EQ(systemDisk().write(path.string(), "second", Placement::Exclusive, error),
              WriteResult::Exists);
    EXPECT_EQ(contents(path), "first");
    // Neither the write that succeeded nor the one that was refused may leave a temporary file.
    EXPECT_EQ(entries(), std::vector<std::string>{"journal.json"});
    EXPECT_FALSE(systemDisk().exists((folder / "other.json").string()));
}

TEST_F(DiskFolder, AReadPastItsLimitIsRefusedInWords) {
    const fs::path path = folder / "big.json";
    {
        std::ofstream out(path, std::ios::binary);
        // One byte more than the first limit below. The limit is inclusive: 4097 bytes are refused
        // at 4096 and read whole at 4097.
        out << std::string(4097, 'x');
    }
    std::string text = "unchanged", error;
    EXPECT_FALSE(systemDisk().read(path.string(), 4096, text, error));
    EXPECT_EQ(error, "it holds more than 4096 bytes");
    EXPECT_EQ(text, "unchanged");
    EXPECT_TRUE(systemDisk().read(path.string(), 4097, text, error)) << error;
    EXPECT_EQ(text.size(), 4097U);
    // A limit of whole mebibytes is worded in MiB, whereas 4096 above is given in bytes.
    EXPECT_EQ(tooLargeText(ReadLimit), "it holds more than 64 MiB");
}

} // namespace
} // namespace e2r::fleet::files
