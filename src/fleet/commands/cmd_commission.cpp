// e2r-fleet commission PLAN: modules that answer at one shared address (new units at their
// factory address) given addresses of their own, each reached alone through a neighbour
// pin of the shared address to its MAC. The order of pins, fetches and stores is the pure
// CommissionOrder's, CommissionRun carries its steps out; this file reads the plan, checks
// it against the scan and reports.
#include "fleet/commands/commands.hpp"
#include "fleet/commands/write_command.hpp"
#include "fleet/files/disk.hpp"
#include "fleet/platform/stop_request.hpp"
#include "fleet/values/text.hpp"
#include "fleet/writes/clash_check.hpp"
#include "fleet/writes/commission_clash.hpp"
#include "fleet/writes/commission_pins.hpp"
#include "fleet/writes/commission_plan.hpp"
#include "fleet/writes/commission_results.hpp"
#include "fleet/writes/commission_run.hpp"
#include "fleet/writes/journal.hpp"
#include "net/neighbour_pins.hpp"

namespace e2r::fleet {

int commissionCommand(const CommonOptions& common, const ScanOptions& scan,
                      const CommissionOptions& options) {
    std::string error;
    std::vector<CommissionInput> inputs;
    for (const std::string& file : options.plans) {
        std::string text;
        if (!files::readFile(file, text, error)) {
            sayError("cannot read " + file + ": " + error);
            return ExitUsage;
        }
        inputs.push_back(readCommissionInput(text));
        if (!inputs.back().plan.error.empty()) {
            sayError(file + ", " + inputs.back().plan.error);
            return ExitUsage;
        }
    }
    std::vector<std::string> notes;
    const CommissionInput input = mergeCommissionInputs(inputs, options.plans, notes, error);
    if (!error.empty()) {
        sayError(error);
        return ExitUsage;
    }
    for (const std::string& note : notes)
        sayNote(note);
    const Plan& plan = input.plan;
    std::vector<Ipv4> sweep;
    if (!sweepAddresses(scan, sweep) || !journalOptionUsable(options.journal))
        return ExitUsage;
    // The right first: without it nothing is sent, not even the scan.
    const platform::PinRight right = platform::neighbourPinRight();
    if (!right.held) {
        sayError("cannot pin addresses in the neighbour table: " + right.cause);
        sayNote(right.remedy);
        return ExitUsage;
    }

    Session session(common);
    if (const auto status = session.open())
        return *status;
    removeLeftBehindPins(session);
    if (plan.entries.empty())
        return finishResults(common, WriteReport{}, options.dryRun);
    if (!session.canScan(sweep))
        return ExitUsage;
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
        sayError("stopped before anything was stored");
        return 128 + stopSignal();
    }
    CommissionGroups groups = groupCommission(input, found.rows, session.runner.interfaces());

    if (!groups.withoutAddress.empty()) {
        for (std::size_t i : groups.withoutAddress) {
            const CommissionedModule& m = groups.modules[i];
            sayError(m.entry->where + ": " + macText(m.entry->mac) + " shares " +
                     ipv4Text(m.current) + " with other modules, and the plan gives it no ip " +
                     "of its own");
        }
        sayError("nothing was stored: give each module an address of its own");
        return ExitUsage;
    }
    // Every clash is refused before the first pin or store of the run.
    const std::vector<HeldAddress> held = heldAddresses(found.rows);
    std::vector<Ipv4> own;
    for (const platform::InterfaceInfo& i : session.runner.interfaces())
        own.push_back(i.address);
    const std::vector<CommissionClash> clashes =
        commissionClashes(groups.wanted, held, own, groups.sharedAgain);
    for (const CommissionClash& clash : clashes)
        sayError("address clash, " + clashText(clash));
    if (!clashes.empty()) {
        sayError("nothing was stored: give each module an address of its own");
        return ExitUsage;
    }

    CommissionRun run(session, common, scan, options, found, groups);
    run.runAll();
    // Whatever ended the run, no pin stays behind.
    removePins(groups.modules, session);

    WriteReport result = commissionReport(groups, run.order);
    if (run.journalFailed)
        result.status = ExitUsage;
    const int status = finishResults(common, result, options.dryRun || options.diff);
    if (stopSignal() != 0) {
        if (run.journalSaid)
            sayError("stopped; e2r-fleet commission " + run.journalFile.name() +
                     " rolls back what was stored");
        return 128 + stopSignal();
    }
    return status;
}

} // namespace e2r::fleet
