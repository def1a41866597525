// What a write run (set, restore, apply, commission, the server's writes) ends with for
// each module: its result, the fields that differ with their old and new values, and why
// when it did not end as asked.
#pragma once

#include "fleet/values/fields.hpp"
#include "protocol/records.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2r::fleet {

enum class WriteResult {
    Changed,      // stored and verified (or read back as stored after a lost acknowledgement)
    Unchanged,    // the record already holds what was asked: nothing stored
    WouldChange,  // a dry run: a store would change it
    Failed,       // see the reason; a store may have been made all the same
    NotFound,     // no module with its MAC answered the scan
    NotYetSeen,   // stored and acknowledged, not yet seen at the new address the store gave it
    NotAttempted, // a stop came before anything was sent for it
};

// The word every output and the manual give it: "changed", "not-found" ...
std::string_view resultName(WriteResult result);

// Failed or not found: a row that always carries its reason, counted as a failure.
bool isFailure(WriteResult result);
// Changed, unchanged or would-change; a row with any other result makes a run's exit
// status 1.
bool endedAsAsked(WriteResult result);

struct FieldDiff {
    Field field = Field::Name;
    std::string before;
    std::string after;
};

struct ResultRow {
    std::optional<Mac> mac; // none when the module never answered with its record
    std::optional<Ipv4> ip; // none for a module not found
    WriteResult result = WriteResult::NotAttempted;
    std::vector<Field> fields;
    std::string reason;          // for failed, not-found, not-yet-seen; a note for changed
    std::vector<FieldDiff> diff; // old and new values, shown with --diff and --dry-run
    std::optional<Ipv4> newIp{}; // not-yet-seen: the address the store gave it
};

// Every field in which `after` differs from `before`, with both values as text.
std::vector<FieldDiff> diffOf(const ModuleConfig& before, const ModuleConfig& after);

// A line for standard error for each row a person must look at (failed, not found, not
// yet seen), in the rows' order: "<mac> at <ip>: <result>: <reason>".
std::vector<std::string> problemLines(const std::vector<ResultRow>& rows);

// The reason a module fails with, untouched, when a command that scans first finds it at
// an address that two MACs answered from.
std::string sharedAddressReason();

} // namespace e2r::fleet
