// The verified write of many records (set, restore, apply): fetch each module's record, check
// the run for address clashes, write the journal of the records as they were, store what
// differs with a read-back, and name each module's result. It talks to the modules only
// through a ModuleLink, and writes the journal only through the link's disk.
#pragma once

#include "fleet/exit_codes.hpp"
#include "fleet/module_link.hpp"
#include "fleet/values/backup_file.hpp"
#include "fleet/values/ipv4.hpp"
#include "fleet/writes/clash_check.hpp"
#include "fleet/writes/results.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace e2r::fleet {

// One module a verified write is for.
struct WriteTarget {
    std::optional<Mac> mac;      // the fetched record must carry it (restore, apply)
    std::optional<Ipv4> address; // none: not found
    std::string failure;         // set: the module ends failed with this reason, untouched
    // The fixed address the record to store names, where known before the fetch: the clash
    // check then refuses a move onto a held address before anything more is sent.
    std::optional<Ipv4> movesTo;
    // The record to store, given the one fetched.
    std::function<ModuleConfig(const ModuleConfig&)> desired;
    Reach reach; // how it was reached, for the journal (its `at` is `address`)
    // Why the run is refused, given the record fetched (a plan's value that may only keep
    // what the record holds); empty: not refused.
    std::function<std::string(const ModuleConfig&)> refusal;
};

struct WriteSettings {
    bool dryRun = false;
    bool verify = true;
    // Where the journal goes, a new file written before the first store; empty: a new
    // default name in `journalDir` (empty: the current folder).
    std::string journalPath;
    std::string journalDir;
    // Who answers where, for the clash check: the scan's holders, complete within `covered`
    // (the subnets its search reached, the addresses it swept). Every address a store would
    // give a module outside `covered` is asked first: a run without a scan asks at each.
    std::vector<Holder> holders;
    std::vector<Subnet> covered;
    // Called once with each row (its target's index) as it becomes final, in the order the
    // rows end: those settled before any store (refused, unchanged, not found ...) when
    // the stores start or the run ends, each store's as it ends (the server's live events).
    // `journal`: the run's journal, once written (before any store's row); else empty.
    std::function<void(std::size_t, const ResultRow&, const std::string& journal)> onRowDone;
    // Set by whoever runs it from outside the process (the server's Stop): once true, the
    // run stops as on the operator's first stop request (ModuleLink::runStopAsked).
    std::shared_ptr<const std::atomic<bool>> stop;
};

struct WriteReport {
    std::vector<ResultRow> rows;
    int status = ExitOk;
    std::string journal; // the journal this run wrote, empty when it stored nothing
};
WriteReport writeModules(ModuleLink& link, const std::vector<WriteTarget>& targets,
                         WriteSettings settings);

} // namespace e2r::fleet
