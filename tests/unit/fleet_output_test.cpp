// The output forms: scan rows and results as JSON objects, CSV and aligned tables.
#include "fleet/output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace e2r::fleet {
namespace {

// Compares what scanOutput, resultsOutput and recordsOutput write with complete expected text, and
// single rows from scanRowJson and resultRowJson with parsed JSON. The parsed comparisons ignore
// white space; the text ones also fix spacing, key order and the final newline. sampleRow gives
// the scan tests a row with no from address and no problems, and each test changes its own copy to
// reach the other cases.
ScanRow sampleRow() {
    ScanRow row;
    // Padded to 16 characters, because the loop below reads NameSize of them whatever the text's
    // length.
    const std::string name = "Pump 3          ";
    for (std::size_t i = 0; i < NameSize; ++i)
        row.name[i] = static_cast<std::uint8_t>(name[i]);
    row.ip = {10, 20, 0, 7};
    row.mac = {0, 8, 0xDC, 0xAA, 0xBB, 0xCC};
    row.interfaceName = "eth1";
    row.source = Source::Search;
    return row;
}

TEST(ScanOutput, JsonObjectHasFromOnlyWhenSet) {
    ScanRow row = sampleRow();
    // The name is shown without its padding while name_hex keeps it: six bytes of text, then ten
    // times 20. An empty problems list is still written, unlike an unset from.
    EXPECT_EQ(scanRowJson(row), Json::parse(R"({"name": "Pump 3",
        "name_hex": "50756d70203320202020202020202020", "ip": "10.20.0.7",
        "mac": "00:08:dc:aa:bb:cc", "interface": "eth1", "source": "search", "problems": []})"));
    // The same row now gets a from address, so the key must appear, between source and problems in
    // the full text below.
    row.from = Ipv4{10, 20, 0, 8};
    row.problems = {Finding::AddressMismatch};
    row.source = Source::Sweep;
    const Json j = scanRowJson(row);
    EXPECT_EQ(j["from"], "10.20.0.8");
    EXPECT_EQ(j["source"], "sweep");
    EXPECT_EQ(j["problems"], Json::parse(R"(["address-mismatch"])"));
    // The whole output is one array document, as a script reads it byte for byte.
    EXPECT_EQ(scanOutput({sampleRow(), row}, Format::JsonArray), R"([
  {
    "name": "Pump 3",
    "name_hex": "50756d70203320202020202020202020",
    "ip": "10.20.0.7",
    "mac": "00:08:dc:aa:bb:cc",
    "interface": "eth1",
    "source": "search",
    "problems": []
  },
  {
    "name": "Pump 3",
    "name_hex": "50756d70203320202020202020202020",
    "ip": "10.20.0.7",
    "mac": "00:08:dc:aa:bb:cc",
    "interface": "eth1",
    "source": "sweep",
    "from": "10.20.0.8",
    "problems": [
      "address-mismatch"
    ]
  }
]
)");
    // No rows still make a valid document, on one line and with its newline, so a script can parse
    // the output of an empty scan.
    EXPECT_EQ(scanOutput({}, Format::JsonArray), "[]\n");
}

TEST(ScanOutput, CsvAndTable) {
    ScanRow second = sampleRow();
    second.ip = {10, 20, 0, 9};
    second.from = Ipv4{10, 20, 0, 8};
    // Two problems show the separator of each form: a semicolon in CSV, where a comma would end
    // the cell, and a comma in the table.
    second.problems = {Finding::DuplicateMac, Finding::AddressMismatch};
    const std::vector<ScanRow> rows = {sampleRow(), second};
    // The first row ends in two commas because from and problems are both empty; the cells stay so
    // that each row has the header's eight columns.
    EXPECT_EQ(scanOutput(rows, Format::Csv),
              "name,name_hex,ip,mac,interface,source,from,problems\n"
              "Pump 3,50756d70203320202020202020202020,10.20.0.7,00:08:dc:aa:bb:cc,eth1,search,,\n"
              "Pump 3,50756d70203320202020202020202020,10.20.0.9,00:08:dc:aa:bb:cc,eth1,search,"
              "10.20.0.8,duplicate-mac;address-mismatch\n");
    // A column is as wide as its longest cell plus two spaces: "Pump 3" has six characters, so
    // NAME is followed by four. An empty cell is written as "-", which keeps the columns
    // countable.
    EXPECT_EQ(scanOutput(rows, Format::Table),
              "NAME    IP         MAC                INTERFACE  SOURCE  FROM       PROBLEMS\n"
              "Pump 3  10.20.0.7  00:08:dc:aa:bb:cc  eth1       search  -          -\n"
              "Pump 3  10.20.0.9  00:08:dc:aa:bb:cc  eth1       search  10.20.0.8  "
              "duplicate-mac,address-mismatch\n");
}

TEST(ResultOutput, ReasonOnlyForFailuresAndDiffOnRequest) {
    ModuleConfig before;
    writeField<4>(before.bytes, cfg::ipAddress, Ipv4{10, 20, 0, 7});
    // The copy differs from before in two fields only, so diffOf gives two entries, in the order
    // the outputs below list them.
    ModuleConfig after = before;
    writeField<4>(after.bytes, cfg::ipAddress, Ipv4{10, 20, 0, 70});
    writePort(after.bytes, cfg::remotePort, 4001);

    // Filled by position: MAC, address, result, fields, reason, diff. A new member placed among
    // these would shift the values.
    ResultRow changed{Mac{0, 8, 0xDC, 0, 0, 1},
                      Ipv4{10, 20, 0, 70},
                      WriteResult::Changed,
                      {Field::Ip, Field::RemotePort},
                      "",
                      diffOf(before, after)};
    ResultRow failed{Mac{0, 8, 0xDC, 0, 0, 2}, Ipv4{10, 20, 0, 8},
                     WriteResult::Failed,      {Field::Name},
                     "not acknowledged",       {}};
    ResultRow missing{
        Mac{0, 8, 0xDC, 0, 0, 3}, std::nullopt, WriteResult::NotFound, {}, "not found", {}};

    // The row holds a diff, but it is left out unless asked for, and an empty reason gives no key
    // at all.
    EXPECT_EQ(resultRowJson(changed, false), Json::parse(R"({"mac": "00:08:dc:00:00:01",
        "ip": "10.20.0.70", "result": "changed", "fields": ["ip", "remote_port"]})"));
    EXPECT_EQ(resultRowJson(failed, false), Json::parse(R"({"mac": "00:08:dc:00:00:02",
        "ip": "10.20.0.8", "result": "failed", "fields": ["name"],
        "reason": "not acknowledged"})"));
    // An absent address stays as a null, so a reader finds the ip key in such a row too.
    EXPECT_EQ(resultRowJson(missing, false), Json::parse(R"({"mac": "00:08:dc:00:00:03",
        "ip": null, "result": "not-found", "fields": [], "reason": "not found"})"));
    const ResultRow silent{std::nullopt, Ipv4{10, 20, 0, 9},      WriteResult::Failed,
                           {},           "no reply to the fetch", {}};
    EXPECT_EQ(resultRowJson(silent, false), Json::parse(R"({"mac": null, "ip": "10.20.0.9",
        "result": "failed", "fields": [], "reason": "no reply to the fetch"})"));
    // In CSV the absent MAC is an empty first cell, which is why the row begins with a comma.
    EXPECT_EQ(resultsOutput({silent}, Format::Csv, false),
              "mac,ip,result,fields,reason\n,10.20.0.9,failed,,no reply to the fetch\n");
    // Old and new values are strings even for a port: "0" and "4001", not numbers.
    EXPECT_EQ(resultRowJson(changed, true)["diff"], Json::parse(R"({
        "ip": {"old": "10.20.0.7", "new": "10.20.0.70"},
        "remote_port": {"old": "0", "new": "4001"}})"));

    EXPECT_EQ(resultsOutput({changed, failed}, Format::Csv, false),
              "mac,ip,result,fields,reason\n"
              "00:08:dc:00:00:01,10.20.0.70,changed,ip;remote_port,\n"
              "00:08:dc:00:00:02,10.20.0.8,failed,name,not acknowledged\n");
    EXPECT_EQ(resultsOutput({changed}, Format::Csv, true),
              "mac,ip,result,fields,reason,old,new\n"
              "00:08:dc:00:00:01,10.20.0.70,changed,ip;remote_port,,10.20.0.7;0,10.20.0.70;4001\n");
    // The diff goes in indented lines under its row and does not widen the columns. The second row
    // has no diff and adds no line.
    EXPECT_EQ(resultsOutput({changed, missing}, Format::Table, true),
              "MAC                IP          RESULT     FIELDS          REASON\n"
              "00:08:dc:00:00:01  10.20.0.70  changed    ip,remote_port  -\n"
              "    ip: 10.20.0.7 -> 10.20.0.70\n"
              "    remote_port: 0 -> 4001\n"
              "00:08:dc:00:00:03  -           not-found  -               not found\n");
}

TEST(RecordsOutput, CsvHeaderIsTheJsonKeys) {
    const std::string csv = recordsOutput({ModuleConfig{}}, Format::Csv);
    // Only the header is compared, up to the first newline; its names must match the keys of the
    // JSON below, in the same order.
    EXPECT_EQ(csv.substr(0, csv.find('\n')),
              "mac,name,name_hex,ip,mask,gateway,port,mode,remote_ip,remote_port,baud,"
              "baud_index,dhcp,dhcp_flags,reserved_hex,raw");
    // A record of zero bytes: the name is empty while name_hex still shows all 16 bytes, and baud
    // index 0 reads as 1200.
    EXPECT_EQ(recordsOutput({ModuleConfig{}}, Format::JsonArray), R"([
  {
    "mac": "00:00:00:00:00:00",
    "name": "",
    "name_hex": "00000000000000000000000000000000",
    "ip": "0.0.0.0",
    "mask": "0.0.0.0",
    "gateway": "0.0.0.0",
    "port": 0,
    "mode": 0,
    "remote_ip": "0.0.0.0",
    "remote_port": 0,
    "baud": 1200,
    "baud_index": 0,
    "dhcp": false,
    "dhcp_flags": 0,
    "reserved_hex": "000000",
    "raw": "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
  }
]
)");
}

} // namespace
} // namespace e2r::fleet
