#include "fleet/commands/commands.hpp"
#include "fleet/commands/write_command.hpp"
#include "fleet/files/disk.hpp"
#include "fleet/values/address_lists.hpp"
#include "fleet/values/backup_file.hpp"
#include "fleet/values/fields.hpp"
#include "fleet/values/text.hpp"
#include "fleet/writes/journal.hpp"

#include <map>

namespace e2r::fleet {

namespace {

struct Chosen {
    std::vector<ModuleConfig> records;
    std::vector<NamedModule> named; // each record's MAC, where the file says it answers
    std::vector<std::string> sweep; // the blocks the journals say to sweep for them
};

// The records to restore from every file given, in the files' order and each file's own.
// A MAC in several files is taken from the first that holds it (with the default names,
// in the shell's sorted order, the oldest journal: the state before all of those runs).
std::optional<Chosen> chooseRecords(const RestoreOptions& restore) {
    std::vector<BackupRecords> files;
    for (const std::string& file : restore.files) {
        std::string text, error;
        if (!files::readFile(file, text, error)) {
            sayError("cannot read " + file + ": " + error);
            return std::nullopt;
        }
        BackupRecords backup = parseBackup(text);
        if (!backup.error.empty()) {
            sayError(file + ", " + backup.error);
            return std::nullopt;
        }
        files.push_back(std::move(backup));
    }
    std::vector<Mac> only;
    for (const std::string& typed : restore.only) {
        const auto mac = parseMacAddress(typed);
        if (!mac) {
            sayError("invalid MAC " + quotedClip(typed) + " after --only");
            return std::nullopt;
        }
        bool inFile = false;
        for (const BackupRecords& backup : files) {
            for (const ModuleConfig& record : backup.records)
                inFile = inFile || readField<6>(record.bytes, cfg::macAddress) == *mac;
        }
        if (!inFile) {
            sayError("no record in " +
                     (restore.files.size() == 1 ? restore.files.front() : "the files given") +
                     " has the MAC " + macText(*mac));
            return std::nullopt;
        }
        only.push_back(*mac);
    }
    Chosen chosen;
    std::map<Mac, std::size_t> fileOf; // the file each MAC is taken from
    for (std::size_t f = 0; f < files.size(); ++f) {
        std::map<Mac, std::size_t> entryOf;
        for (std::size_t n = 0; n < files[f].records.size(); ++n) {
            const ModuleConfig& record = files[f].records[n];
            const Mac mac = readField<6>(record.bytes, cfg::macAddress);
            if (!only.empty() && std::find(only.begin(), only.end(), mac) == only.end())
                continue;
            const auto [it, fresh] = entryOf.emplace(mac, n + 1);
            if (!fresh) {
                sayError(restore.files[f] + ", entry " + std::to_string(n + 1) + ": the MAC " +
                         macText(mac) + " is also in entry " + std::to_string(it->second) +
                         "; which one to restore is not clear");
                return std::nullopt;
            }
            const auto [first, taken] = fileOf.emplace(mac, f);
            if (!taken) {
                sayNote(macText(mac) + ": restored from " + restore.files[first->second] +
                        ", the first file given that holds it; its record in " + restore.files[f] +
                        " is left out.");
                continue;
            }
            chosen.records.push_back(record);
            NamedModule named{mac, {readField<4>(record.bytes, cfg::ipAddress)}};
            if (const auto& reach = files[f].reaches[n]) {
                chosen.sweep.insert(chosen.sweep.end(), reach->sweep.begin(), reach->sweep.end());
                named.at.push_back(reach->at);
            }
            chosen.named.push_back(std::move(named));
        }
    }
    return chosen;
}

} // namespace

int restoreCommand(const CommonOptions& common, const ScanOptions& given,
                   const RestoreOptions& restore) {
    const auto picked = chooseRecords(restore);
    if (!picked)
        return ExitUsage;
    const std::vector<ModuleConfig>& chosen = picked->records;
    // A module a journal says was reached by a sweep is swept for again.
    ScanOptions scan = given;
    scan.ranges.insert(scan.ranges.end(), picked->sweep.begin(), picked->sweep.end());
    std::string error;

    std::optional<Ipv4> to;
    if (!restore.to.empty()) {
        to = parseModuleAddress(restore.to, error);
        if (!to) {
            sayError(error + " after --to");
            return ExitUsage;
        }
        if (chosen.size() != 1) {
            sayError("--to stores one record, and " + std::to_string(chosen.size()) +
                     " are chosen; choose one with --only MAC");
            return ExitUsage;
        }
    } else if (restore.force) {
        sayError("--force goes with --to ADDR: it stores one record onto one address whatever "
                 "its MAC");
        return ExitUsage;
    }
    if (restore.keepMac && !restore.force) {
        sayError("--keep-mac goes with --to ADDR --force: the unit there keeps its own MAC and "
                 "address and takes the rest of the record");
        return ExitUsage;
    }
    if (restore.force && !restore.keepMac) {
        // The record names another unit: the one it came from may still be on the network.
        const ModuleConfig& record = chosen.front();
        sayNote("e2r-fleet: warning: the module at " + ipv4Text(*to) + " takes the MAC " +
                macText(readField<6>(record.bytes, cfg::macAddress)) + " and the address " +
                ipv4Text(readField<4>(record.bytes, cfg::ipAddress)) +
                " of the record; if the module they belong to still answers, two modules "
                "share them (--keep-mac keeps the unit's own MAC and address)");
    }
    std::vector<Ipv4> sweep;
    if ((!to && !sweepAddresses(scan, sweep)) || !journalOptionUsable(restore.journal))
        return ExitUsage;

    Session session(common);
    if (const auto status = session.open())
        return *status;
    if (to && !session.canAsk({*to}))
        return ExitUsage;
    std::optional<ScanResult> found;
    if (!to && !chosen.empty()) {
        if (!session.canScan(sweep))
            return ExitUsage;
        found = scanPlant(session, scan, sweep);
        findNamedModules(session, scan, sweep, picked->named, *found);
    }
    WriteRun run =
        to ? restoreOntoRun(chosen.front(), *to, restore.force, restore.keepMac, unscannedPlant())
           : restoreRun(chosen,
                        found ? plantView(session, scan, sweep, found->rows) : unscannedPlant());
    WriteSettings& settings = run.settings;
    settings.dryRun = restore.dryRun;
    settings.journalPath = restore.journal;
    WriteReport report = writeModules(session, run.targets, settings);
    // A forced store names the record's MAC, the one the unit now carries.
    for (std::size_t i = 0; i < report.rows.size(); ++i) {
        if (restore.force && !restore.keepMac && report.rows[i].result != WriteResult::Failed)
            report.rows[i].mac = readField<6>(chosen[i].bytes, cfg::macAddress);
    }
    return finishResults(common, report, restore.dryRun);
}

} // namespace e2r::fleet
