/*
 * Reads separated text into rows of cells, and writes cells and lines. The reader moves one index
 * forward through the text and counts lines as it goes, so that rows and errors can name theirs.
 * It leaves the formula guard in place: a caller passes a cell through csvCellValue to take off
 * what csvCell added. csvSeparatorOf can choose the separator for readCsv, while csvLine joins
 * with commas only.
 */
#include "fleet/values/csv.hpp"

namespace e2r::fleet {

// A misplaced or unclosed quote stops the read. Rows finished before it stay in the table, so a
// caller must look at error before using them.
CsvTable readCsv(std::string_view text, char separator) {
    CsvTable table;
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);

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
                        // Two quotes together stand for one, so "a""b" reads as a"b. A single
                        // quote closes the cell.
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
                // Only a separator, a line end or the end of the text may follow the closing
                // quote; "a"b is an error, not the cell ab.
                if (i < text.size() && text[i] != separator && text[i] != '\n' &&
                    !(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') &&
                    !(text[i] == '\r' && i + 1 == text.size())) {
                    table.error =
                        "line " + std::to_string(line) + ": text after a quoted cell's end";
                    return table;
                }
            } else {
                // A '\r' ends the cell only before '\n' or as the last character of the text.
                // Elsewhere it is kept as part of the cell.
                while (i < text.size() && text[i] != separator && text[i] != '\n' &&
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
            } else if (text[i] == separator) {
                ++i;
                if (i == text.size())
                    row.cells.emplace_back(); // a trailing comma ends in an empty cell
                rowEnded = i == text.size();
            } else {
                // A '\r' may be the last character: at index 4 of 5 the step of two gives 6, which
                // is cut back to 5.
                i += text[i] == '\r' ? std::size_t{2} : std::size_t{1};
                if (i > text.size())
                    i = text.size();
                ++line;
                rowEnded = true;
            }
        }
        // A line holding just a pair of quotes is dropped like a blank one. A line holding just a
        // separator has two cells and stays.
        if (!(row.cells.size() == 1 && row.cells[0].empty()))
            table.rows.push_back(std::move(row));
    }
    return table;
}

namespace {

bool startsFormula(char c) {
    return c == '=' || c == '+' || c == '-' || c == '@';
}

// Quotes (') then a formula's first character: the cells the guard is for.
bool needsGuard(std::string_view value) {
    const std::size_t first = value.find_first_not_of('\'');
    return first != std::string_view::npos && startsFormula(value[first]);
}

} // namespace

char csvSeparatorOf(std::string_view text) {
    std::size_t commas = 0, semicolons = 0;
    bool quoted = false;
    for (char c : text) {
        // A doubled quote flips the flag twice and so needs no case of its own. Line ends inside
        // quotes do not end the first row.
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && (c == '\n' || c == '\r'))
            break;
        else if (!quoted && c == ',')
            ++commas;
        else if (!quoted && c == ';')
            ++semicolons;
    }
    return semicolons > commas ? ';' : ',';
}

std::string_view csvCellValue(std::string_view cell) {
    // One quote comes off, the one csvCell put on: ''=1 goes back to '=1. A cell such as 'abc
    // never got a guard and keeps its quote.
    if (!cell.empty() && cell.front() == '\'' && needsGuard(cell))
        cell.remove_prefix(1);
    return cell;
}

std::string csvCell(std::string_view text) {
    std::string value;
    // The guard goes on before the quoting, so that it ends up inside the quotes: =1,2 is written
    // as "'=1,2".
    if (needsGuard(text))
        value = "'";
    value += text;
    const bool quote = value.find_first_of(",\"\r\n") != std::string::npos ||
                       (!value.empty() && (value.front() == ' ' || value.back() == ' '));
    if (!quote)
        return value;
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
