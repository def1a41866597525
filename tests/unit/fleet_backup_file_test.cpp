// Backups and journals as documents: the array of records round trip, errors name the
// entry (a field that disagrees with raw, an unknown key), and a journal's "reached".
#include "fleet/values/backup_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace e2r::fleet {
namespace {

// Byte i is seed * 7 + i * 13, cut to eight bits: seed 1 starts 7, 20, 33. Since 13 is odd, no
// value repeats within the 48 bytes, so a swapped or shifted byte shows. Neighbouring seeds differ
// by 7 in every byte, which exposes mixed-up records.
ModuleConfig numbered(std::uint8_t seed) {
    ModuleConfig c;
    for (std::size_t i = 0; i < ConfigSize; ++i)
        c.bytes[i] = static_cast<std::uint8_t>(seed * 7 + i * 13);
    return c;
}

TEST(BackupText, RoundTripsEveryByte) {
    const std::vector<ModuleConfig> records = {numbered(1), numbered(2), numbered(3)};
    const BackupRecords back = parseBackup(backupText(records));
    ASSERT_EQ(back.error, "");
    // The sizes must agree before the loop indexes both lists.
    ASSERT_EQ(back.records.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(back.records[i].bytes, records[i].bytes) << i;
    // An empty array is a valid backup of nothing. A failed parse leaves no records either, so
    // only the error text tells the two apart.
    EXPECT_EQ(parseBackup("[]").records.size(), 0U);
    EXPECT_EQ(parseBackup("[]").error, "");
}

TEST(JournalText, KeepsHowEachModuleWasReached) {
    Reach swept;
    swept.by = ReachedBy::Sweep;
    swept.at = {172, 16, 9, 20};
    swept.sweep = {"172.16.9.0/24", "172.17.0.5/32"};
    Reach searched;
    searched.by = ReachedBy::Search;
    searched.at = {192, 168, 7, 50};
    // Records and reaches are paired by position: the first module was swept, the second searched.
    const std::string text = journalText({numbered(1), numbered(2)}, {swept, searched});
    // The search pins key order and indentation as well as the values, so a change in layout fails
    // here.
    EXPECT_NE(text.find("\"reached\": {\n      \"by\": \"sweep\",\n      \"at\": "
                        "\"172.16.9.20\",\n      \"sweep\": [\n        \"172.16.9.0/24\","),
              std::string::npos)
        << text;
    const BackupRecords back = parseBackup(text);
    ASSERT_EQ(back.error, "");
    ASSERT_EQ(back.reaches.size(), 2U);
    EXPECT_EQ(back.records[1].bytes, numbered(2).bytes);
    // Each reach is optional, so both must be present before they are dereferenced below.
    ASSERT_TRUE(back.reaches[0] && back.reaches[1]);
    EXPECT_EQ(back.reaches[0]->by, ReachedBy::Sweep);
    EXPECT_EQ(back.reaches[0]->at, swept.at);
    EXPECT_EQ(back.reaches[0]->sweep, swept.sweep);
    EXPECT_EQ(back.reaches[1]->by, ReachedBy::Search);
    // A search has no ranges, and it reads back as an empty list.
    EXPECT_TRUE(back.reaches[1]->sweep.empty());
    // A backup's entries have no "reached".
    EXPECT_FALSE(parseBackup(backupText({numbered(1)})).reaches.at(0).has_value());
}

struct BadBackup {
    std::string text;
    std::string error;
};

// The rows go from broken JSON to a wrong top-level shape to faults inside an entry, counted from
// 1. A raw of 96 digits makes an entry complete, so parsing gets as far as the fault being tested.
// The reported column depends on the fault: cut-off input points one past its 13 characters, the
// missing colon at the end of the unexpected string, and 1e999 at its first digit.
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
    {"[{\"raw\": \"" + std::string(96, '0') + "\", \"name\": \"Edited\"}]",
     "entry 1: \"name\" is \"Edited\", but \"raw\" holds \"\" (raw is what is restored: edit "
     "it, or drop the field)"},
    {"[{\"raw\": \"" + std::string(96, '0') + "\", \"reached\": {\"by\": \"sweep\"}}]",
     "entry 1: \"reached\" needs \"by\" and \"at\""},
    {"[{\"raw\": \"" + std::string(96, '0') +
         "\", \"reached\": {\"by\": \"ping\", \"at\": \"10.0.0.1\"}}]",
     "entry 1: \"reached\": \"by\" is \"ping\", not \"search\", \"sweep\" or \"address\""},
    {"[{\"raw\": \"" + std::string(96, '0') +
         "\", \"reached\": {\"by\": \"sweep\", \"at\": \"10.0.0.1\", \"sweep\": "
         "[\"10.0.0.0/33\"]}}]",
     "entry 1: \"reached\": \"sweep\" holds \"10.0.0.0/33\", not a CIDR block"},
    {"[{\"raw\": \"" + std::string(96, '0') +
         "\", \"reached\": {\"by\": \"search\", \"at\": \"10.0.0.1\", \"via\": 1}}]",
     "entry 1: \"reached\": unknown key \"via\""},
};

class BadBackupText : public ::testing::TestWithParam<BadBackup> {};

// Reading is all or nothing. In the row that ends in a bare 3 the first entry is good, yet it must
// not be returned, so a caller can't restore part of a damaged backup.
TEST_P(BadBackupText, NamesTheEntryAndKeepsNoRecords) {
    const BackupRecords back = parseBackup(GetParam().text);
    EXPECT_EQ(back.error, GetParam().error);
    EXPECT_TRUE(back.records.empty());
}

// Each bad text becomes its own test, so one changed message doesn't hide the state of the others.
INSTANTIATE_TEST_SUITE_P(Backups, BadBackupText, ::testing::ValuesIn(badBackups));

} // namespace
} // namespace e2r::fleet
