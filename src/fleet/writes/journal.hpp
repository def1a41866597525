// The journal every storing command writes before its first store: the records as they
// were, each with how its module was reached. Created as a new file, never over one: a
// second run must not delete the first run's roll-back point.
#pragma once

#include "fleet/files/disk.hpp"
#include "fleet/values/backup_file.hpp"
#include "fleet/values/scan_rows.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2r::fleet {

// "20261224T123456.789Z": UTC to the millisecond; sorts by time and holds no character a
// Windows file name refuses.
std::string journalStamp(std::chrono::system_clock::time_point when);
// e2r-fleet-journal-STAMP.json, then e2r-fleet-journal-STAMP_2.json and on where the
// name is taken (two runs in one millisecond, in one folder).
std::string defaultJournalName(const std::string& stamp, int counter);

// A --journal that names an existing file is refused before anything is sent.
bool journalNameFree(files::Disk& disk, const std::string& path, std::string& error);

// Writes `text` as a new, durable file: at `path`, or (empty) at the first default name not
// taken in `folder` (empty: the current folder). The name is taken as the file is created,
// so runs that start at once in one folder each get their own. The name written, or
// nothing with the reason in `error`.
std::optional<std::string> writeJournal(files::Disk& disk, const std::string& path,
                                        const std::string& folder,
                                        std::chrono::system_clock::time_point now,
                                        std::string_view text, std::string& error);

// The journal of a run that adds a record before each store (commission): its first write
// is writeJournal's, a new file; every later one replaces that same file, whole and
// durable, so that it always holds each record stored so far and never half of one.
class RunJournal {
  public:
    // `path` as writeJournal's: empty for the first default name not taken.
    RunJournal(files::Disk& disk, std::string path, std::string folder = {})
        : disk_(disk), path_(std::move(path)), folder_(std::move(folder)) {}
    // False with the reason in `error` (no file was written or replaced).
    bool write(std::chrono::system_clock::time_point now, std::string_view text,
               std::string& error);
    // The file's name once written; empty before.
    const std::string& name() const { return name_; }

  private:
    files::Disk& disk_;
    std::string path_;
    std::string folder_;
    std::string name_;
};

// How the scan reached the module with `mac` at `address`: by the search, or by the sweep
// of the --range blocks that hold the address (the address alone for a --hosts file).
Reach reachFromScan(const std::vector<ScanRow>& rows, const Mac& mac, const Ipv4& address,
                    const std::vector<std::string>& ranges);
// A module the store moves is swept for again at the address it takes (one the search found
// too: the new address may be where no search reaches); one swept, at both addresses.
Reach reachAfterStore(Reach reach, const Ipv4& storedAt);

} // namespace e2r::fleet
