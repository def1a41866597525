// What every command that talks to modules shares: its options, the opened socket with the
// interfaces chosen, the scan (search and sweep merged into rows) and fetching many records.
// The verified write of many records (set, restore, apply) is in writes/write_modules.hpp.
#pragma once

#include "fleet/exit_codes.hpp"
#include "fleet/messages.hpp"
#include "fleet/module_link.hpp"
#include "fleet/options.hpp"
#include "fleet/platform/runner.hpp"
#include "fleet/sweep_addresses.hpp"
#include "fleet/values/scan_rows.hpp"
#include "fleet/writes/write_modules.hpp"
#include "fleet/writes/write_runs.hpp"

#include <cstddef>
#include <optional>
#include <vector>

namespace e2r::fleet {

// Holds the runner, built before the link that runs over it.
struct RunnerHolder {
    Runner runner;
};

// A link over the fleet's socket, the process's own stop requests and terminal, and the
// system's disk.
class Session : public RunnerHolder, public ModuleLink {
  public:
    explicit Session(const CommonOptions& common);

    // Opens the socket and chooses the interfaces; on failure writes the cause (and the
    // remedy) and returns the exit status to end with.
    std::optional<int> open();

    // False, with the reason said, when a scan has nothing to go on: no interface is up to
    // search on and no address to sweep.
    bool canScan(const std::vector<Ipv4>& sweep) const;

    std::vector<platform::InterfaceInfo> chosen;
};

struct ScanResult {
    std::vector<ScanRow> rows;
    std::size_t distinctMacs = 0;
    std::vector<Sighting> sightings; // every reply the rows were built from
};
ScanResult scanPlant(Session& session, const ScanOptions& scan, const std::vector<Ipv4>& sweep);

// What a write run knows of the plant from a scan of `scan` with `sweep`: its rows, its
// ranges, and where it would have seen every module (the searched interfaces' subnets and
// the swept addresses).
PlantView plantView(const Session& session, const ScanOptions& scan, const std::vector<Ipv4>& sweep,
                    std::vector<ScanRow> rows);
// A module a write run names by its MAC, and the addresses its plan, backup or journal
// gives for it (where it was, where the run moves it).
struct NamedModule {
    Mac mac{};
    std::vector<Ipv4> at;
};
// On a network that loses datagrams, a module the scan did not list may still be there:
// for each named MAC the rows lack, searches again, then fetches at the addresses given,
// and adds to `found` what answered (every record fetched: a module of another MAC there
// holds that address). Says on standard error what it found so.
void findNamedModules(Session& session, const ScanOptions& scan, const std::vector<Ipv4>& sweep,
                      const std::vector<NamedModule>& named, ScanResult& found);

// Fetches from every address at once: the records of those that answered, in the addresses'
// order, and each that did not named on standard error. False when one did not answer.
bool fetchRecords(ModuleLink& session, const std::vector<Ipv4>& addresses,
                  std::vector<ModuleConfig>& records);

} // namespace e2r::fleet
