// e2r-fleet commission PLAN: modules that answer at one shared address (new units at their
// factory address) given addresses of their own, each reached alone through a neighbour
// pin of the shared address to its MAC. The order of pins, fetches and stores is the pure
// CommissionOrder's, the one pipeline of every face (writes/commission_pipeline) carries the
// run out; this file reads the plan files and says the outcome.
#include "fleet/commands/commands.hpp"
#include "fleet/commands/write_command.hpp"
#include "fleet/files/disk.hpp"
#include "fleet/platform/stop_request.hpp"
#include "fleet/writes/commission_pipeline.hpp"
#include "fleet/writes/commission_plan.hpp"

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
    std::vector<Ipv4> sweep;
    if (!sweepAddresses(scan, sweep) || !journalOptionUsable(options.journal))
        return ExitUsage;
    // The right first: without it nothing is sent, not even the scan.
    if (const auto missing = missingPinRight()) {
        sayError("cannot pin addresses in the neighbour table: " + missing->cause);
        sayNote(missing->remedy);
        return ExitUsage;
    }

    Session session(common);
    if (const auto status = session.open())
        return *status;
    const CommissionOutcome outcome = runCommission(session, scan, sweep, options, input);
    if (outcome.noRight) {
        sayError("cannot pin addresses in the neighbour table: " + outcome.noRight->cause);
        sayNote(outcome.noRight->remedy);
        return ExitUsage;
    }
    if (!outcome.notRun.empty())
        return ExitUsage; // said as it was found
    if (outcome.stoppedBeforeStores) {
        sayError("stopped before anything was stored");
        return 128 + stopSignal();
    }
    if (!outcome.refusals.empty()) {
        for (const std::string& refusal : outcome.refusals)
            sayError(refusal);
        sayError("nothing was stored: give each module an address of its own");
        return ExitUsage;
    }
    const int status = finishResults(common, outcome.report, options.dryRun || options.diff);
    if (stopSignal() != 0) {
        if (!outcome.report.journal.empty())
            sayError("stopped; e2r-fleet commission " + outcome.report.journal +
                     " rolls back what was stored");
        return 128 + stopSignal();
    }
    return status;
}

} // namespace e2r::fleet
