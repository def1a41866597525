#include "fleet/commands/commands.hpp"
#include "fleet/commands/write_command.hpp"
#include "fleet/files/disk.hpp"
#include "fleet/values/address_lists.hpp"
#include "fleet/values/plan.hpp"
#include "fleet/writes/journal.hpp"

#include <algorithm>

namespace e2r::fleet {

int applyCommand(const CommonOptions& common, const ScanOptions& scan, const ApplyOptions& apply) {
    std::string text, error;
    if (!files::readFile(apply.plan, text, error)) {
        sayError("cannot read " + apply.plan + ": " + error);
        return ExitUsage;
    }
    const Plan plan = readPlan(text);
    if (!plan.error.empty()) {
        sayError(apply.plan + ", " + plan.error);
        return ExitUsage;
    }
    std::vector<Ipv4> sweep;
    if (!sweepAddresses(scan, sweep) || !journalOptionUsable(apply.journal))
        return ExitUsage;

    Session session(common);
    if (const auto status = session.open())
        return *status;
    std::optional<ScanResult> found;
    if (!plan.entries.empty()) {
        if (!session.canScan(sweep))
            return ExitUsage;
        found = scanPlant(session, scan, sweep);
        std::vector<NamedModule> named;
        for (const PlanEntry& entry : plan.entries) {
            NamedModule m{entry.mac, {}};
            if (const auto to = addressNamedBy(entry.changes))
                m.at.push_back(*to); // moved there by an earlier run of the plan
            named.push_back(std::move(m));
        }
        findNamedModules(session, scan, sweep, named, *found);
    }
    WriteRun run =
        planRun(plan, found ? plantView(session, scan, sweep, found->rows) : unscannedPlant());
    const bool shared = std::any_of(run.targets.begin(), run.targets.end(),
                                    [](const WriteTarget& t) { return !t.failure.empty(); });
    if (shared)
        sayNote("Modules of the plan share an address; e2r-fleet commission " + apply.plan +
                " reaches each alone through a neighbour pin of its MAC.");
    run.settings.dryRun = apply.dryRun;
    run.settings.journalPath = apply.journal;
    const WriteReport report = writeModules(session, run.targets, run.settings);
    return finishResults(common, report, apply.diff || apply.dryRun);
}

} // namespace e2r::fleet
