// What get writes of whole records in each form, byte for byte: the example's record,
// codes no firmware writes, a name a spreadsheet would run, a server on DHCP.
#include "fleet_output_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>

namespace e2r::fleet {
namespace {

using namespace output_fixtures;

// Compares the complete text that recordsOutput makes of the shared records() with a literal for
// the table, CSV and JSON forms, and then does the same for an empty list. The match is exact, so
// column padding, quoting, key order and the final line end are all part of what is held fixed.
// The three literals describe the same three records, so a change to a record or to a field has to
// be carried through each of them.
struct FormCase {
    Format format;
    std::string expected;
};

const FormCase recordCases[] = {
    {Format::Table, "MAC                NAME          IP            MASK           GATEWAY      "
                    "PORT  MODE        REMOTE-IP     REMOTE-PORT  BAUD     DHCP\n"
                    "00:08:dc:01:02:32  Press-Line-1  192.168.7.50  255.255.255.0  192.168.7.1  "
                    "1021  udp         192.168.7.10  4001         9600     off\n"
                    "00:08:dc:01:02:32  -1,\"x\"??      192.168.7.50  255.255.255.0  192.168.7.1  "
                    "1021  7           192.168.7.10  4001         index 9  flags 3\n"
                    "00:08:dc:01:02:33  -             192.168.7.50  255.255.255.0  192.168.7.1  "
                    "1021  tcp-server  192.168.7.10  4001         115200   on\n"},
    {Format::Csv, "mac,name,name_hex,ip,mask,gateway,port,mode,remote_ip,remote_port,baud,baud_"
                  "index,dhcp,dhcp_flags,reserved_hex,raw\n"
                  "00:08:dc:01:02:32,Press-Line-1,50726573732d4c696e652d3120202020,192.168.7.50,"
                  "255.255.255.0,192.168.7.1,1021,udp,192.168.7.10,4001,9600,3,false,0,112233,"
                  "50726573732d4c696e652d3120202020c0a80732ffffff00c0a80701fd030008dc010232c0a8070a"
                  "a10f010300112233\n"
                  "00:08:dc:01:02:32,\"'-1,\"\"x\"\"??\",2d312c2278227fe92020202020202020,192.168."
                  "7.50,255.255.255.0,192.168.7.1,1021,7,192.168.7.10,4001,,9,true,3,112233,"
                  "2d312c2278227fe92020202020202020c0a80732ffffff00c0a80701fd030008dc010232c0a8070a"
                  "a10f070903112233\n"
                  "00:08:dc:01:02:33,,00000000000000000000000000000000,192.168.7.50,255.255.255.0,"
                  "192.168.7.1,1021,tcp-server,192.168.7.10,4001,115200,7,true,1,112233,"
                  "00000000000000000000000000000000c0a80732ffffff00c0a80701fd030008dc010233c0a8070a"
                  "a10f020701112233\n"},
    {Format::JsonArray, "[\n"
                        "  {\n"
                        "    \"mac\": \"00:08:dc:01:02:32\",\n"
                        "    \"name\": \"Press-Line-1\",\n"
                        "    \"name_hex\": \"50726573732d4c696e652d3120202020\",\n"
                        "    \"ip\": \"192.168.7.50\",\n"
                        "    \"mask\": \"255.255.255.0\",\n"
                        "    \"gateway\": \"192.168.7.1\",\n"
                        "    \"port\": 1021,\n"
                        "    \"mode\": \"udp\",\n"
                        "    \"remote_ip\": \"192.168.7.10\",\n"
                        "    \"remote_port\": 4001,\n"
                        "    \"baud\": 9600,\n"
                        "    \"baud_index\": 3,\n"
                        "    \"dhcp\": false,\n"
                        "    \"dhcp_flags\": 0,\n"
                        "    \"reserved_hex\": \"112233\",\n"
                        "    \"raw\": "
                        "\"50726573732d4c696e652d3120202020c0a80732ffffff00c0a80701fd030008dc010232"
                        "c0a8070aa10f010300112233\"\n"
                        "  },\n"
                        "  {\n"
                        "    \"mac\": \"00:08:dc:01:02:32\",\n"
                        "    \"name\": \"-1,\\\"x\\\"??\",\n"
                        "    \"name_hex\": \"2d312c2278227fe92020202020202020\",\n"
                        "    \"ip\": \"192.168.7.50\",\n"
                        "    \"mask\": \"255.255.255.0\",\n"
                        "    \"gateway\": \"192.168.7.1\",\n"
                        "    \"port\": 1021,\n"
                        "    \"mode\": 7,\n"
                        "    \"remote_ip\": \"192.168.7.10\",\n"
                        "    \"remote_port\": 4001,\n"
                        "    \"baud\": null,\n"
                        "    \"baud_index\": 9,\n"
                        "    \"dhcp\": true,\n"
                        "    \"dhcp_flags\": 3,\n"
                        "    \"reserved_hex\": \"112233\",\n"
                        "    \"raw\": "
                        "\"2d312c2278227fe92020202020202020c0a80732ffffff00c0a80701fd030008dc010232"
                        "c0a8070aa10f070903112233\"\n"
                        "  },\n"
                        "  {\n"
                        "    \"mac\": \"00:08:dc:01:02:33\",\n"
                        "    \"name\": \"\",\n"
                        "    \"name_hex\": \"00000000000000000000000000000000\",\n"
                        "    \"ip\": \"192.168.7.50\",\n"
                        "    \"mask\": \"255.255.255.0\",\n"
                        "    \"gateway\": \"192.168.7.1\",\n"
                        "    \"port\": 1021,\n"
                        "    \"mode\": \"tcp-server\",\n"
                        "    \"remote_ip\": \"192.168.7.10\",\n"
                        "    \"remote_port\": 4001,\n"
                        "    \"baud\": 115200,\n"
                        "    \"baud_index\": 7,\n"
                        "    \"dhcp\": true,\n"
                        "    \"dhcp_flags\": 1,\n"
                        "    \"reserved_hex\": \"112233\",\n"
                        "    \"raw\": "
                        "\"00000000000000000000000000000000c0a80732ffffff00c0a80701fd030008dc010233"
                        "c0a8070aa10f020701112233\"\n"
                        "  }\n"
                        "]\n"},
};

// Codes without a meaning take a different shape in each form. Baud index 9 is "index 9" in the
// table, an empty baud cell beside 9 in CSV, and null beside 9 in JSON. DHCP flags of 3 show as
// "flags 3" in the table, but as true with the number 3 next to it in the other two. Mode 7 is the
// bare number everywhere.
TEST(RecordsOutput, EveryFormWritesEveryRecord) {
    for (const FormCase& c : recordCases) {
        // Names the form in a failure message, since all forms fail on the same line of the loop.
        SCOPED_TRACE(static_cast<int>(c.format));
        // The table has no name_hex, baud_index, reserved_hex or raw, so it cannot give a record
        // back in full. CSV and JSON carry raw with all 48 bytes.
        EXPECT_EQ(recordsOutput(records(), c.format), c.expected);
    }
}

// An empty list is a normal result, not an error, and each form must still be complete for a
// program that reads it.
TEST(RecordsOutput, NoRecordsLeaveTheHeadings) {
    // Column widths come from the widest cell, so without rows each column shrinks to its heading
    // with two spaces between. With the records above, the MAC column is 17 characters wide
    // instead of 3.
    EXPECT_EQ(recordsOutput({}, Format::Table),
              "MAC  NAME  IP  MASK  GATEWAY  PORT  MODE  REMOTE-IP  REMOTE-PORT  BAUD  DHCP\n");
    // The header does not depend on the rows, so a reader that looks columns up by name works with
    // no data too.
    EXPECT_EQ(recordsOutput({}, Format::Csv),
              "mac,name,name_hex,ip,mask,gateway,port,mode,remote_ip,remote_port,baud,baud_index,"
              "dhcp,dhcp_flags,reserved_hex,raw\n");
    // The empty array stays on one line, unlike the indented form with entries, and still ends
    // with a line feed.
    EXPECT_EQ(recordsOutput({}, Format::JsonArray), "[]\n");
}

} // namespace
} // namespace e2r::fleet
