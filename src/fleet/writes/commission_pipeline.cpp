#include "fleet/writes/commission_pipeline.hpp"

#include "fleet/platform/stop_request.hpp"
#include "fleet/values/text.hpp"
#include "fleet/writes/clash_check.hpp"
#include "fleet/writes/commission_clash.hpp"
#include "fleet/writes/commission_pins.hpp"
#include "fleet/writes/commission_results.hpp"
#include "fleet/writes/commission_run.hpp"
#include "net/neighbour_pins.hpp"

#include <algorithm>

namespace e2r::fleet {

namespace {

// The rows of a run refused before it began: the modules without an address and those in a
// clash failed with why, the others not stored.
WriteReport refusedReport(const CommissionGroups& groups,
                          const std::vector<CommissionClash>& clashes) {
    WriteReport report;
    report.status = ExitUsage;
    for (std::size_t i = 0; i < groups.modules.size(); ++i) {
        const CommissionedModule& m = groups.modules[i];
        ResultRow row;
        row.mac = m.entry->mac;
        row.ip = m.current;
        if (!m.found) {
            row.result = WriteResult::NotFound;
            row.reason = "not found";
        } else {
            row.result = WriteResult::NotAttempted;
            row.reason = "not stored: the run is refused";
        }
        if (std::find(groups.withoutAddress.begin(), groups.withoutAddress.end(), i) !=
            groups.withoutAddress.end()) {
            row.result = WriteResult::Failed;
            row.reason = "shares " + ipv4Text(m.current) + " and the plan gives it no ip";
        }
        for (const CommissionClash& clash : clashes) {
            if (std::find(clash.wanting.begin(), clash.wanting.end(), row.mac) !=
                clash.wanting.end()) {
                row.result = WriteResult::Failed;
                row.reason = "address clash, " + clashText(clash);
            }
        }
        report.rows.push_back(std::move(row));
    }
    return report;
}

} // namespace

std::optional<platform::PinRight> missingPinRight() {
    platform::PinRight right = platform::neighbourPinRight();
    if (right.held)
        return std::nullopt;
    return right;
}

CommissionOutcome runCommission(Session& session, const ScanOptions& scan,
                                const std::vector<Ipv4>& sweep, const CommissionOptions& options,
                                const CommissionInput& input,
                                const CommissionProgressFn& onProgress) {
    CommissionOutcome out;
    // The right first: without it nothing is sent, not even the scan.
    out.noRight = missingPinRight();
    if (out.noRight)
        return out;
    removeLeftBehindPins(session);
    const Plan& plan = input.plan;
    if (plan.entries.empty())
        return out;
    if (!session.canScan(sweep)) {
        out.notRun = "no IPv4 interface is up to search on (e2r-fleet doctor lists them)";
        out.report.status = ExitUsage;
        return out;
    }
    ScanResult found = scanPlant(session, scan, sweep);
    std::vector<NamedModule> named;
    for (const PlanEntry& entry : plan.entries) {
        NamedModule m{entry.mac, {}};
        if (const auto to = addressNamedBy(entry.changes))
            m.at.push_back(*to); // commissioned there by an earlier run
        named.push_back(std::move(m));
    }
    findNamedModules(session, scan, sweep, named, found);
    if (stopSignal() != 0) {
        out.stoppedBeforeStores = true;
        return out;
    }
    CommissionGroups groups = groupCommission(input, found.rows, session.runner.interfaces());

    for (std::size_t i : groups.withoutAddress) {
        const CommissionedModule& m = groups.modules[i];
        out.refusals.push_back(m.entry->where + ": " + macText(m.entry->mac) + " shares " +
                               ipv4Text(m.current) + " with other modules, and the plan gives " +
                               "it no ip of its own");
    }
    // Every clash is refused before the first pin or store of the run.
    if (groups.withoutAddress.empty()) {
        std::vector<Ipv4> own;
        for (const platform::InterfaceInfo& i : session.runner.interfaces())
            own.push_back(i.address);
        out.clashes =
            commissionClashes(groups.wanted, heldAddresses(found.rows), own, groups.sharedAgain);
        for (const CommissionClash& clash : out.clashes)
            out.refusals.push_back("address clash, " + clashText(clash));
    }
    if (!out.refusals.empty()) {
        out.report = refusedReport(groups, out.clashes);
        return out;
    }

    CommissionRun run(session, session.common, scan, options, found, groups);
    if (onProgress)
        run.onStep = [&](std::size_t k, CommissionStep step, bool ok) {
            const CommissionedModule& m = groups.modules[groups.orderIndex[k]];
            onProgress({m.entry->mac, m.current, m.readBackAt, step, ok, ok ? "" : m.reason});
        };
    run.runAll();
    // Whatever ended the run, no pin stays behind.
    removePins(groups.modules, session);

    out.report = commissionReport(groups, run.order);
    if (run.journalSaid)
        out.report.journal = run.journalFile.name();
    if (run.journalFailed)
        out.report.status = ExitUsage;
    return out;
}

} // namespace e2r::fleet
