/*
 * Keeps the header keys apart from the finished lines, so text() puts the header first and writes
 * it even when there are no rows.
 */
#include "fleet/output/csv_sink.hpp"

#include "fleet/values/csv.hpp"

namespace e2r::fleet {

void CsvSink::heading(const Column& column) {
    if ((column.forms & InCsv) != 0)
        header_.emplace_back(column.key);
}

void CsvSink::field(const Column& column, const FieldValue& value) {
    if ((column.forms & InCsv) != 0)
        line_.push_back(value.cellText(";"));
}

void CsvSink::endRow() {
    lines_ += csvLine(line_);
}

std::string CsvSink::text() const {
    return csvLine(header_) + lines_;
}

} // namespace e2r::fleet
