// Plans in CSV and JSON: what each entry changes, and errors that name the line or entry.
#include "fleet/plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace e2r::fleet {
namespace {

ModuleConfig zeroConfig() {
    return ModuleConfig{};
}

// The record after applying an entry's changes to an all-zero record.
ModuleConfig applied(const PlanEntry& entry) {
    ModuleConfig c = zeroConfig();
    for (const Change& change : entry.changes)
        applyChange(c, change);
    return c;
}

TEST(CsvPlan, SpreadsheetExportWithQuotesAndEmptyCells) {
    const std::string text = "\xEF\xBB\xBF"
                             "mac,name,ip,port\r\n"
                             "00-08-DC-01-02-32,\"Line, one\",192.168.7.50,\r\n"
                             "0.8.220.1.2.51,,,4001\r\n";
    const Plan plan = readPlan(text);
    ASSERT_EQ(plan.error, "");
    ASSERT_EQ(plan.entries.size(), 2U);
    EXPECT_EQ(plan.entries[0].mac, (Mac{0x00, 0x08, 0xDC, 0x01, 0x02, 0x32}));
    EXPECT_EQ(plan.entries[0].where, "line 2");
    ASSERT_EQ(plan.entries[0].changes.size(), 2U); // the empty port cell changes nothing
    const ModuleConfig first = applied(plan.entries[0]);
    EXPECT_EQ(std::string(first.bytes.begin(), first.bytes.begin() + 16), "Line, one       ");
    EXPECT_EQ(readField<4>(first.bytes, cfg::ipAddress), (Ipv4{192, 168, 7, 50}));
    EXPECT_EQ(plan.entries[1].mac, (Mac{0x00, 0x08, 0xDC, 0x01, 0x02, 0x33}));
    ASSERT_EQ(plan.entries[1].changes.size(), 1U);
    EXPECT_EQ(readPort(applied(plan.entries[1]).bytes, cfg::boardPort), 4001);
}

TEST(CsvPlan, RowsAfterAQuotedLineBreakKeepTheirLineNumbers) {
    const std::string text = "mac,name\n00:08:dc:01:02:31,\"a,\r\nb\"\n00:08:dc:01:02:zz,x\n";
    EXPECT_EQ(readPlan(text).error, "line 2: invalid value for name: \"a,\r\nb\": a name holds "
                                    "printable ASCII characters only");
    const std::string later = "mac,port\n\"00:08:dc:01:02:31\",\"1\n\"\n00:08:dc:01:02:zz,2\n";
    EXPECT_EQ(readPlan(later).error, "line 2: invalid value for port: \"1\n\": expected a number "
                                     "0..65535");
    const std::string third = "mac,port\n\"00:08:\r\ndc\",1\n00:08:dc:01:02:zz,2\n";
    EXPECT_EQ(readPlan(third).error, "line 2: invalid MAC \"00:08:\r\ndc\"");
    const std::string fourth = "\"m\"\"\",x\n";
    EXPECT_EQ(readPlan(fourth).error, "line 1: unknown column \"m\"\" (expected mac, name, mode, "
                                      "dhcp, ip, mask, gateway, remote-ip, port, remote-port, "
                                      "baud)");
}

TEST(CsvPlan, LaterRowsAreCountedFromTheirPhysicalLine) {
    const std::string text = "mac,port\n00:08:dc:01:02:31,\"1\"\n\n00:08:dc:01:02:zz,2\n";
    EXPECT_EQ(readPlan(text).error, "line 4: invalid MAC \"00:08:dc:01:02:zz\"");
}

TEST(JsonPlan, ObjectsWithMacAndFields) {
    const std::string text = R"([
        {"mac": "00:08:dc:01:02:32", "ip": "10.20.0.5", "dhcp": "off", "baud": 115200},
        {"mac": "00-08-dc-01-02-33", "port": 502, "dhcp": true, "name": null}
    ])";
    const Plan plan = readPlan(text);
    ASSERT_EQ(plan.error, "");
    ASSERT_EQ(plan.entries.size(), 2U);
    EXPECT_EQ(plan.entries[0].where, "entry 1");
    const ModuleConfig first = applied(plan.entries[0]);
    EXPECT_EQ(readField<4>(first.bytes, cfg::ipAddress), (Ipv4{10, 20, 0, 5}));
    EXPECT_EQ(first.bytes[cfg::baudIndex], 7);
    const ModuleConfig second = applied(plan.entries[1]);
    EXPECT_EQ(readPort(second.bytes, cfg::boardPort), 502);
    EXPECT_EQ(second.bytes[cfg::dhcpFlags], 1);
    EXPECT_EQ(plan.entries[1].changes.size(), 2U); // null leaves the name
}

struct BadPlan {
    std::string text;
    const char* error;
};

const BadPlan badPlans[] = {
    {"", "line 1: no header row (expected mac and field names)"},
    {"name,ip\nx,1.2.3.4\n", "line 1: no column \"mac\""},
    {"mac,colour\n", "line 1: unknown column \"colour\" (expected mac, name, mode, dhcp, ip, "
                     "mask, gateway, remote-ip, port, remote-port, baud)"},
    {"mac,ip,ip\n", "line 1: column \"ip\" appears twice"},
    {"mac,ip\n00:08:dc:01:02:32,1.2.3.4,extra\n", "line 2: 3 cells, the header has 2"},
    {"mac,ip\n00:08:dc:01:02:32\n", "line 2: 1 cells, the header has 2"},
    {"mac,ip\n,1.2.3.4\n", "line 2: invalid MAC \"\""},
    {"mac,ip\n01:02:32,1.2.3.4\n", "line 2: invalid MAC \"01:02:32\""},
    {"mac,ip\n00:08:dc:01:02:32,127.0.0.1\n",
     "line 2: invalid value for ip: \"127.0.0.1\": it is a loopback address (127.0.0.0/8)"},
    {"mac,name\n00:08:dc:01:02:32,0123456789abcdefg\n",
     "line 2: invalid value for name: \"0123456789abcdefg\": 17 bytes, a name holds at most 16"},
    {"mac,port\n00:08:dc:01:02:32,1\n00:08:DC:01:02:32,2\n",
     "line 3: MAC 00:08:dc:01:02:32 is already planned at line 2"},
    {"mac,ip\n00:08:dc:01:02:32,\"1.2.3.4\n", "line 2: a quoted cell is not closed"},
    {"[", "not valid JSON"},
    {"{\"mac\": \"00:08:dc:01:02:32\"}", "a plan in JSON is an array of objects"},
    {"[5]", "entry 1: not an object"},
    {R"([{"mac": "00:08:dc:01:02:32"}, {"ip": "1.2.3.4"}])", "entry 2: no \"mac\" string"},
    {R"([{"mac": "nope"}])", "entry 1: invalid MAC \"nope\""},
    {R"([{"mac": "00:08:dc:01:02:32", "colour": "red"}])", "entry 1: unknown field \"colour\""},
    {R"([{"mac": "00:08:dc:01:02:32", "ip": 5}])",
     "entry 1: invalid value for ip: 5 is not a string"},
    {R"([{"mac": "00:08:dc:01:02:32", "port": -1}])",
     "entry 1: invalid value for port: -1 is not a string"},
    {R"([{"mac": "00:08:dc:01:02:32", "port": 70000}])",
     "entry 1: invalid value for port: \"70000\": expected a number 0..65535"},
    {R"([{"mac": "00:08:dc:01:02:32", "gateway": "0.0.0.0"}])",
     "entry 1: invalid value for gateway: \"0.0.0.0\": the gateway cannot be 0.0.0.0"},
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

class BadPlanText : public ::testing::TestWithParam<BadPlan> {};

TEST_P(BadPlanText, IsRefusedNamingWhere) {
    const Plan plan = readPlan(GetParam().text);
    EXPECT_EQ(plan.error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Plans, BadPlanText, ::testing::ValuesIn(badPlans));

} // namespace
} // namespace e2r::fleet
