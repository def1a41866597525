#include "fleet/commands/commands.hpp"
#include "fleet/files/disk.hpp"
#include "fleet/values/address_lists.hpp"
#include "fleet/values/plan.hpp"
#include "fleet/writes/journal.hpp"
#include "fleet/writes/write_command.hpp"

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
    std::vector<WriteTarget> targets;
    bool shared = false;
    for (const PlanEntry& entry : plan.entries) {
        WriteTarget target;
        target.mac = entry.mac;
        const Location location = locateModule(found->rows, entry.mac);
        if (location.kind != Location::Kind::NotFound) {
            target.address = location.address;
            target.reach = reachFromScan(found->rows, entry.mac, location.address, scan.ranges);
        }
        if (location.kind == Location::Kind::SharedAddress) {
            target.failure = sharedAddressReason();
            shared = true;
        }
        target.movesTo = addressNamedBy(entry.changes);
        target.desired = [&entry](const ModuleConfig& current) {
            ModuleConfig next = current;
            for (const Change& change : entry.changes)
                applyChange(next, change);
            return next;
        };
        target.refusal = [&entry](const ModuleConfig& current) {
            for (const Change& change : entry.changes) {
                if (std::string why = refusalOnto(current, change); !why.empty())
                    return entry.where + ": " + why;
            }
            return std::string();
        };
        targets.push_back(std::move(target));
    }
    if (shared)
        sayNote("Modules of the plan share an address; e2r-fleet commission " + apply.plan +
                " reaches each alone through a neighbour pin of its MAC.");
    WriteSettings settings;
    settings.dryRun = apply.dryRun;
    if (found)
        settings.holders = holdersOf(found->rows);
    settings.journalPath = apply.journal;
    const WriteReport report = writeModules(session, targets, settings);
    return finishResults(common, report, apply.diff || apply.dryRun);
}

} // namespace e2r::fleet
