/*
 * Splits CSV text into rows of cells and turns cells back into CSV lines. The reader walks the
 * text once with a single index and stops at the first malformed cell, returning the rows
 * completed before it together with an error that names a line. The writer adds quotes to a cell
 * just where its content calls for them, and csvLine builds a line from csvCell's results.
 */
#include "fleet/csv.hpp"

namespace e2r::fleet {

CsvTable readCsv(std::string_view text) {
    CsvTable table;
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);

    // Counts line feeds, also those inside quoted cells, so a row after a cell of several lines
    // still gets its true line number.
    std::size_t line = 1;
    std::size_t i = 0;
    while (i < text.size()) {
        CsvRow row;
        row.line = line;
        std::string cell;
        bool rowEnded = false;
        while (!rowEnded) {
            // One cell, starting at i.
            cell.clear();
            if (i < text.size() && text[i] == '"') {
                // The error for an unclosed quote names the line it opened on, since `line` has by
                // then moved on to the end of the text.
                const std::size_t openedOn = line;
                ++i;
                for (;;) {
                    if (i >= text.size()) {
                        table.error =
                            "line " + std::to_string(openedOn) + ": a quoted cell is not closed";
                        return table;
                    }
                    const char c = text[i++];
                    if (c == '"') {
                        // A doubled quote stands for one quote: "a""b" reads as a"b. A single one
                        // closes the cell.
                        if (i < text.size() && text[i] == '"') {
                            cell += '"';
                            ++i;
                            continue;
                        }
                        break;
                    }
                    if (c == '\n')
                        ++line;
                    cell += c;
                }
                // After the closing quote come the text's end, a comma, LF, CRLF or a final CR.
                // The size checks stand first so that no index passes the end.
                if (i < text.size() && text[i] != ',' && text[i] != '\n' &&
                    !(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') &&
                    !(text[i] == '\r' && i + 1 == text.size())) {
                    table.error =
                        "line " + std::to_string(line) + ": text after a quoted cell's end";
                    return table;
                }
            } else {
                // A CR ends the cell before an LF or at the text's end; elsewhere it is kept as
                // content.
                while (i < text.size() && text[i] != ',' && text[i] != '\n' &&
                       !(text[i] == '\r' && (i + 1 == text.size() || text[i + 1] == '\n'))) {
                    if (text[i] == '"') {
                        table.error = "line " + std::to_string(line) +
                                      ": a quote inside a cell that does not start with one";
                        return table;
                    }
                    cell += text[i++];
                }
            }
            row.cells.push_back(cell);
            if (i >= text.size()) {
                rowEnded = true;
            } else if (text[i] == ',') {
                ++i;
                if (i == text.size())
                    row.cells.emplace_back(); // a trailing comma ends in an empty cell
                rowEnded = i == text.size();
            } else {
                // A CR here has an LF after it or is the last character; in the second case two
                // steps overshoot, hence the clamp.
                i += text[i] == '\r' ? std::size_t{2} : std::size_t{1};
                if (i > text.size())
                    i = text.size();
                ++line;
                rowEnded = true;
            }
        }
        // `line` has already advanced, so skipped rows do not shift later numbers.
        if (!(row.cells.size() == 1 && row.cells[0].empty()))
            table.rows.push_back(std::move(row));
    }
    return table;
}

std::string csvCell(std::string_view value) {
    // With quoting, a"b is written as "a""b"; an empty value stays empty.
    const bool quote = value.find_first_of(",\"\r\n") != std::string_view::npos ||
                       (!value.empty() && (value.front() == ' ' || value.back() == ' '));
    if (!quote)
        return std::string(value);
    std::string out = "\"";
    for (char c : value) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string csvLine(const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i != 0)
            out += ',';
        out += csvCell(cells[i]);
    }
    out += '\n';
    return out;
}

} // namespace e2r::fleet
