// The clash check at its place in a write run: after the records are fetched, before the
// journal and the first store, and once before the fetch with the moves the targets name,
// so that a clash the scan shows sends nothing more. A run without a scan (set, restore
// --to) first asks at each new address who answers there.
#pragma once

#include "fleet/writes/clash_check.hpp"
#include "fleet/writes/write_modules.hpp"

#include <cstddef>
#include <vector>

namespace e2r::fleet {

// Before any record is fetched: who answers at the new addresses the targets name (a
// fetch at each when `holders` is none), then, in a real run, the clashes of the moves of
// the targets known by MAC. True when refused: nothing more is sent.
bool refusedBeforeFetch(ModuleLink& session, const std::vector<WriteTarget>& targets,
                        std::optional<std::vector<Holder>>& holders, bool dryRun,
                        WriteReport& report);

// After the fetch: checks `run` (each module's row index in `rowOf`). On a clash or an invalid
// value it names each on standard error, marks the rows (the modules in a clash failed with its
// reason; with a real run the others "not stored"), sets the status to 2 and returns true: the run
// stores nothing. `holders`: the scan's, or none to fetch at the new addresses.
bool refusedForClashes(ModuleLink& session, const std::vector<RunModule>& run,
                       const std::vector<std::size_t>& rowOf,
                       const std::optional<std::vector<Holder>>& holders, bool dryRun,
                       WriteReport& report);

} // namespace e2r::fleet
