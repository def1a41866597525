// A plan: one entry a module, keyed by MAC, naming the fields to change. Read from CSV
// (a header row `mac` plus field names of `set`, in any case; an empty cell leaves the
// field as it is; ',' or ';' between cells) or from JSON (an array of objects with `mac`
// and fields). What `get --csv`, `backup` and `scan --csv` write is a plan that changes
// nothing: the columns they only show (name_hex, raw, interface ...) are ignored. Every
// error names its line (CSV) or entry (JSON), and JSON's its line and column.
#pragma once

#include "fleet/values/fields.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace e2r::fleet {

struct PlanEntry {
    Mac mac{};
    std::vector<Change> changes; // in the plan's column or key order
    std::string where;           // "line 3" or "entry 2", for messages
};

struct Plan {
    std::vector<PlanEntry> entries;
    std::string error; // empty when the plan is good
};

// JSON when the text's first non-blank character (after a byte order mark) is '[' or '{';
// the error then begins "read as JSON, " (else "read as CSV, ").
Plan readPlan(std::string_view text);
Plan readCsvPlan(std::string_view text);
Plan readJsonPlan(std::string_view text);

} // namespace e2r::fleet
