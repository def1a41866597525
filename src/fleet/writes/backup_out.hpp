// `backup --out FILE`: a backup never takes the place of one that may hold more. When the run
// may lack a module, or the old file names a MAC the new records lack, the old file stays
// whole and the records read go to a new file beside it, which never replaces one.
#pragma once

#include "fleet/files/disk.hpp"
#include "protocol/records.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace e2r::fleet {

struct BackupOut {
    int status = 0;                  // ExitOk written, ExitModuleProblem kept, ExitUsage failed
    bool replaced = false;           // `path` now holds the records
    std::string beside;              // the new file the records went to instead, if any
    std::vector<std::string> errors; // for standard error, in order
    std::string note;                // "N records written to FILE."
};

// `complete`: nothing in the run says a module may be missing (every record came, enough
// answered, nothing was cut off or dropped). An old file that cannot be read or is no backup
// names no MAC: the write that follows says what stands in its way.
BackupOut writeBackupOut(files::Disk& disk, const std::string& path,
                         const std::vector<ModuleConfig>& records, bool complete,
                         std::chrono::system_clock::time_point now);

} // namespace e2r::fleet
