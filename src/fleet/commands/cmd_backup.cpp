#include "fleet/commands/commands.hpp"
#include "fleet/files/disk.hpp"
#include "fleet/values/address_lists.hpp"
#include "fleet/values/backup_file.hpp"
#include "fleet/values/text.hpp"
#include "fleet/writes/journal.hpp"
#include "fleet/writes/results.hpp"

#include <chrono>
#include <set>

namespace e2r::fleet {

namespace {

// The MACs of the old file's backup that `records` lack, in its order. A file that cannot
// be read or is no backup names none: the write that follows says what stands in its way.
std::vector<Mac> macsNotBackedUpAgain(files::Disk& disk, const std::string& path,
                                      const std::vector<ModuleConfig>& records) {
    std::vector<Mac> missing;
    std::string text, error;
    if (!disk.read(path, files::ReadLimit, text, error))
        return missing;
    const BackupRecords old = parseBackup(text);
    if (!old.error.empty())
        return missing;
    std::set<Mac> now;
    for (const ModuleConfig& record : records)
        now.insert(readField<6>(record.bytes, cfg::macAddress));
    for (const ModuleConfig& record : old.records) {
        const Mac mac = readField<6>(record.bytes, cfg::macAddress);
        if (now.count(mac) == 0)
            missing.push_back(mac);
    }
    return missing;
}

// A backup that may lack a module never takes the place of one that may hold it: the old
// file stays whole, and what was read goes to a new file beside it, which never replaces
// one. Returns the status to end with.
int writeBackup(const std::string& out, const std::vector<ModuleConfig>& records, bool complete,
                int status) {
    files::Disk& disk = files::systemDisk();
    const std::string text = backupText(records);
    bool keepOld = false;
    if (disk.exists(out)) {
        const std::vector<Mac> missing = macsNotBackedUpAgain(disk, out, records);
        if (!missing.empty()) {
            std::string named;
            for (std::size_t i = 0; i < missing.size() && i < 10; ++i)
                named += (i == 0 ? " " : ", ") + macText(missing[i]);
            if (missing.size() > 10)
                named += " ...";
            sayError(std::to_string(missing.size()) + " module" + (missing.size() == 1 ? "" : "s") +
                     " the last backup in " + out + " named " +
                     (missing.size() == 1 ? "is" : "are") + " not in this one:" + named);
        }
        keepOld = !missing.empty() || !complete;
    }
    if (!keepOld) {
        std::string error;
        if (disk.write(out, text, files::Placement::Replace, error) !=
            files::WriteResult::Written) {
            sayError("cannot write " + out + ": " + error);
            return ExitUsage;
        }
        sayNote(std::to_string(records.size()) + " records written to " + out + ".");
        return status;
    }
    if (records.empty()) {
        sayError(out + " is kept as it was; no record was read, so nothing is written beside it");
        return ExitModuleProblem;
    }
    const std::string beside = out + ".partial-" + journalStamp(std::chrono::system_clock::now());
    std::string error;
    if (disk.write(beside, text, files::Placement::Exclusive, error) !=
        files::WriteResult::Written) {
        sayError(out + " is kept as it was; cannot write the records read to " + beside + ": " +
                 (error.empty() ? "the name is taken" : error));
        return ExitUsage;
    }
    sayError(out + " is kept as it was; the " + std::to_string(records.size()) +
             " records read are in " + beside);
    return ExitModuleProblem;
}

} // namespace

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
    return writeBackup(backup.out, records, status == ExitOk, status);
}

} // namespace e2r::fleet
