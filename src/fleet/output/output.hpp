// The three output forms of every command: an aligned table for people, CSV with a header
// row, and JSON as one document (an array). Each function returns the whole text for
// standard output, written from its kind of row's one field list through each form's sink.
#pragma once

#include "fleet/fields.hpp"
#include "fleet/output/table_sink.hpp"
#include "fleet/record_json.hpp"
#include "fleet/scan_rows.hpp"

#include <optional>
#include <string>
#include <vector>

namespace e2r::fleet {

enum class Format { Table, Csv, JsonArray };

// The result of set, restore and apply for one module.
struct FieldDiff {
    Field field = Field::Name;
    std::string before;
    std::string after;
};
struct ResultRow {
    std::optional<Mac> mac; // none when the module never answered with its record
    std::optional<Ipv4> ip; // none for a module not found
    std::string result;     // changed, unchanged, failed, not-found, would-change, not-yet-seen,
                            // not-attempted
    std::vector<Field> fields;
    std::string reason;          // for failed, not-found, not-yet-seen; a note for changed
    std::vector<FieldDiff> diff; // old and new values, shown with --diff and --dry-run
    std::optional<Ipv4> newIp{}; // not-yet-seen: the address the store gave it
};

std::vector<FieldDiff> diffOf(const ModuleConfig& before, const ModuleConfig& after);

// One row's object, as the server's API sends it.
Json scanRowJson(const ScanRow& row);
Json resultRowJson(const ResultRow& row, bool withDiff);

std::string scanOutput(const std::vector<ScanRow>& rows, Format format);
std::string recordsOutput(const std::vector<ModuleConfig>& records, Format format);
std::string resultsOutput(const std::vector<ResultRow>& rows, Format format, bool withDiff);

} // namespace e2r::fleet
