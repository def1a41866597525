// One record in JSON and CSV, every field of the 48 bytes, and reading `raw` back.
#include "fleet/output/output.hpp"
#include "fleet/values/backup_file.hpp"
#include "fleet/values/plan.hpp"
#include "fleet/values/record_json.hpp"
#include "fleet/values/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace e2r::fleet {
namespace {

// The record of the example: Press-Line-1 at 192.168.7.50.
ModuleConfig pressLine() {
    ModuleConfig c;
    // Twelve letters and four blanks fill the 16 name bytes exactly. The loop reads NameSize
    // characters, so the literal must not be shorter than that.
    const std::string name = "Press-Line-1    ";
    for (std::size_t i = 0; i < NameSize; ++i)
        c.bytes[i] = static_cast<std::uint8_t>(name[i]);
    writeField<4>(c.bytes, cfg::ipAddress, Ipv4{192, 168, 7, 50});
    writeField<4>(c.bytes, cfg::mask, Ipv4{255, 255, 255, 0});
    writeField<4>(c.bytes, cfg::gatewayAddress, Ipv4{192, 168, 7, 1});
    // Ports go into the record low byte first: 1021 is 0x03FD and shows as fd03 in pressLineRaw,
    // and 4001 is 0x0FA1 and shows as a10f. Addresses keep their written order.
    writePort(c.bytes, cfg::boardPort, 1021);
    writeField<6>(c.bytes, cfg::macAddress, Mac{0x00, 0x08, 0xDC, 0x01, 0x02, 0x32});
    writeField<4>(c.bytes, cfg::remoteAddress, Ipv4{192, 168, 7, 10});
    writePort(c.bytes, cfg::remotePort, 4001);
    c.bytes[cfg::connectionMode] = 1;
    c.bytes[cfg::baudIndex] = 3;
    c.bytes[cfg::dhcpFlags] = 0;
    // Three different non-zero bytes, so a reserved field that was dropped, zeroed or reordered
    // would not match 112233.
    writeField<3>(c.bytes, cfg::reserved, std::array<std::uint8_t, 3>{0x11, 0x22, 0x33});
    return c;
}

// The 48 bytes of pressLine() as 96 hex digits, in record order: name; address, mask, gateway and
// port; MAC, remote address and remote port; mode, baud index, DHCP flags and the reserved bytes.
// A change to pressLine() needs the same change here and in the bad entries below.
const char* const pressLineRaw = "50726573732d4c696e652d3120202020"
                                 "c0a80732ffffff00c0a80701fd03"
                                 "0008dc010232c0a8070aa10f"
                                 "010300112233";

TEST(RecordJson, WritesEveryFieldAsTheExampleShows) {
    // The raw string literal stops inside the value of "raw"; pressLineRaw and the closing quote
    // and brace complete the object.
    const Json expected = Json::parse(std::string(R"({"mac": "00:08:dc:01:02:32",
        "name": "Press-Line-1", "name_hex": "50726573732d4c696e652d3120202020",
        "ip": "192.168.7.50", "mask": "255.255.255.0", "gateway": "192.168.7.1",
        "port": 1021, "mode": "udp", "remote_ip": "192.168.7.10", "remote_port": 4001,
        "baud": 9600, "baud_index": 3, "dhcp": false, "dhcp_flags": 0,
        "reserved_hex": "112233", "raw": ")") +
                                      pressLineRaw + "\"}");
    EXPECT_EQ(recordJson(pressLine()), expected);
    // The keys stand in the order of the example, which is also the CSV header.
    std::string keys;
    for (const auto& item : expected.items())
        keys += (keys.empty() ? "" : ",") + item.key();
    const std::string csv = recordsOutput({pressLine()}, Format::Csv);
    // Only the header line is compared, and it must end in a bare line feed: a carriage return
    // before it would stay in the substring and fail the match.
    EXPECT_EQ(csv.substr(0, csv.find('\n')), keys);
}

TEST(RecordJson, UnknownCodesAndOddNamesStayVisible) {
    ModuleConfig c = pressLine();
    const std::uint8_t name[NameSize] = {'A', 0x00, 0x7F, 0xC3, ' ', 'B', 0,   ' ',
                                         0,   ' ',  0,    0,    0,   ' ', ' ', 0};
    for (std::size_t i = 0; i < NameSize; ++i)
        c.bytes[i] = name[i];
    // Codes without a known meaning: the mode comes out as its bare number instead of a word, and
    // the baud rate as null with the index kept beside it.
    c.bytes[cfg::connectionMode] = 7;
    c.bytes[cfg::baudIndex] = 8;
    // Two bits set: "dhcp" reduces the byte to true, while "dhcp_flags" keeps the full value 3.
    c.bytes[cfg::dhcpFlags] = 0x03;
    const Json j = recordJson(c);
    EXPECT_EQ(j["name"], "A??? B");
    EXPECT_EQ(j["name_hex"], "41007fc3204200200020000000202000");
    EXPECT_EQ(j["mode"], 7);
    EXPECT_TRUE(j["baud"].is_null());
    EXPECT_EQ(j["baud_index"], 8);
    EXPECT_EQ(j["dhcp"], true);
    EXPECT_EQ(j["dhcp_flags"], 3);
}

TEST(RecordJson, NameOfOnlyBlanksAndZerosIsEmpty) {
    ModuleConfig c = pressLine();
    // Zeros at even places, blanks at odd ones. Trimming just one of the two kinds would stop at
    // the other and leave a name that is not empty.
    for (std::size_t i = 0; i < NameSize; ++i)
        c.bytes[i] = (i % 2 == 0) ? 0 : ' ';
    EXPECT_EQ(recordJson(c)["name"], "");
}

struct TerminalCase {
    std::string text;
    std::string shown;
};

// A line feed passes, but carriage return, tab, zero, escape, bell and 0x7F are written out as \x
// and two hex digits. The fourth text gives its length, 11, because a plain literal would end at
// its zero byte and hold only "cut".
const TerminalCase terminalCases[] = {
    {"plain words, a path C:\\plans\\a.csv", "plain words, a path C:\\plans\\a.csv"},
    {"two\nlines", "two\nlines"},
    {"\x1b[31mred\x1b]0;title\x07", "\\x1b[31mred\\x1b]0;title\\x07"},
    {std::string("cut\0here\r\t\x7f", 11), "cut\\x00here\\x0d\\x09\\x7f"},
    {"caf\xc3\xa9", "caf\xc3\xa9"}, // UTF-8 letters pass as they are
};

class TerminalTextCase : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(TerminalTextCase, ControlBytesAreShownNotObeyed) {
    EXPECT_EQ(terminalText(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Messages, TerminalTextCase, ::testing::ValuesIn(terminalCases));

TEST(RecordFromJson, TakesRawWithTheFieldsThatAgreeWithIt) {
    Json entry = recordJson(pressLine());
    entry["port"] = std::to_string(entry["port"].get<int>()); // a number written as text
    std::string error;
    const auto back = recordFromJson(entry, error);
    // ASSERT, not EXPECT: the next line dereferences the result, which must not happen when it is
    // empty.
    ASSERT_TRUE(back.has_value()) << error;
    EXPECT_EQ(back->bytes, pressLine().bytes);
    // Without any key but raw.
    const auto bare = recordFromJson(Json{{"raw", pressLineRaw}}, error);
    ASSERT_TRUE(bare.has_value()) << error;
    EXPECT_EQ(bare->bytes, pressLine().bytes);
    // Upper-case hex is taken too.
    std::string upper = pressLineRaw;
    // The cast to unsigned char comes first because std::toupper is undefined for negative values
    // other than EOF.
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(recordFromJson(Json{{"raw", upper}}, error).has_value()) << error;
}

struct BadEntry {
    const char* json;
    const char* says;
};

// The three long raws miss the rule in different ways: 95 digits, 97 digits, and 96 characters of
// which the first is no hex digit. The last entry has a valid raw, but its MAC ends in 33 where
// raw holds 32.
const BadEntry badEntries[] = {
    {R"([1])", "not an object"},
    {R"({"mac": "00:08:dc:01:02:32"})", "no \"raw\""},
    {R"({"raw": 5})", "no \"raw\""},
    {R"({"raw": "0011"})", "96 hex digits"},
    {R"({"raw": "50726573732d4c696e652d3120202020c0a80732ffffff00c0a80701fd030008dc010232c0a8070aa10f01030011223"})",
     "96 hex digits"},
    {R"({"raw": "50726573732d4c696e652d3120202020c0a80732ffffff00c0a80701fd030008dc010232c0a8070aa10f0103001122334"})",
     "96 hex digits"},
    {R"({"raw": "x0726573732d4c696e652d3120202020c0a80732ffffff00c0a80701fd030008dc010232c0a8070aa10f010300112233"})",
     "96 hex digits"},
    {R"({"mac": "00:08:dc:01:02:33", "raw": "50726573732d4c696e652d3120202020c0a80732ffffff00c0a80701fd030008dc010232c0a8070aa10f010300112233"})",
     "does not match"},
};

// A field edited by hand beside raw: raw is what is restored, so the edit is refused, named.
struct EditedEntry {
    const char* key;
    Json value;
    const char* says;
};
// Port 4002 is refused as a number and as text, so the text form that is accepted for a matching
// port is still compared. A null baud is what an unknown index gives, but index 3 is 9600, so here
// it disagrees.
const EditedEntry editedEntries[] = {
    {"name", "something else",
     "\"name\" is \"something else\", but \"raw\" holds \"Press-Line-1\""},
    {"ip", "1.1.1.1", "\"ip\" is \"1.1.1.1\", but \"raw\" holds"},
    {"port", 4002, "\"port\" is 4002"},
    {"port", "4002", "\"port\" is \"4002\""},
    {"dhcp", "yes", "\"dhcp\" is \"yes\""},
    {"baud", nullptr, "\"baud\" is null"},
    {"colour", "red", "unknown key \"colour\""},
};

class EditedRecordEntry : public ::testing::TestWithParam<EditedEntry> {};

TEST_P(EditedRecordEntry, IsRefusedNamingTheField) {
    Json entry = recordJson(pressLine());
    // Replaces the value of a key the record has, or adds the key when it has none, as with
    // "colour".
    entry[GetParam().key] = GetParam().value;
    std::string error;
    EXPECT_FALSE(recordFromJson(entry, error).has_value());
    EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Records, EditedRecordEntry, ::testing::ValuesIn(editedEntries));

class BadRecordEntry : public ::testing::TestWithParam<BadEntry> {};

TEST_P(BadRecordEntry, IsRefusedWithItsReason) {
    const Json parsed = Json::parse(GetParam().json);
    // An array in the table is only a wrapper: [1] hands the bare number 1 to recordFromJson,
    // which is how an entry that is no object gets there.
    const Json& entry = parsed.is_array() ? parsed[0] : parsed;
    std::string error;
    EXPECT_FALSE(recordFromJson(entry, error).has_value());
    EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Records, BadRecordEntry, ::testing::ValuesIn(badEntries));

// Arrays nested `depth` deep around `inner`, inside `before` ... `after`.
std::string nested(std::size_t depth, const std::string& before = "", const std::string& after = "",
                   const std::string& inner = "") {
    // The depth counts only these brackets; an object or array opened in `before` adds its own
    // levels.
    return before + std::string(depth, '[') + inner + std::string(depth, ']') + after;
}

TEST(JsonDepth, EveryReaderRefusesDeepNestingWithItsPlaceAndNeverCrashes) {
    // 100,000 deep: the parser's own stack is no issue, the copy and dump after it would be.
    const std::string deep = nested(100000, R"({"backup": )", "}");
    std::string error;
    EXPECT_FALSE(parseJsonText(deep, error));
    // The column is that of the first bracket too many: {"backup": takes 11 characters with its
    // blank and opens level 1, so the 64th bracket, at 11 + 64 = 75, opens level 65.
    EXPECT_EQ(error, "line 1, column 75: not valid JSON (arrays and objects nest deeper than 64 "
                     "levels)");
    const BackupRecords backup = parseBackup(nested(100000));
    EXPECT_TRUE(backup.records.empty());
    EXPECT_NE(backup.error.find("deeper than 64 levels"), std::string::npos) << backup.error;
    const Plan plan = readPlan(nested(100000, R"([{"mac": "00:08:dc:01:02:32", "name": )", "}]"));
    EXPECT_TRUE(plan.entries.empty());
    EXPECT_NE(plan.error.find("deeper than 64 levels"), std::string::npos) << plan.error;
    // Brackets in strings are text, and objects count as arrays do.
    error.clear();
    // One object and 63 arrays make exactly 64 levels, so counting even one of the 100 brackets in
    // the string would refuse this text.
    EXPECT_TRUE(
        parseJsonText(nested(63, R"({"a": ")" + std::string(100, '[') + R"(", "b": )", "}"), error))
        << error;
    std::string objects;
    for (int i = 0; i < 65; ++i)
        objects += R"({"k": )";
    objects += "1" + std::string(65, '}');
    EXPECT_FALSE(parseJsonText(objects, error));
    // Each opening {"k": takes 6 characters with its blank, so the 65th brace stands at 64 * 6 + 1
    // = 385.
    EXPECT_EQ(error.substr(0, 20), "line 1, column 385: ");
    // The bound itself is taken; one more level is not.
    EXPECT_TRUE(parseJsonText(nested(JsonDepthLimit), error)) << error;
    EXPECT_FALSE(parseJsonText(nested(JsonDepthLimit + 1), error));
    // A caller's own callback still sees every event.
    int keys = 0;
    // Returning true tells the parser to keep the value; false would discard it.
    const auto counting = [&](int, Json::parse_event_t event, Json&) {
        keys += event == Json::parse_event_t::key;
        return true;
    };
    EXPECT_TRUE(parseJsonText(R"({"a": 1, "b": [{"c": 2}]})", error, counting));
    // The keys a, b and the nested c: the depth check must pass on events from inner levels too.
    EXPECT_EQ(keys, 3);
}

} // namespace
} // namespace e2r::fleet
