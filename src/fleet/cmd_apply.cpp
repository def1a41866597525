/*
 * Carries out a plan by finding its modules by MAC in a scan and handing one write target for each
 * entry to writeModules. The plan and the sweep are checked before the session opens, so a bad
 * file or option ends the run with ExitUsage before any scan. Each target carries a function that
 * computes the wanted record from the current one, or a failure reason when the module shares its
 * address. finishResults turns the report into the exit status.
 */
#include "fleet/address_lists.hpp"
#include "fleet/backup_file.hpp"
#include "fleet/commands.hpp"
#include "fleet/plan.hpp"

#include <chrono>
#include <cstdio>

namespace e2r::fleet {

// e2r-fleet-journal-20261224T123456Z.json: sorts by time, and holds no character that a
// Windows file name refuses.
std::string defaultJournalName() {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto today = floor<days>(now);
    const year_month_day date{today};
    // What is left of the day: 45296 seconds splits into 12 h, 34 min and 56 s. The clock counts
    // in UTC, hence the Z.
    const hh_mm_ss time{now - today};
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02u%02uT%02d%02d%02dZ", int{date.year()},
                  unsigned{date.month()}, unsigned{date.day()},
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return std::string("e2r-fleet-journal-") + stamp + ".json";
}

int applyCommand(const CommonOptions& common, const ScanOptions& scan, const ApplyOptions& apply) {
    std::string text, error;
    if (!readWholeFile(apply.plan, text, error)) {
        sayError("cannot read " + apply.plan + ": " + error);
        return ExitUsage;
    }
    const Plan plan = readPlan(text);
    if (!plan.error.empty()) {
        sayError(apply.plan + ", " + plan.error);
        return ExitUsage;
    }
    std::vector<Ipv4> sweep;
    if (!sweepAddresses(scan, sweep))
        return ExitUsage;

    Session session(common);
    if (const auto status = session.open())
        return *status;
    // Stays empty for a plan without entries; the loop below then has nothing to do and does not
    // dereference it.
    std::optional<ScanResult> found;
    if (!plan.entries.empty()) {
        if (!session.canScan(sweep))
            return ExitUsage;
        found = scanPlant(session, scan, sweep);
    }
    std::vector<WriteTarget> targets;
    bool shared = false;
    for (const PlanEntry& entry : plan.entries) {
        WriteTarget target;
        target.mac = entry.mac;
        const Location location = locateModule(found->rows, entry.mac);
        if (location.kind != Location::Kind::NotFound)
            target.address = location.address;
        if (location.kind == Location::Kind::SharedAddress) {
            target.failure = sharedAddressReason();
            shared = true;
        }
        // Works on the record as it is when called, so fields the plan does not name keep their
        // values. It holds a reference to the entry, so `plan` must outlive writeModules.
        target.desired = [&entry](const ModuleConfig& current) {
            ModuleConfig next = current;
            for (const Change& change : entry.changes)
                applyChange(next, change);
            return next;
        };
        targets.push_back(std::move(target));
    }
    if (shared)
        sayNote("Modules of the plan share an address; e2r-fleet commission " + apply.plan +
                " reaches each alone through a neighbour pin of its MAC.");
    WriteSettings settings;
    settings.dryRun = apply.dryRun;
    settings.journalPath = apply.journal.empty() ? defaultJournalName() : apply.journal;
    const WriteReport report = writeModules(session, targets, settings);
    return finishResults(common, report, apply.diff || apply.dryRun);
}

} // namespace e2r::fleet
