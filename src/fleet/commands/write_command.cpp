/*
 * Asks the disk whether a write command's journal name is free and, once the run is over, prints
 * its rows before its problem lines and hands back the status the report carries.
 */
#include "fleet/commands/write_command.hpp"

#include "fleet/files/disk.hpp"
#include "fleet/writes/journal.hpp"

namespace e2r::fleet {

bool journalOptionUsable(const std::string& path) {
    std::string error;
    if (journalNameFree(files::systemDisk(), path, error))
        return true;
    sayError(error);
    return false;
}

int finishResults(const CommonOptions& common, const WriteReport& report, bool withDiff) {
    printOut(resultsOutput(report.rows, common.format(), withDiff));
    for (const std::string& line : problemLines(report.rows))
        sayError(line);
    return report.status;
}

} // namespace e2r::fleet
