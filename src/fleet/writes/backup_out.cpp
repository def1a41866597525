/*
 * Writes the records of a backup run to the path asked for, or beside it when an existing file
 * there must be kept. The decision comes first: the old file is parsed and its MACs are compared
 * with the new records. Then exactly one write is tried, or none when the old file is kept and
 * there are no records. The outcome goes back as a status, messages and the name of any file
 * beside, and nothing is printed here.
 */
#include "fleet/writes/backup_out.hpp"

#include "fleet/exit_codes.hpp"
#include "fleet/values/backup_file.hpp"
#include "fleet/values/text.hpp"
#include "fleet/writes/journal.hpp"

#include <set>

namespace e2r::fleet {

namespace {

// The MACs of the old file's backup that `records` lack, in its order.
std::vector<Mac> macsNotBackedUpAgain(files::Disk& disk, const std::string& path,
                                      const std::vector<ModuleConfig>& records) {
    std::vector<Mac> missing;
    std::string text, error;
    if (!disk.read(path, files::ReadLimit, text, error))
        return missing;
    const BackupRecords old = parseBackup(text);
    if (!old.error.empty())
        return missing;
    // Modules are matched by the MAC inside the record, so one whose address changed since the old
    // backup still counts as backed up again.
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

std::string missingText(const std::string& path, const std::vector<Mac>& missing) {
    // Caps the names so that the message stays readable: 12 missing modules give ten MACs and "and
    // 2 more", while the count in front stays 12.
    constexpr std::size_t Named = 10;
    std::string named;
    for (std::size_t i = 0; i < missing.size() && i < Named; ++i)
        named += (i == 0 ? " " : ", ") + macText(missing[i]);
    if (missing.size() > Named)
        named += " and " + std::to_string(missing.size() - Named) + " more";
    const bool one = missing.size() == 1;
    return std::to_string(missing.size()) + (one ? " module" : " modules") +
           " the last backup in " + path + " named " + (one ? "is" : "are") +
           " not in this one:" + named;
}

} // namespace

BackupOut writeBackupOut(files::Disk& disk, const std::string& path,
                         const std::vector<ModuleConfig>& records, bool complete,
                         std::chrono::system_clock::time_point now) {
    BackupOut out;
    const std::string text = backupText(records);
    bool keepOld = false;
    // With no old file there is nothing to protect, so even an incomplete run writes straight to
    // the path and keeps status 0.
    if (disk.exists(path)) {
        const std::vector<Mac> missing = macsNotBackedUpAgain(disk, path, records);
        if (!missing.empty())
            out.errors.push_back(missingText(path, missing));
        // Either reason is enough: an incomplete run keeps the old file even when no MAC is
        // missing from the new records.
        keepOld = !missing.empty() || !complete;
    }
    std::string error;
    if (!keepOld) {
        if (disk.write(path, text, files::Placement::Replace, error) !=
            files::WriteResult::Written) {
            out.errors.push_back("cannot write " + path + ": " + error);
            out.status = ExitUsage;
            return out;
        }
        out.replaced = true;
        out.note = std::to_string(records.size()) + " records written to " + path + ".";
        return out;
    }
    // Set before the write beside is tried, so a kept file is reported as a problem even when that
    // write succeeds; only a failed write changes it to ExitUsage.
    out.status = ExitModuleProblem;
    if (records.empty()) {
        out.errors.push_back(path + " is kept as it was; no record was read, so nothing is written "
                                    "beside it");
        return out;
    }
    const std::string beside = path + ".partial-" + journalStamp(now);
    // Exclusive placement makes a second run with the same stamp fail with Exists instead of
    // overwriting the records of the first.
    const files::WriteResult written = disk.write(beside, text, files::Placement::Exclusive, error);
    if (written != files::WriteResult::Written) {
        out.errors.push_back(path + " is kept as it was; cannot write the records read to " +
                             beside + ": " +
                             (written == files::WriteResult::Exists ? "the name is taken" : error));
        out.status = ExitUsage;
        return out;
    }
    out.beside = beside;
    out.errors.push_back(path + " is kept as it was; the " + std::to_string(records.size()) +
                         " records read are in " + beside);
    return out;
}

} // namespace e2r::fleet
