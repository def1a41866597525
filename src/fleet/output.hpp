// The three output forms of every command: an aligned table for people, CSV with a header
// row, and JSON as one document (an array). Each function returns the whole text for
// standard output.
#pragma once

#include "fleet/fields.hpp"
#include "fleet/record_json.hpp"
#include "fleet/scan_rows.hpp"
#include "fleet/writes/results.hpp"

#include <optional>
#include <string>
#include <vector>

namespace e2r::fleet {

enum class Format { Table, Csv, JsonArray };

Json scanRowJson(const ScanRow& row);
Json resultRowJson(const ResultRow& row, bool withDiff);

std::string alignedTable(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows);

std::string scanOutput(const std::vector<ScanRow>& rows, Format format);
std::string recordsOutput(const std::vector<ModuleConfig>& records, Format format);
std::string resultsOutput(const std::vector<ResultRow>& rows, Format format, bool withDiff);

} // namespace e2r::fleet
