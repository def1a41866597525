// The API's journals and backup: the journals the server and the command line wrote in its
// folder, and a backup of every module of the last scan.
#include "fleet/web/api.hpp"

#include "fleet/files/disk.hpp"
#include "fleet/values/backup_file.hpp"
#include "fleet/values/text.hpp"
#include "fleet/writes/journal.hpp"

#include <algorithm>
#include <chrono>
#include <set>

namespace e2r::fleet::web {

namespace {

// "20261225T203112Z" or "20261225T203112.345Z" of a journal's name as 2026-12-25T20:31:12Z.
std::string journalTime(const std::string& name) {
    // The fixed head is 18 characters long. substr throws on a shorter name, so only names that
    // passed isJournalName may come here.
    const std::string stamp = name.substr(18, 20);
    const bool seconds = stamp.size() >= 16 && stamp[15] == 'Z';
    const bool millis = stamp.size() >= 20 && stamp[15] == '.' && stamp[19] == 'Z';
    // The closing Z sits at index 15, or at 19 after milliseconds. Any other form gives an empty
    // string, which getJournals lists as a null time.
    if (stamp.size() < 16 || stamp[8] != 'T' || !(seconds || millis))
        return "";
    return stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + "T" +
           stamp.substr(9, 2) + ":" + stamp.substr(11, 2) + ":" + stamp.substr(13, 2) + "Z";
}

} // namespace

bool isJournalName(const std::string& name) {
    constexpr std::string_view tail = ".json";
    if (name.size() <= tail.size() || name.size() > 255 || name.front() == '.' ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        // A name of the folder, shown and asked for as it is: no separator, no control.
        if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7f)
            return false;
    }
    return true;
}

std::string Api::journalName(const std::string& path) const {
    const std::string head = files::joinPath(settings_.journalDir, "");
    return path.compare(0, head.size(), head) == 0 ? path.substr(head.size()) : path;
}

WriteRun Api::journaled(WriteRun run) const {
    run.settings.journalDir = settings_.journalDir;
    return run;
}

bool Api::readJournal(const std::string& name, std::string& text) const {
    std::string error;
    files::Disk& disk = settings_.disk ? *settings_.disk : files::systemDisk();
    return isJournalName(name) &&
           disk.read(files::joinPath(settings_.journalDir, name), files::ReadLimit, text, error);
}

void Api::getJournals(const Reply& reply) {
    std::vector<std::string> names;
    std::string error;
    files::Disk& disk = settings_.disk ? *settings_.disk : files::systemDisk();
    if (!disk.listFiles(settings_.journalDir, names, error))
        return reply(errorResponse(500, "the journal folder cannot be read: " + error));
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& name) { return !isJournalName(name); }),
                names.end());
    std::sort(names.rbegin(), names.rend());
    Json list = Json::array();
    for (const std::string& name : names) {
        std::string text;
        if (!readJournal(name, text))
            continue;
        const BackupRecords records = parseBackup(text);
        if (!records.error.empty())
            continue; // not a journal: another JSON file of the folder
        Json macs = Json::array();
        for (const ModuleConfig& record : records.records)
            macs.push_back(macText(readField<6>(record.bytes, cfg::macAddress)));
        const std::string time = name.rfind("e2r-fleet-journal-", 0) == 0 ? journalTime(name) : "";
        list.push_back({{"name", name},
                        {"time", time.empty() ? Json(nullptr) : Json(time)},
                        {"modules", macs}});
    }
    reply(jsonResponse(200, list));
}

void Api::getJournal(const std::string& name, const Reply& reply) {
    std::string text;
    if (!readJournal(name, text))
        return reply(errorResponse(404, "no such journal"));
    const BackupRecords records = parseBackup(text);
    if (!records.error.empty())
        return reply(errorResponse(500, "the journal is not readable: " + records.error));
    ApiResponse response;
    // The answer is rebuilt from the parsed records, not copied from the file's text.
    response.body = backupText(records.records);
    reply(response);
}

void Api::getBackup(const Reply& reply) {
    const std::vector<Ipv4> shared = sharedAddresses(rows_);
    std::vector<Ipv4> addresses;
    std::vector<std::string> macs; // the scan's MAC at each address, to name the missing
    std::set<Ipv4> taken;
    for (const ScanRow& row : rows_) {
        if (std::find(shared.begin(), shared.end(), row.ip) == shared.end() &&
            taken.insert(row.ip).second) {
            addresses.push_back(row.ip);
            macs.push_back(macText(row.mac));
        }
    }
    onFleet([this, addresses, macs, reply] {
        std::vector<std::string> reasons;
        auto fetched = ops_.fetch(addresses, reasons);
        return [fetched = std::move(fetched), macs, reply] {
            std::vector<ModuleConfig> records;
            std::size_t failed = 0;
            std::string missing;
            for (std::size_t i = 0; i < fetched.size(); ++i) {
                if (fetched[i]) {
                    records.push_back(*fetched[i]);
                    continue;
                }
                ++failed;
                if (i < macs.size())
                    missing += (missing.empty() ? "" : ",") + macs[i];
            }
            ApiResponse response;
            response.body = backupText(records);
            std::string stamp;
            for (char c : utcNow()) {
                if (c != '-' && c != ':')
                    stamp += c;
            }
            response.headers.emplace_back("Content-Disposition",
                                          "attachment; filename=\"e2r-fleet-backup-" + stamp +
                                              ".json\"");
            response.headers.emplace_back("X-Fleet-Failed", std::to_string(failed));
            // The scan's MACs of the modules whose records are not in the file.
            if (!missing.empty())
                response.headers.emplace_back("X-Fleet-Missing", missing);
            reply(response);
        };
    });
}

} // namespace e2r::fleet::web
