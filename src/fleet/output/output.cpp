/*
 * Turns rows into one text by passing their kind's field list through the sink of the chosen
 * format. The single-row functions use the same lists, so an object from scanRowJson() has the
 * same members as that row in the JSON array.
 */
#include "fleet/output/output.hpp"

#include "fleet/output/csv_sink.hpp"
#include "fleet/output/json_sink.hpp"
#include "fleet/output/record_fields.hpp"
#include "fleet/output/result_fields.hpp"
#include "fleet/output/scan_fields.hpp"
#include "fleet/output/table_sink.hpp"

namespace e2r::fleet {

namespace {

// Row is deduced from the list and from the rows, so both must be of one kind.
template <class Row>
std::string written(const std::vector<RowField<Row>>& fields, const std::vector<Row>& rows,
                    Format format) {
    switch (format) {
    case Format::Table: {
        TableSink sink;
        writeRows(fields, rows, sink);
        return sink.text();
    }
    case Format::Csv: {
        CsvSink sink;
        writeRows(fields, rows, sink);
        return sink.text();
    }
    case Format::JsonArray:
        break;
    }
    // Reached for JsonArray and for a value outside the enumerators, so every path returns a text.
    JsonSink sink;
    writeRows(fields, rows, sink);
    return sink.text();
}

} // namespace

Json scanRowJson(const ScanRow& row) {
    return jsonObjectOf(scanFields(), row);
}

Json resultRowJson(const ResultRow& row, bool withDiff) {
    return jsonObjectOf(resultFields(withDiff), row);
}

std::string scanOutput(const std::vector<ScanRow>& rows, Format format) {
    return written(scanFields(), rows, format);
}

std::string recordsOutput(const std::vector<ModuleConfig>& records, Format format) {
    return written(recordFields(), records, format);
}

std::string resultsOutput(const std::vector<ResultRow>& rows, Format format, bool withDiff) {
    return written(resultFields(withDiff), rows, format);
}

} // namespace e2r::fleet
