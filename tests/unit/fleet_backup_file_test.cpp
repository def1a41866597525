// Backups and journals: the array of records round trip, errors name the entry, and a
// file is replaced whole or not at all.
#include "fleet/backup_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace e2r::fleet {
namespace {

namespace fs = std::filesystem;

ModuleConfig numbered(std::uint8_t seed) {
    ModuleConfig c;
    for (std::size_t i = 0; i < ConfigSize; ++i)
        c.bytes[i] = static_cast<std::uint8_t>(seed * 7 + i * 13);
    return c;
}

// A fresh, empty folder for one test, removed at its end.
class BackupFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        folder =
            fs::temp_directory_path() /
            ("e2r-fleet-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder))
            names.push_back(e.path().filename().string());
        return names;
    }
    fs::path folder;
};

TEST(BackupText, RoundTripsEveryByte) {
    const std::vector<ModuleConfig> records = {numbered(1), numbered(2), numbered(3)};
    const BackupRecords back = parseBackup(backupText(records));
    ASSERT_EQ(back.error, "");
    ASSERT_EQ(back.records.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(back.records[i].bytes, records[i].bytes) << i;
    EXPECT_EQ(parseBackup("[]").records.size(), 0U);
    EXPECT_EQ(parseBackup("[]").error, "");
}

struct BadBackup {
    std::string text;
    std::string error;
};

const BadBackup badBackups[] = {
    {"", "line 1, column 1: not valid JSON (syntax error while parsing value - unexpected end "
         "of input; expected '[', '{', or a literal)"},
    {"[{\"raw\": \"00\"", "line 1, column 14: not valid JSON (syntax error while parsing "
                          "object - unexpected end of input; expected '}')"},
    // Lines and columns as an editor counts them, after a byte order mark.
    {"\xEF\xBB\xBF[\n  {\"raw\": \"00\"},\n  {\"raw\" \"00\"}\n]",
     "line 3, column 13: not valid JSON (syntax error while parsing object separator - "
     "unexpected string literal; expected ':')"},
    // A number too large for any type: placed where it stands.
    {"[\n 5, 1e999]", "line 2, column 5: not valid JSON (the number 1e999 is too large)"},
    {"{}", "a backup is a JSON array of records"},
    {"[{\"raw\": \"" + std::string(96, '0') + "\"}, 3]", "entry 2: not an object"},
    {"[{\"raw\": \"" + std::string(96, '0') + "\"}, {}, {}]", "entry 2: no \"raw\" string"},
    {"[{\"raw\": \"" + std::string(94, '0') + "\"}]",
     "entry 1: \"raw\" must be 96 hex digits (48 bytes), got \"" + std::string(80, '0') +
         "\xE2\x80\xA6\""},
};

class BadBackupText : public ::testing::TestWithParam<BadBackup> {};

TEST_P(BadBackupText, NamesTheEntryAndKeepsNoRecords) {
    const BackupRecords back = parseBackup(GetParam().text);
    EXPECT_EQ(back.error, GetParam().error);
    EXPECT_TRUE(back.records.empty());
}

INSTANTIATE_TEST_SUITE_P(Backups, BadBackupText, ::testing::ValuesIn(badBackups));

TEST_F(BackupFolder, ReplacesTheFileWholeAndLeavesNoTemporary) {
    const std::string path = (folder / "backup.json").string();
    {
        std::ofstream old(path);
        old << "old contents that are longer than the new ones";
    }
    std::string error;
    ASSERT_TRUE(writeFileReplacing(path, "[]\n", error)) << error;
    std::string text;
    ASSERT_TRUE(readWholeFile(path, text, error)) << error;
    EXPECT_EQ(text, "[]\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"backup.json"});
}

TEST_F(BackupFolder, FailedWriteLeavesNothingBehind) {
    std::string error;
    EXPECT_FALSE(writeFileReplacing((folder / "missing" / "b.json").string(), "[]", error));
    EXPECT_FALSE(error.empty());
    fs::create_directories(folder / "taken");
    error.clear();
    EXPECT_FALSE(writeFileReplacing((folder / "taken").string(), "[]", error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
    EXPECT_TRUE(fs::is_empty(folder / "taken"));
}

TEST_F(BackupFolder, PathsTheSystemCannotLookAtAreErrorsNotExceptions) {
    std::vector<fs::path> paths = {folder / std::string(300, 'a')};
    std::vector<std::string> kept;
    std::error_code noLinks; // a system without symbolic links has no loop of them either
    fs::create_symlink(folder / "loop", folder / "loop", noLinks);
    if (!noLinks) {
        paths.push_back(folder / "loop" / "b.json");
        kept.emplace_back("loop");
    }
    for (const fs::path& path : paths) {
        std::string error;
        EXPECT_FALSE(writeFileReplacing(path.string(), "[]", error)) << path;
        EXPECT_FALSE(error.empty()) << path;
        std::string text;
        error.clear();
        EXPECT_FALSE(readWholeFile(path.string(), text, error)) << path;
        EXPECT_FALSE(error.empty()) << path;
    }
    EXPECT_EQ(entries(), kept);
}

TEST_F(BackupFolder, ReadingAMissingFileSaysWhy) {
    std::string text, error;
    EXPECT_FALSE(readWholeFile((folder / "nothing.json").string(), text, error));
    EXPECT_FALSE(error.empty());
}

TEST_F(BackupFolder, ReadingAFolderIsAnErrorNotAnEmptyFile) {
    std::string text = "unchanged", error;
    EXPECT_FALSE(readWholeFile(folder.string(), text, error));
    EXPECT_EQ(error, "it is a folder");
    EXPECT_EQ(text, "unchanged");
}

} // namespace
} // namespace e2r::fleet
