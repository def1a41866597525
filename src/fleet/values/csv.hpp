// CSV as spreadsheets export it (RFC 4180): quoted cells, doubled quotes, CRLF or LF line
// ends, separators and line ends inside quotes, an optional UTF-8 byte order mark; cells
// separated by ',' or, as spreadsheets in many European locales export, by ';'.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace e2r::fleet {

struct CsvRow {
    std::size_t line = 0; // the line on which the row starts, from 1
    std::vector<std::string> cells;
};

struct CsvTable {
    std::vector<CsvRow> rows; // rows holding one empty cell (blank lines) are left out
    std::string error;        // empty when the text is well formed; else names the line
};

CsvTable readCsv(std::string_view text, char separator = ',');

// The separator of a text's first row: ';' when it holds more semicolons than commas
// outside quotes, else ','.
char csvSeparatorOf(std::string_view text);

// One cell as written: quoted when it holds a comma, a quote, a line end or edge blanks.
// A cell that a spreadsheet would run as a formula (starting with = + - or @) gets a
// leading "'", as do cells that start with "'" before one of those, so that
// csvCellValue takes every cell back to the same text.
std::string csvCell(std::string_view value);
// A cell's text as it was before csvCell's guard.
std::string_view csvCellValue(std::string_view cell);
std::string csvLine(const std::vector<std::string>& cells); // with "\n"

} // namespace e2r::fleet
