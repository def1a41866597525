/*
 * Gathers titles, cells and the lines beneath each row, and lays them out only in text(), since a
 * column's width depends on its longest cell. beginRow() adds one entry to both cells_ and
 * beneath_, which keeps them equally long, and field() writes to the last entry of either.
 */
#include "fleet/output/table_sink.hpp"

#include <algorithm>

namespace e2r::fleet {

namespace {

// `beneath` may be null; otherwise it needs an entry for each row, as it is indexed by row number.
std::string tableWithLinesBeneath(const std::vector<std::string>& header,
                                  const std::vector<std::vector<std::string>>& rows,
                                  const std::vector<std::string>* beneath) {
    std::vector<std::size_t> widths(header.size(), 0);
    auto widen = [&](const std::vector<std::string>& cells) {
        for (std::size_t i = 0; i < cells.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], cells[i].size());
    };
    widen(header);
    for (const auto& row : rows)
        widen(row);
    auto line = [&](const std::vector<std::string>& cells) {
        std::string out;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            out += cells[i];
            // The last cell is not padded. In a column 8 wide, a cell of 5 characters gets 8 - 5 +
            // 2 = 5 blanks.
            if (i + 1 < cells.size())
                out += std::string(widths[i] - cells[i].size() + 2, ' ');
        }
        return out + "\n";
    };
    std::string out = line(header);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        out += line(rows[i]);
        if (beneath != nullptr)
            out += (*beneath)[i];
    }
    return out;
}

} // namespace

std::string alignedTable(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows) {
    return tableWithLinesBeneath(header, rows, nullptr);
}

void TableSink::heading(const Column& column) {
    // A column without a title, such as `diff`, gets no heading. Its changes go beneath the row
    // and take no cell, so titles and cells still line up.
    if ((column.forms & InTable) != 0 && !column.title.empty())
        titles_.emplace_back(column.title);
}

void TableSink::beginRow() {
    cells_.emplace_back();
    beneath_.emplace_back();
}

void TableSink::field(const Column& column, const FieldValue& value) {
    if ((column.forms & InTable) == 0)
        return;
    if (value.kind() == FieldValue::Kind::Changes) {
        // One line a field: its old and new values beneath the module's row.
        for (const ValueChange& c : value.changeList())
            beneath_.back() += "    " + c.key + ": " + c.before + " -> " + c.after + "\n";
        return;
    }
    std::string text = value.tableText();
    if (text.empty() && column.dashWhenEmpty)
        text = "-";
    cells_.back().push_back(std::move(text));
}

std::string TableSink::text() const {
    return tableWithLinesBeneath(titles_, cells_, &beneath_);
}

} // namespace e2r::fleet
