#include "fleet/writes/results.hpp"

#include "fleet/values/findings.hpp"
#include "fleet/values/text.hpp"

namespace e2r::fleet {

std::string_view resultName(WriteResult result) {
    switch (result) {
    case WriteResult::Changed:
        return "changed";
    case WriteResult::Unchanged:
        return "unchanged";
    case WriteResult::WouldChange:
        return "would-change";
    case WriteResult::Failed:
        return "failed";
    case WriteResult::NotFound:
        return "not-found";
    case WriteResult::NotYetSeen:
        return "not-yet-seen";
    case WriteResult::NotAttempted:
        return "not-attempted";
    }
    return "";
}

// NotYetSeen and NotAttempted are neither a failure here nor an end as asked below, so the two
// tests are not opposites.
bool isFailure(WriteResult result) {
    return result == WriteResult::Failed || result == WriteResult::NotFound;
}

bool endedAsAsked(WriteResult result) {
    return result == WriteResult::Changed || result == WriteResult::Unchanged ||
           result == WriteResult::WouldChange;
}

std::vector<FieldDiff> diffOf(const ModuleConfig& before, const ModuleConfig& after) {
    std::vector<FieldDiff> out;
    for (Field field : differingFields(before, after))
        out.push_back({field, fieldText(before, field), fieldText(after, field)});
    return out;
}

std::vector<std::string> problemLines(const std::vector<ResultRow>& rows) {
    std::vector<std::string> lines;
    for (const ResultRow& row : rows) {
        // Not attempted has no reason to give: the stop that caused it is said once.
        if (!isFailure(row.result) && row.result != WriteResult::NotYetSeen)
            continue;
        const std::string at = row.ip ? ipv4Text(*row.ip) : std::string();
        // Either part may be missing: with both the line starts "MAC at address", else with the
        // one there is.
        const std::string who = row.mac ? macText(*row.mac) + (at.empty() ? "" : " at " + at) : at;
        lines.push_back(who + ": " + std::string(resultName(row.result)) + ": " + row.reason);
    }
    return lines;
}

// Takes the scan's own word for the finding, so that both outputs agree.
std::string sharedAddressReason() {
    return std::string(findingName(Finding::DuplicateIp));
}

} // namespace e2r::fleet
