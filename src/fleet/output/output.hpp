// The three output forms of every command: an aligned table for people, CSV with a header
// row, and JSON as one document (an array). Each function returns the whole text for
// standard output, written from its kind of row's one field list through each form's sink.
#pragma once

#include "fleet/output/table_sink.hpp"
#include "fleet/values/fields.hpp"
#include "fleet/values/record_json.hpp"
#include "fleet/values/scan_rows.hpp"
#include "fleet/writes/results.hpp"

#include <optional>
#include <string>
#include <vector>

namespace e2r::fleet {

enum class Format { Table, Csv, JsonArray };

// One row's object, as the server's API sends it.
Json scanRowJson(const ScanRow& row);
Json resultRowJson(const ResultRow& row, bool withDiff);

std::string scanOutput(const std::vector<ScanRow>& rows, Format format);
std::string recordsOutput(const std::vector<ModuleConfig>& records, Format format);
std::string resultsOutput(const std::vector<ResultRow>& rows, Format format, bool withDiff);

} // namespace e2r::fleet
