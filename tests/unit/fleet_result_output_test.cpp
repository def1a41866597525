// What set, apply and restore write of their results in each form, with and without the
// changes, byte for byte: every result, a note with quotes and control bytes, a module
// without a MAC or an address, diffs whose values hold the separators.
#include "fleet_output_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>

namespace e2r::fleet {
namespace {

using namespace output_fixtures;

// Compares the complete text that resultsOutput makes of the shared resultRows() with literals,
// for each of three forms with and without the changes, then checks empty input and single rows
// written as compact JSON. The six literals describe the same eight rows, so an edit to a row has
// to be made in all of them. Between them the rows cover missing addresses, empty reasons, several
// fields at once and values that contain the separators. The single-row test takes rows by
// position, so their order in resultRows() matters as well.
struct ResultCase {
    // The form also decides how several fields are joined: commas in the table, semicolons in CSV
    // so that the cell needs no quotes, and an array in JSON. The first row thus has
    // ip,remote_port or ip;remote_port or two array elements.
    Format format;
    // Adds the changes in the way that suits each form: indented "field: old -> new" lines under
    // the row in the table, two more columns in CSV, and a diff object in JSON. The other parts of
    // a row stay the same.
    bool withDiff;
    // A missing MAC or address is a dash in the table, an empty cell in CSV and null in JSON, so
    // columns and keys never shift. The new_ip key of the last row appears in JSON alone; the
    // table and CSV tell of the new address just through the reason.
    std::string expected;
};

const ResultCase resultCases[] = {
    {Format::Table, false,
     "MAC                IP          RESULT        FIELDS          REASON\n"
     "00:08:dc:00:00:01  10.20.0.70  changed       ip,remote_port  -\n"
     "00:08:dc:00:00:02  10.20.0.8   would-change  name            -\n"
     "00:08:dc:00:00:03  10.20.0.9   changed       baud            stored, but \"slow\" to answer "
     "\xc3\xa9\x1b\n"
     "00:08:dc:00:00:04  10.20.0.10  failed        -               -\n"
     "00:08:dc:00:00:05  -           not-found     -               not found\n"
     "-                  10.20.0.11  failed        -               no reply to the fetch\n"
     "00:08:dc:00:00:06  10.20.0.12  unchanged     mode            -\n"
     "00:08:dc:00:00:07  10.20.0.13  not-yet-seen  ip              no reply at the new address\n"},
    {Format::Csv, false,
     "mac,ip,result,fields,reason\n"
     "00:08:dc:00:00:01,10.20.0.70,changed,ip;remote_port,\n"
     "00:08:dc:00:00:02,10.20.0.8,would-change,name,\n"
     "00:08:dc:00:00:03,10.20.0.9,changed,baud,\"stored, but \"\"slow\"\" to answer "
     "\xc3\xa9\x1b\"\n"
     "00:08:dc:00:00:04,10.20.0.10,failed,,\n"
     "00:08:dc:00:00:05,,not-found,,not found\n"
     ",10.20.0.11,failed,,no reply to the fetch\n"
     "00:08:dc:00:00:06,10.20.0.12,unchanged,mode,\n"
     "00:08:dc:00:00:07,10.20.0.13,not-yet-seen,ip,no reply at the new address\n"},
    {Format::JsonArray, false,
     "[\n"
     "  {\n"
     "    \"mac\": \"00:08:dc:00:00:01\",\n"
     "    \"ip\": \"10.20.0.70\",\n"
     "    \"result\": \"changed\",\n"
     "    \"fields\": [\n"
     "      \"ip\",\n"
     "      \"remote_port\"\n"
     "    ]\n"
     "  },\n"
     "  {\n"
     "    \"mac\": \"00:08:dc:00:00:02\",\n"
     "    \"ip\": \"10.20.0.8\",\n"
     "    \"result\": \"would-change\",\n"
     "    \"fields\": [\n"
     "      \"name\"\n"
     "    ]\n"
     "  },\n"
     "  {\n"
     "    \"mac\": \"00:08:dc:00:00:03\",\n"
     "    \"ip\": \"10.20.0.9\",\n"
     "    \"result\": \"changed\",\n"
     "    \"fields\": [\n"
     "      \"baud\"\n"
     "    ],\n"
     "    \"reason\": \"stored, but \\\"slow\\\" to answer \xc3\xa9\\u001b\"\n"
     "  },\n"
     "  {\n"
     "    \"mac\": \"00:08:dc:00:00:04\",\n"
     "    \"ip\": \"10.20.0.10\",\n"
     "    \"result\": \"failed\",\n"
     "    \"fields\": [],\n"
     "    \"reason\": \"\"\n"
     "  },\n"
     "  {\n"
     "    \"mac\": \"00:08:dc:00:00:05\",\n"
     "    \"ip\": null,\n"
     "    \"result\": \"not-found\",\n"
     "    \"fields\": [],\n"
     "    \"reason\": \"not found\"\n"
     "  },\n"
     "  {\n"
     "    \"mac\": null,\n"
     "    \"ip\": \"10.20.0.11\",\n"
     "    \"result\": \"failed\",\n"
     "    \"fields\": [],\n"
     "    \"reason\": \"no reply to the fetch\"\n"
     "  },\n"
     "  {\n"
     "    \"mac\": \"00:08:dc:00:00:06\",\n"
     "    \"ip\": \"10.20.0.12\",\n"
     "    \"result\": \"unchanged\",\n"
     "    \"fields\": [\n"
     "      \"mode\"\n"
     "    ]\n"
     "  },\n"
     "  {\n"
     "    \"mac\": \"00:08:dc:00:00:07\",\n"
     "    \"ip\": \"10.20.0.13\",\n"
     "    \"result\": \"not-yet-seen\",\n"
     "    \"fields\": [\n"
     "      \"ip\"\n"
     "    ],\n"
     "    \"reason\": \"no reply at the new address\",\n"
     "    \"new_ip\": \"10.20.0.113\"\n"
     "  }\n"
     "]\n"},
    {Format::Table, true,
     "MAC                IP          RESULT        FIELDS          REASON\n"
     "00:08:dc:00:00:01  10.20.0.70  changed       ip,remote_port  -\n"
     "    ip: 10.20.0.7 -> 10.20.0.70\n"
     "    remote_port: 0 -> 4001\n"
     "00:08:dc:00:00:02  10.20.0.8   would-change  name            -\n"
     "    name: a;b -> x,\"y\"\n"
     "00:08:dc:00:00:03  10.20.0.9   changed       baud            stored, but \"slow\" to answer "
     "\xc3\xa9\x1b\n"
     "00:08:dc:00:00:04  10.20.0.10  failed        -               -\n"
     "00:08:dc:00:00:05  -           not-found     -               not found\n"
     "-                  10.20.0.11  failed        -               no reply to the fetch\n"
     "00:08:dc:00:00:06  10.20.0.12  unchanged     mode            -\n"
     "00:08:dc:00:00:07  10.20.0.13  not-yet-seen  ip              no reply at the new address\n"},
    {Format::Csv, true,
     "mac,ip,result,fields,reason,old,new\n"
     "00:08:dc:00:00:01,10.20.0.70,changed,ip;remote_port,,10.20.0.7;0,10.20.0.70;4001\n"
     "00:08:dc:00:00:02,10.20.0.8,would-change,name,,a;b,\"x,\"\"y\"\"\"\n"
     "00:08:dc:00:00:03,10.20.0.9,changed,baud,\"stored, but \"\"slow\"\" to answer "
     "\xc3\xa9\x1b\",,\n"
     "00:08:dc:00:00:04,10.20.0.10,failed,,,,\n"
     "00:08:dc:00:00:05,,not-found,,not found,,\n"
     ",10.20.0.11,failed,,no reply to the fetch,,\n"
     "00:08:dc:00:00:06,10.20.0.12,unchanged,mode,,,\n"
     "00:08:dc:00:00:07,10.20.0.13,not-yet-seen,ip,no reply at the new address,,\n"},
    {Format::JsonArray, true,
     "[\n"
     "  {\n"
     "    \"mac\": \"00:08:dc:00:00:01\",\n"
     "    \"ip\": \"10.20.0.70\",\n"
     "    \"result\": \"changed\",\n"
     "    \"fields\": [\n"
     "      \"ip\",\n"
     "      \"remote_port\"\n"
     "    ],\n"
     "    \"diff\": {\n"
     "      \"ip\": {\n"
     "        \"old\": \"10.20.0.7\",\n"
     "        \"new\": \"10.20.0.70\"\n"
     "      },\n"
     "      \"remote_port\": {\n"
     "        \"old\": \"0\",\n"
     "        \"new\": \"4001\"\n"
     "      }\n"
     "    }\n"
     "  },\n"
     "  {\n"
     "    \"mac\": \"00:08:dc:00:00:02\",\n"
     "    \"ip\": \"10.20.0.8\",\n"
     "    \"result\": \"would-change\",\n"
     "    \"fields\": [\n"
     "      \"name\"\n"
     "    ],\n"
     "    \"diff\": {\n"
     "      \"name\": {\n"
     "        \"old\": \"a;b\",\n"
     "        \"new\": \"x,\\\"y\\\"\"\n"
     "      }\n"
     "    }\n"
     "  },\n"
     "  {\n"
     "    \"mac\": \"00:08:dc:00:00:03\",\n"
     "    \"ip\": \"10.20.0.9\",\n"
     "    \"result\": \"changed\",\n"
     "    \"fields\": [\n"
     "      \"baud\"\n"
     "    ],\n"
     "    \"reason\": \"stored, but \\\"slow\\\" to answer \xc3\xa9\\u001b\",\n"
     "    \"diff\": {}\n"
     "  },\n"
     "  {\n"
     "    \"mac\": \"00:08:dc:00:00:04\",\n"
     "    \"ip\": \"10.20.0.10\",\n"
     "    \"result\": \"failed\",\n"
     "    \"fields\": [],\n"
     "    \"reason\": \"\",\n"
     "    \"diff\": {}\n"
     "  },\n"
     "  {\n"
     "    \"mac\": \"00:08:dc:00:00:05\",\n"
     "    \"ip\": null,\n"
     "    \"result\": \"not-found\",\n"
     "    \"fields\": [],\n"
     "    \"reason\": \"not found\",\n"
     "    \"diff\": {}\n"
     "  },\n"
     "  {\n"
     "    \"mac\": null,\n"
     "    \"ip\": \"10.20.0.11\",\n"
     "    \"result\": \"failed\",\n"
     "    \"fields\": [],\n"
     "    \"reason\": \"no reply to the fetch\",\n"
     "    \"diff\": {}\n"
     "  },\n"
     "  {\n"
     "    \"mac\": \"00:08:dc:00:00:06\",\n"
     "    \"ip\": \"10.20.0.12\",\n"
     "    \"result\": \"unchanged\",\n"
     "    \"fields\": [\n"
     "      \"mode\"\n"
     "    ],\n"
     "    \"diff\": {}\n"
     "  },\n"
     "  {\n"
     "    \"mac\": \"00:08:dc:00:00:07\",\n"
     "    \"ip\": \"10.20.0.13\",\n"
     "    \"result\": \"not-yet-seen\",\n"
     "    \"fields\": [\n"
     "      \"ip\"\n"
     "    ],\n"
     "    \"reason\": \"no reply at the new address\",\n"
     "    \"new_ip\": \"10.20.0.113\",\n"
     "    \"diff\": {}\n"
     "  }\n"
     "]\n"},
};

// Rows may name fields without holding any changes, as the third does with baud. With the changes
// asked for, such a row gets no extra lines in the table, two empty cells in CSV and an empty diff
// object in JSON.
TEST(ResultsOutput, EveryFormWritesEveryResult) {
    for (const ResultCase& c : resultCases) {
        // Each form occurs twice in the list, so the number alone would not tell which case
        // failed; the added word marks the one with changes.
        SCOPED_TRACE(std::to_string(static_cast<int>(c.format)) + (c.withDiff ? " diff" : ""));
        // The rows are built anew for each case, so no case can affect the next.
        EXPECT_EQ(resultsOutput(resultRows(), c.format, c.withDiff), c.expected);
    }
}

// Asking for the changes alters the headings in CSV alone, because there they are columns.
TEST(ResultsOutput, NoRowsLeaveTheHeadings) {
    // In the table the changes are lines under a row, so without rows nothing shows that they were
    // asked for.
    EXPECT_EQ(resultsOutput({}, Format::Table, true), "MAC  IP  RESULT  FIELDS  REASON\n");
    // The old and new columns depend on the flag and not on whether some row has changes, so the
    // header is the same for every run with that flag.
    EXPECT_EQ(resultsOutput({}, Format::Csv, true), "mac,ip,result,fields,reason,old,new\n");
    EXPECT_EQ(resultsOutput({}, Format::Csv, false), "mac,ip,result,fields,reason\n");
    EXPECT_EQ(resultsOutput({}, Format::JsonArray, true), "[]\n");
}

// The server's API sends each result as one object, always with its changes.
TEST(ResultsOutput, OneRowAsTheApiSendsIt) {
    // Kept in a local because the checks below pick rows by position: 0 has two changes, 3 failed
    // without a reason, and 7 has a new address.
    const std::vector<ResultRow> rows = resultRows();
    // The keys and their order are those of the array form, but without spaces or line breaks. Old
    // and new values are strings even for numbers, so the port change reads "0" to "4001".
    EXPECT_EQ(dumpJson(resultRowJson(rows[0], true)),
              "{\"mac\":\"00:08:dc:00:00:01\",\"ip\":\"10.20.0.70\",\"result\":\"changed\","
              "\"fields\":[\"ip\",\"remote_port\"],\"diff\":{\"ip\":{\"old\":\"10.20.0.7\",\"new\":"
              "\"10.20.0.70\"},\"remote_port\":{\"old\":\"0\",\"new\":\"4001\"}}}");
    // A failed row keeps its empty reason, and a row without changes still has diff as an empty
    // object, so a reader finds both keys.
    EXPECT_EQ(dumpJson(resultRowJson(rows[3], true)),
              "{\"mac\":\"00:08:dc:00:00:04\",\"ip\":\"10.20.0.10\",\"result\":\"failed\","
              "\"fields\":[],\"reason\":\"\",\"diff\":{}}");
    // Without the changes the diff key is left out altogether rather than sent empty, while new_ip
    // does not depend on that flag.
    EXPECT_EQ(dumpJson(resultRowJson(rows[7], false)),
              "{\"mac\":\"00:08:dc:00:00:07\",\"ip\":\"10.20.0.13\",\"result\":\"not-yet-seen\","
              "\"fields\":[\"ip\"],\"reason\":\"no reply at the new "
              "address\",\"new_ip\":\"10.20.0.113\"}");
}

} // namespace
} // namespace e2r::fleet
