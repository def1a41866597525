#include "fleet/commands/commands.hpp"
#include "fleet/files/disk.hpp"
#include "fleet/values/address_lists.hpp"
#include "fleet/values/backup_file.hpp"
#include "fleet/values/text.hpp"
#include "fleet/writes/backup_out.hpp"
#include "fleet/writes/results.hpp"

#include <chrono>
#include <set>

namespace e2r::fleet {

int backupCommand(const CommonOptions& common, const ScanOptions& scan,
                  const BackupOptions& backup) {
    std::vector<Ipv4> given;
    if (std::string error; !parseModuleAddresses(backup.addresses, given, error)) {
        sayError(error);
        return ExitUsage;
    }
    if (!given.empty() && (!scan.ranges.empty() || !scan.hostsFiles.empty())) {
        // Either the modules are named or a scan finds them: taking one would drop the other.
        sayError("give module addresses or --range/--hosts to scan, not both");
        return ExitUsage;
    }
    std::vector<Ipv4> sweep;
    if (given.empty() && !sweepAddresses(scan, sweep))
        return ExitUsage;

    Session session(common);
    if (const auto status = session.open())
        return *status;
    if (!session.canAsk(given))
        return ExitUsage;
    int status = ExitOk;
    std::vector<Ipv4> modules = given;
    if (given.empty()) {
        if (!session.canScan(sweep))
            return ExitUsage;
        const ScanResult found = scanPlant(session, scan, sweep);
        if (session.cutOff)
            status = ExitModuleProblem; // a scan cut off at its bound may have missed modules
        if (scan.expect > 0 && found.distinctMacs < scan.expect) {
            sayError(std::to_string(found.distinctMacs) + " modules answered, " +
                     std::to_string(scan.expect) + " were expected");
            status = ExitModuleProblem;
        }
        const std::vector<Ipv4> shared = sharedAddresses(found.rows);
        std::set<Ipv4> taken;
        for (const ScanRow& row : found.rows) {
            if (std::find(shared.begin(), shared.end(), row.ip) != shared.end()) {
                sayError(macText(row.mac) + " at " + ipv4Text(row.ip) + ": failed: " +
                         sharedAddressReason() + ": another module answers at this address");
                status = ExitModuleProblem;
                continue;
            }
            const Ipv4 address = row.ip;
            if (taken.insert(address).second)
                modules.push_back(address);
        }
    }

    std::vector<ModuleConfig> records;
    if (!fetchRecords(session, modules, records))
        status = ExitModuleProblem;
    if (session.reportDrops())
        status = ExitModuleProblem; // the scan may have missed modules
    if (const int stopped = session.stoppedStatus()) {
        // Part of the plant is no backup of it: nothing is written.
        sayError("stopped; no backup was written");
        return stopped;
    }

    if (backup.out.empty()) {
        printOut(backupText(records));
        return status;
    }
    // Whatever made the status 1 (a module without a record, a shared address, too few
    // modules, a scan cut off or short of room) may have left a module out.
    const BackupOut written = writeBackupOut(files::systemDisk(), backup.out, records,
                                             status == ExitOk, std::chrono::system_clock::now());
    for (const std::string& line : written.errors)
        sayError(line);
    if (!written.note.empty())
        sayNote(written.note);
    return written.status != ExitOk ? written.status : status;
}

} // namespace e2r::fleet
