// Backups and journals as documents: one JSON array of records. A journal's entries also
// say where and how each module was reached ("reached"), so that a roll-back finds a module
// behind a router without being told its range again.
#pragma once

#include "fleet/values/record_json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2r::fleet {

enum class ReachedBy { Search, Sweep, Address };

struct Reach {
    ReachedBy by = ReachedBy::Address;
    Ipv4 at{};
    // The CIDR blocks a scan sweeps to find the module again (its range, or the addresses
    // before and after the store); empty for a module the search finds.
    std::vector<std::string> sweep;
};

struct BackupRecords {
    std::vector<ModuleConfig> records;
    std::vector<std::optional<Reach>> reaches; // one for each record
    std::string error;                         // empty when good; else names the entry
};

BackupRecords parseBackup(std::string_view text);
std::string backupText(const std::vector<ModuleConfig>& records);
// A journal: each record with how it was reached.
std::string journalText(const std::vector<ModuleConfig>& records,
                        const std::vector<Reach>& reaches);

} // namespace e2r::fleet
