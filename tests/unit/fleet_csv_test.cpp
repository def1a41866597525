// CSV as spreadsheets export it: quoting, doubled quotes, line ends, byte order mark.
#include "fleet/values/csv.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace e2r::fleet {
namespace {

using Cells = std::vector<std::vector<std::string>>;

struct Good {
    const char* name;
    std::string text;
    Cells cells;
    std::vector<std::size_t> lines;
};

const Good goodCases[] = {
    {"plain", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}, {1, 2}},
    {"crlf", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}, {1, 2}},
    {"no final line end", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}, {1, 2}},
    {"bom",
     "\xEF\xBB\xBF"
     "a,b\n",
     {{"a", "b"}},
     {1}},
    {"quoted comma", "\"x,y\",z\n", {{"x,y", "z"}}, {1}},
    {"doubled quote", "\"say \"\"hi\"\"\",z\n", {{"say \"hi\"", "z"}}, {1}},
    {"line end inside quotes",
     "\"one\r\ntwo\",z\r\nnext,row\r\n",
     {{"one\r\ntwo", "z"}, {"next", "row"}},
     {1, 3}},
    {"empty cells", ",,\n", {{"", "", ""}}, {1}},
    {"empty quoted", "\"\",x\n", {{"", "x"}}, {1}},
    {"trailing comma", "a,\n", {{"a", ""}}, {1}},
    {"trailing comma at end", "a,", {{"a", ""}}, {1}},
    {"blank lines skipped", "a\n\n\r\nb\n", {{"a"}, {"b"}}, {1, 4}},
    {"blanks kept", " a , b \n", {{" a ", " b "}}, {1}},
    {"lone cr inside cell", "a\rb,c\n", {{"a\rb", "c"}}, {1}},
};

class GoodCsv : public ::testing::TestWithParam<Good> {};

TEST_P(GoodCsv, GivesTheCellsAndTheLineOfEachRow) {
    const Good& g = GetParam();
    const CsvTable table = readCsv(g.text);
    // An empty error means success. The assertion ends the test here, so a refused text is not
    // reported again as wrong cells.
    ASSERT_EQ(table.error, "") << g.name;
    Cells cells;
    std::vector<std::size_t> lines;
    for (const CsvRow& row : table.rows) {
        cells.push_back(row.cells);
        lines.push_back(row.line);
    }
    EXPECT_EQ(cells, g.cells) << g.name;
    EXPECT_EQ(lines, g.lines) << g.name;
}

INSTANTIATE_TEST_SUITE_P(Csv, GoodCsv, ::testing::ValuesIn(goodCases));

struct Bad {
    std::string text;
    const char* error;
};

const Bad badCases[] = {
    {"a,\"open\n\nstill", "line 1: a quoted cell is not closed"},
    {"a\nb,\"x\"y\n", "line 2: text after a quoted cell's end"},
    {"a\nb\nc\"d\n", "line 3: a quote inside a cell that does not start with one"},
    {"\"multi\nline\"x", "line 2: text after a quoted cell's end"},
};

class BadCsv : public ::testing::TestWithParam<Bad> {};

TEST_P(BadCsv, NamesTheLine) {
    EXPECT_EQ(readCsv(GetParam().text).error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Csv, BadCsv, ::testing::ValuesIn(badCases));

TEST(CsvWriter, QuotesWhatNeedsItAndReadsBackTheSame) {
    const std::vector<std::string> cells = {"plain",      "a,b",    "say \"hi\"",
                                            "two\nlines", " edge ", ""};
    const std::string line = csvLine(cells);
    // Commas, quotes, line ends and blanks at the edges each bring quotes around the cell. The
    // empty last cell is written as nothing between the final comma and the line end.
    EXPECT_EQ(line, "plain,\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",\" edge \",\n");
    const CsvTable back = readCsv(line);
    // The line end inside a cell must not split the row. The size is asserted first because the
    // next line indexes rows[0].
    ASSERT_EQ(back.rows.size(), 1U);
    EXPECT_EQ(back.rows[0].cells, cells);
}

} // namespace
} // namespace e2r::fleet
