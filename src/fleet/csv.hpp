// CSV as spreadsheets export it (RFC 4180): quoted cells, doubled quotes, CRLF or LF line
// ends, commas and line ends inside quotes, an optional UTF-8 byte order mark.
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

CsvTable readCsv(std::string_view text);

// One cell as written: quoted when it holds a comma, a quote, a line end or edge blanks.
std::string csvCell(std::string_view value);
std::string csvLine(const std::vector<std::string>& cells); // with "\n"

} // namespace e2r::fleet
