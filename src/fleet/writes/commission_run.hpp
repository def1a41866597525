// The pinned write of a commission run: each module's steps as CommissionOrder gives them
// (its pin, fetch, store after the journal, read-back, unpin), carried out over the engine
// and the runner, one module a shared address at a time.
#pragma once

#include "fleet/session.hpp"
#include "fleet/writes/commission_order.hpp"
#include "fleet/writes/commission_plan.hpp"
#include "fleet/writes/journal.hpp"

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace e2r::fleet {

// The run's state in the open: after runAll the command reads the order's ends and the
// journal from it.
struct CommissionRun {
    CommissionRun(Session& runSession, const CommonOptions& common, const ScanOptions& scanOptions,
                  const CommissionOptions& options, const ScanResult& scanned,
                  CommissionGroups& groups);

    // Runs the order to its end: finished, stopped, or cut by the runner's time bound.
    void runAll();

    Session& session;
    const ScanOptions& scan;
    const ScanResult& found;
    std::vector<CommissionedModule>& modules;
    const std::vector<std::size_t>& orderIndex;
    const std::vector<WantedAddress>& planned; // where the clash check saw each module go
    std::string error;

    // Written again before each store, so that it holds every record a store has left.
    RunJournal journalFile;
    std::vector<ModuleConfig> journal;
    std::vector<Reach> reaches;
    bool journalFailed = false;
    bool journalSaid = false;

    Engine engine;
    const Millis settle;
    CommissionOrder order;
    std::vector<std::optional<std::size_t>> moduleOfJob;
    std::deque<CommissionOrder::Due> due;
    bool stopping = false;
    // Told of each step as it ends (module of the order, its step, whether it went well),
    // before the order moves on: the progress a face shows.
    std::function<void(std::size_t, CommissionStep, bool)> onStep;

  private:
    void submit(std::size_t k, JobId job);
    void report(std::size_t k, bool ok, bool changeNeeded = true);
    // Carries out every step due; the synchronous ones (pins) report at once.
    void carryOut();
    void completed(JobId job);
    void onCompletion(JobId job);
};

} // namespace e2r::fleet
