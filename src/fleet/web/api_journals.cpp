// The API's journals and backup: the journals the server and the command line wrote in its
// folder, and a backup of every module of the last scan.
#include "fleet/web/api.hpp"

#include "fleet/files/disk.hpp"
#include "fleet/values/backup_file.hpp"
#include "fleet/values/text.hpp"
#include "fleet/writes/journal.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

namespace e2r::fleet::web {

namespace {

// "20261225T203112Z" or "20261225T203112.345Z" of a journal's name as 2026-12-25T20:31:12Z.
std::string journalTime(const std::string& name) {
    const std::string stamp = name.substr(18, 20);
    const bool seconds = stamp.size() >= 16 && stamp[15] == 'Z';
    const bool millis = stamp.size() >= 20 && stamp[15] == '.' && stamp[19] == 'Z';
    if (stamp.size() < 16 || stamp[8] != 'T' || !(seconds || millis))
        return "";
    return stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + "T" +
           stamp.substr(9, 2) + ":" + stamp.substr(11, 2) + ":" + stamp.substr(13, 2) + "Z";
}

} // namespace

bool isJournalName(const std::string& name) {
    constexpr std::string_view head = "e2r-fleet-journal-";
    constexpr std::string_view tail = ".json";
    if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    for (std::size_t i = head.size(); i < name.size() - tail.size(); ++i) {
        const char c = name[i];
        const auto digit = [](char d) { return d >= '0' && d <= '9'; };
        // A dot only between digits: the milliseconds of the command line's own names.
        const bool millisDot = c == '.' && digit(name[i - 1]) && digit(name[i + 1]);
        if (!(digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
              c == '_' || millisDot))
            return false;
    }
    return true;
}

std::string Api::nextJournalPath(std::string& name) {
    // The command line's names, so that both list, sort and restore alike in one folder.
    const std::string stamp = journalStamp(std::chrono::system_clock::now());
    for (int counter = 1;; ++counter) {
        name = defaultJournalName(stamp, counter);
        const std::filesystem::path path = std::filesystem::path(settings_.journalDir) / name;
        if (!std::filesystem::exists(path))
            return path.string();
    }
}

bool Api::readJournal(const std::string& name, std::string& text) const {
    std::string error;
    return isJournalName(name) &&
           files::readFile((std::filesystem::path(settings_.journalDir) / name).string(), text,
                           error);
}

void Api::getJournals(const Reply& reply) {
    std::vector<std::string> names;
    std::error_code failure;
    for (const auto& entry : std::filesystem::directory_iterator(settings_.journalDir, failure)) {
        const std::string name = entry.path().filename().string();
        // An entry that cannot be judged (a dangling link) is not listed; the folder's own
        // failure (`failure`) still fails the list.
        std::error_code unjudged;
        if (isJournalName(name) && entry.is_regular_file(unjudged))
            names.push_back(name);
    }
    if (failure)
        return reply(errorResponse(500, "the journal folder cannot be read"));
    std::sort(names.rbegin(), names.rend());
    Json list = Json::array();
    for (const std::string& name : names) {
        std::string text;
        if (!readJournal(name, text))
            continue;
        const BackupRecords records = parseBackup(text);
        if (!records.error.empty())
            continue;
        Json macs = Json::array();
        for (const ModuleConfig& record : records.records)
            macs.push_back(macText(readField<6>(record.bytes, cfg::macAddress)));
        const std::string time = journalTime(name);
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
    response.body = backupText(records.records);
    reply(response);
}

void Api::getBackup(const Reply& reply) {
    const std::vector<Ipv4> shared = sharedAddresses(rows_);
    std::vector<Ipv4> addresses;
    std::set<Ipv4> taken;
    for (const ScanRow& row : rows_) {
        if (std::find(shared.begin(), shared.end(), row.ip) == shared.end() &&
            taken.insert(row.ip).second)
            addresses.push_back(row.ip);
    }
    onFleet([this, addresses, reply] {
        std::vector<std::string> reasons;
        auto fetched = ops_.fetch(addresses, reasons);
        return [fetched = std::move(fetched), reply] {
            std::vector<ModuleConfig> records;
            std::size_t failed = 0;
            for (const auto& record : fetched) {
                if (record)
                    records.push_back(*record);
                else
                    ++failed;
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
            reply(response);
        };
    });
}

} // namespace e2r::fleet::web
