// Backups and journals: one JSON array of records. Written to a temporary name in the
// target's folder and renamed over it, so that a failed run never leaves half a file or
// the temporary file behind.
#pragma once

#include "fleet/record_json.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace e2r::fleet {

struct BackupRecords {
    std::vector<ModuleConfig> records;
    std::string error; // empty when good; else names the entry
};

BackupRecords parseBackup(std::string_view text);
std::string backupText(const std::vector<ModuleConfig>& records);

// Reads a whole file; false with the system's reason in `error`.
bool readWholeFile(const std::string& path, std::string& text, std::string& error);
// Writes `text` to `path` by way of a temporary file beside it; false with the reason.
bool writeFileReplacing(const std::string& path, std::string_view text, std::string& error);

} // namespace e2r::fleet
