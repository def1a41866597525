// Plans in CSV and JSON: what each entry changes, and errors that name the line or entry.
#include "fleet/values/plan.hpp"

#include "fleet/output/output.hpp"
#include "fleet/values/backup_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace e2r::fleet {
namespace {

// Feeds readPlan CSV and JSON text and checks either its error or the changes it gives for each
// MAC. The changes are judged by their effect: applied puts them onto the zero record made here,
// while the round-trip tests put them onto the record the text was written from, which must then
// keep its bytes. oddRecords supplies those records, and the badPlans table drives one
// parameterized test for the refusals.
ModuleConfig zeroConfig() {
    return ModuleConfig{};
}

// The record after applying an entry's changes to an all-zero record.
ModuleConfig applied(const PlanEntry& entry) {
    ModuleConfig c = zeroConfig();
    // Fields the entry does not name stay zero, so a test can read back the ones it expects.
    for (const Change& change : entry.changes)
        applyChange(c, change);
    return c;
}

TEST(CsvPlan, SpreadsheetExportWithQuotesAndEmptyCells) {
    // Begins with a UTF-8 byte order mark and ends its lines in CR LF. Neither may end up in a
    // cell: the mark would spoil the column name "mac", a CR the port.
    const std::string text = "\xEF\xBB\xBF"
                             "mac,name,ip,port\r\n"
                             "00-08-DC-01-02-32,\"Line, one\",192.168.7.50,\r\n"
                             "0.8.220.1.2.51,,,4001\r\n";
    const Plan plan = readPlan(text);
    // ASSERT, not EXPECT: the lines below index the entries, which a refused plan need not have.
    ASSERT_EQ(plan.error, "");
    ASSERT_EQ(plan.entries.size(), 2U);
    EXPECT_EQ(plan.entries[0].mac, (Mac{0x00, 0x08, 0xDC, 0x01, 0x02, 0x32}));
    EXPECT_EQ(plan.entries[0].where, "line 2");
    ASSERT_EQ(plan.entries[0].changes.size(), 2U); // the empty port cell changes nothing
    const ModuleConfig first = applied(plan.entries[0]);
    // The comma inside the quotes belongs to the name. Its nine bytes are padded with seven
    // spaces.
    EXPECT_EQ(std::string(first.bytes.begin(), first.bytes.begin() + 16), "Line, one       ");
    EXPECT_EQ(readField<4>(first.bytes, cfg::ipAddress), (Ipv4{192, 168, 7, 50}));
    // The MAC was given as decimal numbers joined by dots: 220 is 0xDC and 51 is 0x33.
    EXPECT_EQ(plan.entries[1].mac, (Mac{0x00, 0x08, 0xDC, 0x01, 0x02, 0x33}));
    ASSERT_EQ(plan.entries[1].changes.size(), 1U);
    EXPECT_EQ(readPort(applied(plan.entries[1]).bytes, cfg::boardPort), 4001);
}

TEST(CsvPlan, RowsAfterAQuotedLineBreakKeepTheirLineNumbers) {
    const std::string text = "mac,name\n00:08:dc:01:02:31,\"a,\r\nb\"\n00:08:dc:01:02:zz,x\n";
    EXPECT_EQ(readPlan(text).error, "read as CSV, line 2: invalid value for name: \"a,\r\nb\": a "
                                    "name holds printable ASCII characters only");
    // A single LF in a quoted port cell is part of the value too, so "1" followed by a line break
    // is no number.
    const std::string later = "mac,port\n\"00:08:dc:01:02:31\",\"1\n\"\n00:08:dc:01:02:zz,2\n";
    EXPECT_EQ(readPlan(later).error, "read as CSV, line 2: invalid value for port: \"1\n\": "
                                     "expected a number 0..65535");
    // The same for the MAC column: the message quotes the cell with its CR LF unchanged.
    const std::string third = "mac,port\n\"00:08:\r\ndc\",1\n00:08:dc:01:02:zz,2\n";
    EXPECT_EQ(readPlan(third).error, "read as CSV, line 2: invalid MAC \"00:08:\r\ndc\"");
    // A doubled quote inside a quoted cell stands for one, so the column is m followed by a quote.
    // The message adds its own pair around that.
    const std::string fourth = "\"m\"\"\",x\n";
    EXPECT_EQ(readPlan(fourth).error, "read as CSV, line 1: unknown column \"m\"\" (expected mac "
                                      "and the fields name, mode, dhcp, ip, mask, gateway, "
                                      "remote_ip, port, remote_port, baud, or a column the output "
                                      "shows only)");
}

TEST(CsvPlan, LaterRowsAreCountedFromTheirPhysicalLine) {
    const std::string text = "mac,port\n00:08:dc:01:02:31,\"1\"\n\n00:08:dc:01:02:zz,2\n";
    EXPECT_EQ(readPlan(text).error, "read as CSV, line 4: invalid MAC \"00:08:dc:01:02:zz\"");
}

TEST(JsonPlan, ObjectsWithMacAndFields) {
    // dhcp is given once as the string "off" and once as true; both forms are accepted.
    const std::string text = R"([
        {"mac": "00:08:dc:01:02:32", "ip": "10.20.0.5", "dhcp": "off", "baud": 115200},
        {"mac": "00-08-dc-01-02-33", "port": 502, "dhcp": true, "name": null}
    ])";
    const Plan plan = readPlan(text);
    ASSERT_EQ(plan.error, "");
    ASSERT_EQ(plan.entries.size(), 2U);
    // JSON entries are named by their position, counted from 1, and not by a line.
    EXPECT_EQ(plan.entries[0].where, "entry 1");
    const ModuleConfig first = applied(plan.entries[0]);
    EXPECT_EQ(readField<4>(first.bytes, cfg::ipAddress), (Ipv4{10, 20, 0, 5}));
    // The record stores an index, not the rate: 115200 is index 7.
    EXPECT_EQ(first.bytes[cfg::baudIndex], 7);
    const ModuleConfig second = applied(plan.entries[1]);
    EXPECT_EQ(readPort(second.bytes, cfg::boardPort), 502);
    EXPECT_EQ(second.bytes[cfg::dhcpFlags], 1);
    EXPECT_EQ(plan.entries[1].changes.size(), 2U); // null leaves the name
}

TEST(CsvPlan, HeadersInAnyCaseAliasesSemicolonsAndTheFormulaGuard) {
    // As a spreadsheet in a European locale saves it: ';' between cells, its own header
    // case, the other spelling of a field, a guarded name and a column shown only.
    const std::string text = "MAC;Name;Remote-IP;DHCP;Name_Hex;Raw\r\n"
                             "00:08:dc:01:02:32;'=SUM(A1);10.0.0.9;TRUE;;ignored\r\n"
                             "00:08:dc:01:02:33;\"Line; two\";;false;4142;\r\n";
    const Plan plan = readPlan(text);
    ASSERT_EQ(plan.error, "");
    ASSERT_EQ(plan.entries.size(), 2U);
    const ModuleConfig first = applied(plan.entries[0]);
    // The apostrophe before "=" is the guard and is taken off, which leaves eight bytes and eight
    // spaces.
    EXPECT_EQ(std::string(first.bytes.begin(), first.bytes.begin() + 16), "=SUM(A1)        ");
    // "Remote-IP" is taken as remote_ip: neither case nor the hyphen matters in a header.
    EXPECT_EQ(readField<4>(first.bytes, cfg::remoteAddress), (Ipv4{10, 0, 0, 9}));
    EXPECT_EQ(first.bytes[cfg::dhcpFlags], 1);
    EXPECT_EQ(plan.entries[0].changes.size(), 3U); // name_hex and raw change nothing
    const ModuleConfig second = applied(plan.entries[1]);
    // Quotes protect the separator in use, here the semicolon, so the name stays one cell.
    EXPECT_EQ(std::string(second.bytes.begin(), second.bytes.begin() + 16), "Line; two       ");
}

// Records as the output writes them, some with values no `set` would write.
std::vector<ModuleConfig> oddRecords() {
    std::vector<ModuleConfig> records;
    ModuleConfig a;
    const char name[] = "Pump";
    // Copies four letters without the terminator. The bytes behind them are zero, not the spaces a
    // plan would write, so rewriting this name would change the record.
    std::copy(name, name + 4, a.bytes.begin()); // then zero bytes
    writeField<4>(a.bytes, cfg::ipAddress, Ipv4{10, 20, 1, 7});
    writeField<4>(a.bytes, cfg::mask, Ipv4{255, 255, 252, 0});
    writeField<4>(a.bytes, cfg::gatewayAddress, Ipv4{10, 20, 0, 1});
    writeField<6>(a.bytes, cfg::macAddress, Mac{0x00, 0x08, 0xDC, 0x01, 0x02, 0x32});
    a.bytes[cfg::connectionMode] = 7; // unknown: shown as its number
    a.bytes[cfg::baudIndex] = 9;      // unknown: shown as null, an empty cell
    a.bytes[cfg::dhcpFlags] = 3;      // shown as true
    // A reserved byte that is not zero, to show that a plan leaves it alone.
    a.bytes[cfg::reserved] = 0xAA;
    records.push_back(a);
    // Each record starts as a copy of the one before, so what is not overwritten carries over,
    // such as the addresses and the reserved byte. The MAC's last byte must differ each time, as a
    // plan refuses a MAC given twice.
    ModuleConfig b = a;
    const char formula[] = "=1+2\xE9 @x ";
    // Nine bytes, the last of them a space that the shown name drops, with zero bytes behind them.
    // So both the odd byte and the ending are lost in the text and must still survive the round
    // trip.
    std::copy(formula, formula + sizeof formula - 1, b.bytes.begin()); // a byte shown as "?"
    b.bytes[15] = 0;
    b.bytes[cfg::macAddress + 5] = 0x33;
    b.bytes[cfg::connectionMode] = 2;
    b.bytes[cfg::baudIndex] = 6;
    b.bytes[cfg::dhcpFlags] = 2; // shown as false
    records.push_back(b);
    ModuleConfig c = b;
    const char dash[] = "-Press'";
    // Clears the longer name copied from b; without this its last bytes would stay behind the
    // seven written next.
    std::fill(c.bytes.begin(), c.bytes.begin() + 16, ' ');
    std::copy(dash, dash + 7, c.bytes.begin());
    c.bytes[cfg::macAddress + 5] = 0x34;
    records.push_back(c);
    ModuleConfig d = c;
    // The name itself begins with an apostrophe, so reading must tell the guard from a character
    // that belongs to the name.
    const char quoted[] = "'+x";
    std::fill(d.bytes.begin(), d.bytes.begin() + 16, 0);
    std::copy(quoted, quoted + 3, d.bytes.begin());
    d.bytes[cfg::macAddress + 5] = 0x35;
    records.push_back(d);
    return records;
}

TEST(RoundTrip, WhatGetBackupAndScanWriteIsAPlanThatChangesNothing) {
    const std::vector<ModuleConfig> records = oddRecords();
    std::vector<ScanRow> scanned;
    for (const ModuleConfig& r : records) {
        ScanRow row;
        // The raw name bytes, padding included, so the scan output faces the same odd names as the
        // record output.
        std::copy(r.bytes.begin(), r.bytes.begin() + 16, row.name.begin());
        row.ip = readField<4>(r.bytes, cfg::ipAddress);
        row.mac = readField<6>(r.bytes, cfg::macAddress);
        row.interfaceName = "eth1";
        // from and problems are filled so that the plan meets values in columns it must accept but
        // not apply.
        row.from = Ipv4{10, 20, 1, 8};
        row.problems = {Finding::AddressMismatch, Finding::Dhcp};
        scanned.push_back(row);
    }
    // The first part of each pair only labels a failed check with the output it came from.
    const std::pair<const char*, std::string> outputs[] = {
        {"get --csv", recordsOutput(records, Format::Csv)},
        {"get --json", recordsOutput(records, Format::JsonArray)},
        {"backup", backupText(records)},
        {"scan --csv", scanOutput(scanned, Format::Csv)},
        {"scan --json", scanOutput(scanned, Format::JsonArray)},
    };
    for (const auto& [what, text] : outputs) {
        const Plan plan = readPlan(text);
        ASSERT_EQ(plan.error, "") << what << "\n" << text;
        // One entry for each record, in the order written; the loop below pairs them by index.
        ASSERT_EQ(plan.entries.size(), records.size()) << what;
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(plan.entries[i].mac, readField<6>(records[i].bytes, cfg::macAddress));
            // The changes go onto the record itself, not onto zeros, because the text cannot carry
            // all of its bytes. Flags 3 are shown as true, and putting true onto them must leave
            // 3, not write 1.
            ModuleConfig after = records[i];
            for (const Change& change : plan.entries[i].changes)
                applyChange(after, change);
            EXPECT_EQ(differingFields(records[i], after), std::vector<Field>{}) << what << " " << i;
            // Stricter than the field comparison above: all bytes must match, including padding
            // and the reserved bytes that belong to no field.
            EXPECT_EQ(after.bytes, records[i].bytes) << what << " " << i;
        }
    }
    // The guard keeps a spreadsheet from running the names, and goes back to the names.
    const std::string csv = recordsOutput(records, Format::Csv);
    // The line break and the MAC tie the match to the start of that record's row. The name has the
    // guard in front, "?" for the byte that is not ASCII, and no trailing space.
    EXPECT_NE(csv.find("\n00:08:dc:01:02:33,'=1+2? @x,"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\n00:08:dc:01:02:34,'-Press',"), std::string::npos) << csv;
    // Two apostrophes: the guard and the name's own. Reading takes off one and gives the name
    // back.
    EXPECT_NE(csv.find("\n00:08:dc:01:02:35,''+x,"), std::string::npos) << csv;
}

TEST(RoundTrip, AnEditedCellChangesItsFieldOnly) {
    const std::vector<ModuleConfig> records = oddRecords();
    std::string csv = recordsOutput({records[0]}, Format::Csv);
    // The commas make this match a whole cell, not part of a longer address. If the cell were not
    // found, replace would throw and the test would fail.
    const std::string shown = ",10.20.1.7,";
    csv.replace(csv.find(shown), shown.size(), ",10.20.1.9,");
    const Plan plan = readPlan(csv);
    ASSERT_EQ(plan.error, "");
    ModuleConfig after = records[0];
    for (const Change& change : plan.entries.at(0).changes)
        applyChange(after, change);
    // The record's mode, baud and flags hold unusual values, yet the row's other cells must not
    // count as edits.
    EXPECT_EQ(differingFields(records[0], after), std::vector<Field>{Field::Ip});
    EXPECT_EQ(readField<4>(after.bytes, cfg::ipAddress), (Ipv4{10, 20, 1, 9}));
}

TEST(Plan, AValueRefusedAsNewIsTakenWhereTheRecordHoldsIt) {
    // A record with no gateway and a broadcast remote end, as get --csv shows it.
    const Plan plan = readPlan("mac,gateway,remote_ip\n00:08:dc:01:02:32,0.0.0.0,10.20.3.255\n");
    // readPlan accepts both values, since it does not know the record; whether they may stand is
    // decided later by refusalOnto.
    ASSERT_EQ(plan.error, "");
    // The gateway is left at zero, so this record already holds both values of the plan.
    ModuleConfig holds;
    writeField<4>(holds.bytes, cfg::remoteAddress, Ipv4{10, 20, 3, 255});
    ModuleConfig other = holds;
    // Here both values would be new, so each is refused with its own reason.
    writeField<4>(other.bytes, cfg::gatewayAddress, Ipv4{10, 20, 0, 1});
    writeField<4>(other.bytes, cfg::remoteAddress, Ipv4{10, 20, 0, 10});
    // The changes keep the order of the columns: gateway first, then remote_ip.
    const auto& changes = plan.entries.at(0).changes;
    ASSERT_EQ(changes.size(), 2U);
    EXPECT_EQ(refusalOnto(holds, changes[0]), "");
    EXPECT_EQ(refusalOnto(holds, changes[1]), "");
    EXPECT_EQ(refusalOnto(other, changes[0]),
              "invalid value for gateway: \"0.0.0.0\": the gateway cannot be 0.0.0.0");
    EXPECT_EQ(refusalOnto(other, changes[1]), "invalid value for remote_ip: \"10.20.3.255\": a "
                                              "byte 255 makes a broadcast address");
    // set takes typed values as new ones: refused before anything is sent.
    std::string error;
    EXPECT_FALSE(parseChange(Field::Gateway, "0.0.0.0", error).has_value());
}

TEST(JsonPlan, NumbersAndStringsWhereTheMeaningIsPlain) {
    // Ports and rates may be numbers or strings, and a numeric name is taken as its digits. Keys
    // follow the same rule for case and hyphens as CSV headers. problems, from and dhcp_flags are
    // shown only and are passed over.
    const std::string text = R"([{"MAC": "00:08:dc:01:02:32", "port": "4001", "remote-port": 502,
        "baud": "9600", "mode": 2, "name": 1234, "dhcp": "false", "problems": ["dhcp"],
        "from": null, "dhcp_flags": 0}])";
    const Plan plan = readPlan(text);
    ASSERT_EQ(plan.error, "");
    const ModuleConfig c = applied(plan.entries.at(0));
    EXPECT_EQ(readPort(c.bytes, cfg::boardPort), 4001);
    EXPECT_EQ(readPort(c.bytes, cfg::remotePort), 502);
    // The string "9600" gives index 3, as the number would.
    EXPECT_EQ(c.bytes[cfg::baudIndex], 3);
    EXPECT_EQ(c.bytes[cfg::connectionMode], 2);
    EXPECT_EQ(std::string(c.bytes.begin(), c.bytes.begin() + 4), "1234");
}

// One refused text and the message expected for it. The prefix is left out because the test works
// it out from the text.
struct BadPlan {
    std::string text;
    std::string error; // after "read as CSV, " or "read as JSON, "
};

const BadPlan badPlans[] = {
    {"", "line 1: no header row (expected mac and field names)"},
    {"name,ip\nx,1.2.3.4\n", "line 1: no column \"mac\""},
    {"mac,colour\n", "line 1: unknown column \"colour\" (expected mac and the fields name, "
                     "mode, dhcp, ip, mask, gateway, remote_ip, port, remote_port, baud, or a "
                     "column the output shows only)"},
    {"MAC,Remote-IP,remote_ip\n", "line 1: column \"remote_ip\" appears twice"},
    {"mac,raw,RAW\n", "line 1: column \"RAW\" appears twice"},
    {"mac;ip\n00:08:dc:01:02:32;1.2.3.4;5\n", "line 2: 3 cells, the header has 2"},
    {"mac,ip\n00:08:dc:32:00:3,1.2.3.4\n", "line 2: invalid MAC \"00:08:dc:32:00:3\""},
    {"mac,name\n00:08:dc:01:02:32," + std::string(100'000, 'n') + "\n",
     "line 2: invalid value for name: \"" + std::string(80, 'n') +
         "\xE2\x80\xA6\": 100000 bytes, a name holds at most 16"},
    {"mac,ip,ip\n", "line 1: column \"ip\" appears twice"},
    {"mac,ip\n00:08:dc:01:02:32,1.2.3.4,extra\n", "line 2: 3 cells, the header has 2"},
    {"mac,ip\n00:08:dc:01:02:32\n", "line 2: 1 cells, the header has 2"},
    {"mac,ip\n,1.2.3.4\n", "line 2: invalid MAC \"\""},
    {"mac,ip\n01:02:32,1.2.3.4\n", "line 2: invalid MAC \"01:02:32\""},
    {"mac,name\n00:08:dc:01:02:32,0123456789abcdefg\n",
     "line 2: invalid value for name: \"0123456789abcdefg\": 17 bytes, a name holds at most 16"},
    {"mac,port\n00:08:dc:01:02:32,1\n00:08:DC:01:02:32,2\n",
     "line 3: MAC 00:08:dc:01:02:32 is already planned at line 2"},
    {"mac,ip\n00:08:dc:01:02:32,\"1.2.3.4\n", "line 2: a quoted cell is not closed"},
    {"[", "line 1, column 2: not valid JSON (syntax error while parsing value - unexpected end "
          "of input; expected '[', '{', or a literal)"},
    {"[\n {\"mac\": \"00:08:dc:01:02:32\",}\n]",
     "line 2, column 30: not valid JSON (syntax error while parsing object key - unexpected "
     "'}'; expected string literal)"},
    {"{\"mac\": \"00:08:dc:01:02:32\"}", "a plan in JSON is an array of objects"},
    {"[5]", "entry 1: not an object"},
    {R"([{"mac": "00:08:dc:01:02:32"}, {"ip": "1.2.3.4"}])", "entry 2: no \"mac\" string"},
    {R"([{"mac": "nope"}])", "entry 1: invalid MAC \"nope\""},
    {R"([{"mac": "00:08:dc:01:02:32", "colour": "red"}])", "entry 1: unknown field \"colour\""},
    {R"([{"mac": "00:08:dc:01:02:32", "ip": 5}])",
     "entry 1: invalid value for ip: 5 is not an address"},
    {R"([{"mac": "00:08:dc:01:02:32", "port": -1}])",
     "entry 1: invalid value for port: -1 is not a port"},
    {R"([{"mac": "00:08:dc:01:02:32", "remote_port": 1.5}])",
     "entry 1: invalid value for remote_port: 1.5 is not a port"},
    {R"([{"mac": "00:08:dc:01:02:32", "baud": true}])",
     "entry 1: invalid value for baud: true is not a rate"},
    {R"([{"mac": "00:08:dc:01:02:32", "dhcp": 1}])",
     "entry 1: invalid value for dhcp: 1 is not true or false"},
    {R"([{"mac": "00:08:dc:01:02:32", "name": ["A"]}])",
     "entry 1: invalid value for name: [\"A\"] is not a name"},
    {R"([{"mac": "00:08:dc:01:02:32", "Remote-IP": "10.0.0.1", "remote_ip": "10.0.0.2"}])",
     "entry 1: \"remote_ip\" appears twice"},
    {R"([{"mac": "00:08:dc:01:02:32", "port": 70000}])",
     "entry 1: invalid value for port: \"70000\": expected a number 0..65535"},
    {R"([{"mac": "00:08:dc:01:02:32", "gateway": "0.0.0"}])",
     "entry 1: invalid value for gateway: \"0.0.0\": expected four numbers 0..255 joined by "
     "dots"},
    {R"([{"mac": "00:08:dc:01:02:32"}, {"mac": "00-08-DC-01-02-32"}])",
     "entry 2: MAC 00:08:dc:01:02:32 is already planned at entry 1"},
    // A key given twice would leave one of its two values unsaid, as a column given twice.
    {R"([{"mac": "00:08:dc:01:02:32", "name": "A"}, {"mac": "00:08:dc:01:02:33", "name": )"
     R"("A", "mac": "00:08:dc:01:02:34", "name": "B"}])",
     "entry 2: \"mac\" appears twice"},
    {R"([{"mac": "00:08:dc:01:02:32"}, {"mac": "00:08:dc:01:02:33", "ip": "10.0.0.1", )"
     R"("baud": 9600, "ip": "10.0.0.2"}])",
     "entry 2: \"ip\" appears twice"},
};

// Empty, as the tests need no set-up; it gives TEST_P the type of its parameter.
class BadPlanText : public ::testing::TestWithParam<BadPlan> {};

TEST_P(BadPlanText, IsRefusedNamingWhere) {
    const Plan plan = readPlan(GetParam().text);
    // The format judged by the content, and said.
    const std::size_t first = GetParam().text.find_first_not_of(" \n");
    // The npos check must come first, since an empty text has no character to index. Such a text
    // counts as CSV and is refused for its missing header. An object also counts as JSON, so the
    // error can say that an array is needed.
    const bool json = first != std::string::npos &&
                      (GetParam().text[first] == '[' || GetParam().text[first] == '{');
    // The parentheses let the prefix be chosen before the message is joined to it: "[5]" gives
    // "read as JSON, entry 1: not an object".
    EXPECT_EQ(plan.error, (json ? "read as JSON, " : "read as CSV, ") + GetParam().error);
}

// Makes a separate test of each table entry, so one wrong message does not hide the others; a new
// case needs only a new entry.
INSTANTIATE_TEST_SUITE_P(Plans, BadPlanText, ::testing::ValuesIn(badPlans));

} // namespace
} // namespace e2r::fleet
