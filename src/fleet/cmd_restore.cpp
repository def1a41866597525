/*
 * Stores records from a backup file back onto modules, matched by MAC. What can be judged from the
 * file and the options is checked before the session opens. After that either --to names the one
 * address, or a scan finds where each chosen MAC answers now. Both ways build a list of
 * WriteTargets for writeModules, whose report finishResults turns into the exit status.
 */
#include "fleet/address_lists.hpp"
#include "fleet/backup_file.hpp"
#include "fleet/commands.hpp"
#include "fleet/fields.hpp"
#include "fleet/text.hpp"

#include <map>

namespace e2r::fleet {

int restoreCommand(const CommonOptions& common, const ScanOptions& scan,
                   const RestoreOptions& restore) {
    std::string text, error;
    if (!readWholeFile(restore.file, text, error)) {
        sayError("cannot read " + restore.file + ": " + error);
        return ExitUsage;
    }
    const BackupRecords backup = parseBackup(text);
    if (!backup.error.empty()) {
        sayError(restore.file + ", " + backup.error);
        return ExitUsage;
    }

    // The records chosen, in the file's order.
    std::vector<Mac> only;
    for (const std::string& typed : restore.only) {
        const auto mac = parseMacAddress(typed);
        if (!mac) {
            sayError("invalid MAC \"" + typed + "\" after --only");
            return ExitUsage;
        }
        // A typed MAC that the file lacks ends the command, so a typing error cannot pass as a
        // restore that had less to do.
        bool inFile = false;
        for (const ModuleConfig& record : backup.records)
            inFile = inFile || readField<6>(record.bytes, cfg::macAddress) == *mac;
        if (!inFile) {
            sayError("no record in " + restore.file + " has the MAC " + macText(*mac));
            return ExitUsage;
        }
        only.push_back(*mac);
    }
    std::vector<ModuleConfig> chosen;
    std::map<Mac, std::size_t> entryOf;
    for (std::size_t n = 0; n < backup.records.size(); ++n) {
        const ModuleConfig& record = backup.records[n];
        const Mac mac = readField<6>(record.bytes, cfg::macAddress);
        if (!only.empty() && std::find(only.begin(), only.end(), mac) == only.end())
            continue;
        // The map keeps entry numbers counted from 1. With one MAC in entries 2 and 5, emplace
        // fails at n = 4 and the message names entry 5 and, from it->second, entry 2. Records left
        // out by --only were skipped above, so duplicates among them do not matter.
        const auto [it, fresh] = entryOf.emplace(mac, n + 1);
        if (!fresh) {
            sayError(restore.file + ", entry " + std::to_string(n + 1) + ": the MAC " +
                     macText(mac) + " is also in entry " + std::to_string(it->second) +
                     "; which one to restore is not clear");
            return ExitUsage;
        }
        chosen.push_back(record);
    }

    std::optional<Ipv4> to;
    if (!restore.to.empty()) {
        to = parseModuleAddress(restore.to, error);
        if (!to) {
            sayError(error + " after --to");
            return ExitUsage;
        }
        // Counted after --only has filtered, so a file with a single record needs no --only here.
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
    std::vector<Ipv4> sweep;
    if (!to && !sweepAddresses(scan, sweep))
        return ExitUsage;

    Session session(common);
    if (const auto status = session.open())
        return *status;
    if (to && !session.canAsk({*to}))
        return ExitUsage;
    std::vector<WriteTarget> targets;
    std::optional<ScanResult> found;
    // The loop below reads found only without --to and only when a record is chosen, which is this
    // same condition; loosening one without the other would read an empty optional.
    if (!to && !chosen.empty()) {
        if (!session.canScan(sweep))
            return ExitUsage;
        found = scanPlant(session, scan, sweep);
    }
    for (const ModuleConfig& record : chosen) {
        WriteTarget target;
        const Mac mac = readField<6>(record.bytes, cfg::macAddress);
        target.mac = mac;
        // The current configuration is ignored: the whole record replaces it. The lambda holds its
        // own copy of the record.
        target.desired = [record](const ModuleConfig&) { return record; };
        // With DHCP on, the address in the record need not be the one the module will use, so
        // movesTo stays unset.
        if (!dhcpEnabled(record))
            target.movesTo = readField<4>(record.bytes, cfg::ipAddress);
        if (to) {
            target.address = *to;
            if (restore.force)
                target.mac.reset(); // replacing a broken unit: whatever MAC answers there
        } else {
            const Location location = locateModule(found->rows, mac);
            // A MAC the scan did not see leaves address unset. A shared address sets both address
            // and failure, so the row can still say where the module answered.
            if (location.kind != Location::Kind::NotFound)
                target.address = location.address;
            if (location.kind == Location::Kind::SharedAddress)
                target.failure = sharedAddressReason();
        }
        targets.push_back(std::move(target));
    }
    WriteSettings settings;
    settings.dryRun = restore.dryRun;
    if (found)
        settings.holders = holdersOf(found->rows); // else (--to) asked at the new address
    WriteReport report = writeModules(session, targets, settings);
    // A forced store names the record's MAC, the one the unit now carries.
    for (std::size_t i = 0; i < report.rows.size(); ++i) {
        // --force without --to was refused above, so chosen holds exactly one record here. The
        // shared index relies on the report's rows following the order of targets.
        if (restore.force && report.rows[i].result != "failed")
            report.rows[i].mac = readField<6>(chosen[i].bytes, cfg::macAddress);
    }
    return finishResults(common, report, restore.dryRun);
}

} // namespace e2r::fleet
