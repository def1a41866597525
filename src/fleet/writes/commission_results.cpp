#include "fleet/writes/commission_results.hpp"

#include "fleet/session.hpp"
#include "fleet/writes/results.hpp"

#include <algorithm>

namespace e2r::fleet {

WriteReport commissionReport(const CommissionGroups& groups, const CommissionOrder& order) {
    const std::vector<CommissionedModule>& modules = groups.modules;
    const std::vector<std::size_t>& orderIndex = groups.orderIndex;
    const std::size_t n = modules.size();
    WriteReport result;
    result.rows.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        ResultRow& row = result.rows[i];
        row.mac = modules[i].entry->mac;
        if (!modules[i].found) {
            row.result = WriteResult::NotFound;
            row.reason = "not found";
        }
    }
    for (std::size_t k = 0; k < orderIndex.size(); ++k) {
        const CommissionedModule& m = modules[orderIndex[k]];
        ResultRow& row = result.rows[orderIndex[k]];
        row.ip = m.current;
        switch (order.end(k)) {
        case CommissionEnd::Changed:
            row.result = WriteResult::Changed;
            row.ip = m.readBackAt;
            // The stored record may carry another MAC than the plan entry, so a changed row shows
            // the new one.
            row.mac = readField<6>(m.wanted.bytes, cfg::macAddress);
            break;
        case CommissionEnd::Unchanged:
            row.result = WriteResult::Unchanged;
            break;
        case CommissionEnd::WouldChange:
            row.result = WriteResult::WouldChange;
            break;
        case CommissionEnd::NotAttempted:
        case CommissionEnd::None:
            row.result = WriteResult::NotAttempted;
            row.reason = "stopped before it began";
            break;
        case CommissionEnd::Failed:
            row.result = WriteResult::Failed;
            row.reason = m.reason;
            break;
        }
        // before and wanted are filled only by a fetch that succeeded. A module that never began,
        // or that failed at its pin or fetch, has no pair of records to compare.
        if (order.end(k) != CommissionEnd::NotAttempted && order.end(k) != CommissionEnd::None &&
            order.failedAt(k) != CommissionStep::Pin &&
            order.failedAt(k) != CommissionStep::Fetch) {
            row.fields = differingFields(m.before, m.wanted);
            row.diff = diffOf(m.before, m.wanted);
        }
    }
    for (const ResultRow& row : result.rows) {
        // A row not attempted is no failure and leaves the status alone.
        if (isFailure(row.result))
            result.status = std::max(result.status, ExitModuleProblem);
    }
    return result;
}

} // namespace e2r::fleet
