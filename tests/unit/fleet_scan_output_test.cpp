// What scan writes in each form, byte for byte: quotes, commas, control and non-ASCII
// bytes, a formula's first character, a missing interface and a reply from elsewhere.
#include "fleet_output_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>

namespace e2r::fleet {
namespace {

using namespace output_fixtures;

struct FormCase {
    Format format;
    std::string expected;
};

// The same three rows in each form. In the first name the bytes 07 and c3 each print as one '?'
// and the padding spaces are cut, while name_hex keeps all 16 bytes. CSV doubles the quotes, puts
// an apostrophe before "=cmd" and joins problems with ';', since ',' separates its fields. A
// missing interface is "-" in the table, nothing in CSV and an empty string in JSON. The
// interface's bytes 01 and ff stay raw in table and CSV, but JSON escapes the first and replaces
// the second with U+FFFD.
const FormCase scanCases[] = {
    {Format::Table,
     "NAME           IP             MAC                INTERFACE  SOURCE  FROM       PROBLEMS\n"
     "Pump \"3\", e??  10.20.0.7      00:08:dc:aa:bb:cc  eth1       search  -          -\n"
     "=cmd           10.20.0.9      00:08:dc:aa:bb:cd  -          sweep   10.20.0.8  "
     "duplicate-mac,address-mismatch\n"
     "               192.168.1.254  02:00:00:00:00:ff  br\x01\xff       search  -          dhcp\n"},
    {Format::Csv,
     "name,name_hex,ip,mac,interface,source,from,problems\n"
     "\"Pump \"\"3\"\", "
     "e??\",50756d70202233222c206507c3202020,10.20.0.7,00:08:dc:aa:bb:cc,eth1,search,,\n"
     "'=cmd,3d636d64202020202020202020202020,10.20.0.9,00:08:dc:aa:bb:cd,,sweep,10.20.0.8,"
     "duplicate-mac;address-mismatch\n"
     ",20202020202020202020202020202020,192.168.1.254,02:00:00:00:00:ff,br\x01\xff,search,,dhcp\n"},
    {Format::JsonArray, "[\n"
                        "  {\n"
                        "    \"name\": \"Pump \\\"3\\\", e??\",\n"
                        "    \"name_hex\": \"50756d70202233222c206507c3202020\",\n"
                        "    \"ip\": \"10.20.0.7\",\n"
                        "    \"mac\": \"00:08:dc:aa:bb:cc\",\n"
                        "    \"interface\": \"eth1\",\n"
                        "    \"source\": \"search\",\n"
                        "    \"problems\": []\n"
                        "  },\n"
                        "  {\n"
                        "    \"name\": \"=cmd\",\n"
                        "    \"name_hex\": \"3d636d64202020202020202020202020\",\n"
                        "    \"ip\": \"10.20.0.9\",\n"
                        "    \"mac\": \"00:08:dc:aa:bb:cd\",\n"
                        "    \"interface\": \"\",\n"
                        "    \"source\": \"sweep\",\n"
                        "    \"from\": \"10.20.0.8\",\n"
                        "    \"problems\": [\n"
                        "      \"duplicate-mac\",\n"
                        "      \"address-mismatch\"\n"
                        "    ]\n"
                        "  },\n"
                        "  {\n"
                        "    \"name\": \"\",\n"
                        "    \"name_hex\": \"20202020202020202020202020202020\",\n"
                        "    \"ip\": \"192.168.1.254\",\n"
                        "    \"mac\": \"02:00:00:00:00:ff\",\n"
                        "    \"interface\": \"br\\u0001\xef\xbf\xbd\",\n"
                        "    \"source\": \"search\",\n"
                        "    \"problems\": [\n"
                        "      \"dhcp\"\n"
                        "    ]\n"
                        "  }\n"
                        "]\n"},
};

TEST(ScanOutput, EveryFormWritesEveryRow) {
    for (const FormCase& c : scanCases) {
        // The cast gives the trace something printable, so a failure shows the form's number.
        SCOPED_TRACE(static_cast<int>(c.format));
        EXPECT_EQ(scanOutput(scanRows(), c.format), c.expected);
    }
}

// Without rows each table column is as wide as its heading, with two spaces between, and the JSON
// array closes on its first line instead of spreading over two.
TEST(ScanOutput, NoRowsLeaveTheHeadings) {
    EXPECT_EQ(scanOutput({}, Format::Table), "NAME  IP  MAC  INTERFACE  SOURCE  FROM  PROBLEMS\n");
    EXPECT_EQ(scanOutput({}, Format::Csv), "name,name_hex,ip,mac,interface,source,from,problems\n");
    EXPECT_EQ(scanOutput({}, Format::JsonArray), "[]\n");
}

// The server's API and its events send each row as one object.
TEST(ScanOutput, OneRowAsTheApiSendsIt) {
    const std::vector<ScanRow> rows = scanRows();
    // The comparison is on text, so key order counts and the object has to be on one line with no
    // newline at its end. "from" is left out of row 0, whose reply came from its own address, and
    // stands between "source" and "problems" in row 1.
    EXPECT_EQ(
        dumpJson(scanRowJson(rows[0])),
        "{\"name\":\"Pump \\\"3\\\", "
        "e??\",\"name_hex\":\"50756d70202233222c206507c3202020\",\"ip\":\"10.20.0.7\",\"mac\":\"00:"
        "08:dc:aa:bb:cc\",\"interface\":\"eth1\",\"source\":\"search\",\"problems\":[]}");
    EXPECT_EQ(dumpJson(scanRowJson(rows[1])),
              "{\"name\":\"=cmd\",\"name_hex\":\"3d636d64202020202020202020202020\",\"ip\":\"10.20."
              "0.9\",\"mac\":\"00:08:dc:aa:bb:cd\",\"interface\":\"\",\"source\":\"sweep\","
              "\"from\":\"10.20.0.8\",\"problems\":[\"duplicate-mac\",\"address-mismatch\"]}");
}

} // namespace
} // namespace e2r::fleet
