// The clash check at its place in a write run: after the records are fetched, before the
// journal and the first store, and once before the fetch with the moves the targets name,
// so that a clash the scan shows sends nothing more. Who answers at a new address the scan
// did not cover (a run without a scan, a router's subnet, a fixed address that only the
// fetched record names) is asked first.
#pragma once

#include "fleet/writes/clash_check.hpp"
#include "fleet/writes/write_modules.hpp"

#include <cstddef>
#include <vector>

namespace e2r::fleet {

// Who answers at the run's new addresses, as the scan saw it and as asked.
struct KnownHolders {
    std::vector<Holder> holders;
    std::vector<Subnet> covered; // where the scan saw every module
    std::vector<Ipv4> asked;     // addresses already asked
};

// Asks (one fetch each, at once) at every address of `addresses` that is outside `covered`
// and not asked yet, adding who answers to the holders. Never at an address no host may
// have, a broadcast address of the host's subnets or the host's own.
void askUncovered(ModuleLink& session, const std::vector<Ipv4>& addresses, KnownHolders& known);

// Before any record is fetched: asks at the new addresses the targets name, then, in a real
// run, checks the moves of the targets known by MAC. True when refused: nothing more is sent.
bool refusedBeforeFetch(ModuleLink& session, const std::vector<WriteTarget>& targets,
                        KnownHolders& known, bool dryRun, WriteReport& report);

// After the fetch: asks where the fetched records would move their modules (a fixed address
// that DHCP's end brings back), then checks `run` (each module's row index in `rowOf`). On
// a clash or an invalid value it names each on standard error, marks the rows (the modules
// in a clash failed with its reason; with a real run the others "not stored"), sets the
// status to 2 and returns true: the run stores nothing.
bool refusedForClashes(ModuleLink& session, const std::vector<RunModule>& run,
                       const std::vector<std::size_t>& rowOf, KnownHolders& known, bool dryRun,
                       WriteReport& report);

} // namespace e2r::fleet
