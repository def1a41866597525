// A commission run's modules: the plan (or the backup or journal whose whole records put
// every module back as it was) read, and each module placed where the scan found it, alone
// at its address or sharing it with others and so reached through a pin.
#pragma once

#include "fleet/engine/engine.hpp"
#include "fleet/values/backup_file.hpp"
#include "fleet/values/plan.hpp"
#include "fleet/values/scan_rows.hpp"
#include "fleet/writes/commission_clash.hpp"
#include "fleet/writes/commission_order.hpp"
#include "net/interface_info.hpp"
#include "net/neighbour_pins.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace e2r::fleet {

struct CommissionInput {
    BackupRecords backup;
    bool whole = false; // a backup or journal: the plan's entries are its records
    Plan plan;
};
// A backup or journal (whole records) puts every module back as it was, also at an
// address that several of them share again; anything else is a plan.
CommissionInput readCommissionInput(const std::string& text);
// Several journals or backups as one (a run stopped, killed and run again leaves several):
// each MAC's record from the first file that holds it, as restore takes them; a MAC taken
// from an earlier file is named in `notes`. A plan among them, or a MAC twice in one file,
// is an error. One input is returned as it is.
CommissionInput mergeCommissionInputs(const std::vector<CommissionInput>& inputs,
                                      const std::vector<std::string>& names,
                                      std::vector<std::string>& notes, std::string& error);

// One module of the run as the command carries it out.
struct CommissionedModule {
    const PlanEntry* entry = nullptr;
    std::optional<ModuleConfig> record; // from a backup: the whole record to store
    bool found = false;
    platform::NeighbourPin pin; // the shared address and the interface, for a pinned one
    bool pinned = false;        // the pin is in the table now
    Ipv4 current{};
    ModuleConfig before, wanted;
    std::uint16_t port = ModulePort;
    Ipv4 readBackAt{};
    Millis readBackUntil = 0;
    std::optional<JobId> job;
    std::string reason; // why it failed
};

struct CommissionGroups {
    std::vector<CommissionedModule> modules;    // one per plan entry
    std::vector<CommissionModule> orderModules; // the modules found, for CommissionOrder
    std::vector<std::size_t> orderIndex;        // order's module -> plan entry
    std::vector<WantedAddress> wanted;
    // The addresses several records of a backup go back to: shared again on purpose.
    std::vector<Ipv4> sharedAgain;
    // Plan entries of modules at a shared address that name no ip: they would stay there.
    std::vector<std::size_t> withoutAddress;
};
// The plan's modules as the scan found them; `input` outlives the groups (they point into
// its entries).
CommissionGroups groupCommission(const CommissionInput& input, const std::vector<ScanRow>& rows,
                                 const std::vector<platform::InterfaceInfo>& interfaces);

// Every address the scan saw a module hold (and answer from), for the clash check.
std::vector<HeldAddress> heldAddresses(const std::vector<ScanRow>& rows);

} // namespace e2r::fleet
