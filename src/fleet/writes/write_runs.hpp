// The builders of every kind of write run (a plan, a restore, a set): each takes what the
// run is asked to store and what is known of the plant, and returns the whole run — each
// target with where it is, how it was reached, the move its record names and the values it
// refuses, and the settings with the scan's holders and the part of the plant the scan
// covered. Every face (the command line, the server) builds its runs here and fills no
// WriteTarget itself, so none can store what another refuses.
#pragma once

#include "fleet/values/fields.hpp"
#include "fleet/values/ipv4.hpp"
#include "fleet/values/plan.hpp"
#include "fleet/values/scan_rows.hpp"
#include "fleet/writes/write_modules.hpp"

#include <optional>
#include <string>
#include <vector>

namespace e2r::fleet {

// What a run knows of the plant before it fetches: the scan's rows, the blocks it swept
// (where a module's journal says to sweep for it again) and where the scan would have seen
// every module (the subnets its search reached, the addresses it swept). A new address
// outside `covered` is asked before anything is stored.
struct PlantView {
    std::vector<ScanRow> rows;
    std::vector<std::string> ranges;
    std::vector<Subnet> covered;
};

// A view with no scan: every new address is asked.
PlantView unscannedPlant();

struct WriteRun {
    std::vector<WriteTarget> targets;
    WriteSettings settings;
};

// A plan keyed by MAC: each entry's module located in the scan; an entry whose module shares
// its address with another fails untouched (commission reaches it).
WriteRun planRun(const Plan& plan, const PlantView& plant);

// Records stored whole onto the modules with their MACs, located in the scan.
WriteRun restoreRun(const std::vector<ModuleConfig>& records, const PlantView& plant);

// One record onto the module at `to`: it must carry the record's MAC unless `force` (a
// replaced unit); `keepMac` keeps the unit's own MAC and address.
WriteRun restoreOntoRun(const ModuleConfig& record, const Ipv4& to, bool force, bool keepMac,
                        const PlantView& plant);

// Fields of one module at `address` (with `mac` where the face knows it).
WriteRun setRun(const Ipv4& address, const std::optional<Mac>& mac, std::vector<Change> changes,
                const PlantView& plant);

// True when the changes give the module another MAC: the run then needs a scan of the
// plant to know who else answers with it.
bool changesMac(const std::vector<Change>& changes);

} // namespace e2r::fleet
