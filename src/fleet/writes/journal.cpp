#include "fleet/writes/journal.hpp"

#include "fleet/values/address_lists.hpp"
#include "fleet/values/ipv4.hpp"
#include "fleet/values/text.hpp"

#include <algorithm>
#include <cstdio>

namespace e2r::fleet {

std::string journalStamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto now = floor<milliseconds>(when);
    const auto today = floor<days>(now);
    const year_month_day date{today};
    const hh_mm_ss time{now - today};
    char stamp[40];
    // The fixed widths make stamps sort by time as text: 7 milliseconds is written .007Z.
    std::snprintf(stamp, sizeof stamp, "%04d%02u%02uT%02d%02d%02d.%03dZ", int{date.year()},
                  unsigned{date.month()}, unsigned{date.day()},
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()),
                  static_cast<int>(time.subseconds().count()));
    return stamp;
}

std::string defaultJournalName(const std::string& stamp, int counter) {
    return "e2r-fleet-journal-" + stamp + (counter > 1 ? "_" + std::to_string(counter) : "") +
           ".json";
}

// An early answer only: the file may still appear before the first write, where Exclusive
// placement decides. An empty path passes, as its name is chosen at that write.
bool journalNameFree(files::Disk& disk, const std::string& path, std::string& error) {
    if (path.empty() || !disk.exists(path))
        return true;
    error = "the journal " + path + " exists already; a journal never replaces a file (name " +
            "another, or leave out --journal for a new name)";
    return false;
}

std::optional<std::string> writeJournal(files::Disk& disk, const std::string& path,
                                        const std::string& folder,
                                        std::chrono::system_clock::time_point now,
                                        std::string_view text, std::string& error) {
    // Enough tries for every run that could start in one millisecond; a folder where all
    // of them are taken is a fault to report, not to loop over.
    constexpr int MostTries = 1000;
    const std::string stamp = journalStamp(now);
    for (int counter = 1; counter <= MostTries; ++counter) {
        const std::string name = !path.empty() ? path
                                 : folder.empty()
                                     ? defaultJournalName(stamp, counter)
                                     : files::joinPath(folder, defaultJournalName(stamp, counter));
        std::string why;
        switch (disk.write(name, text, files::Placement::Exclusive, why)) {
        case files::WriteResult::Written:
            return name;
        case files::WriteResult::Failed:
            error = "cannot write the journal " + name + ": " + why;
            return std::nullopt;
        case files::WriteResult::Exists:
            if (!path.empty()) {
                error = "the journal " + path +
                        " exists already; a journal never replaces a "
                        "file";
                return std::nullopt;
            }
            break;
        }
    }
    error = "cannot write a journal here: " + std::to_string(MostTries) + " names of " + stamp +
            " are taken";
    return std::nullopt;
}

bool RunJournal::write(std::chrono::system_clock::time_point now, std::string_view text,
                       std::string& error) {
    if (name_.empty()) {
        const auto written = writeJournal(disk_, path_, folder_, now, text, error);
        if (written)
            name_ = *written;
        return written.has_value();
    }
    std::string why;
    if (disk_.write(name_, text, files::Placement::Replace, why) == files::WriteResult::Written)
        return true;
    error = "cannot write the journal " + name_ + ": " + why;
    return false;
}

namespace {

std::string hostBlock(const Ipv4& address) {
    return ipv4Text(address) + "/32";
}

bool inBlock(const Ipv4& address, const std::string& block) {
    std::string error;
    // A block that does not parse holds no address.
    const auto range = parseRange(block, error);
    if (!range)
        return false;
    return Subnet::withPrefix(range->network, range->prefix).contains(address);
}

} // namespace

Reach reachFromScan(const std::vector<ScanRow>& rows, const Mac& mac, const Ipv4& address,
                    const std::vector<std::string>& ranges) {
    Reach reach;
    reach.at = address;
    reach.by = ReachedBy::Search;
    // MAC, address and source must all match in one row; the same MAC found by search at another
    // address does not count.
    const bool bySearch = std::any_of(rows.begin(), rows.end(), [&](const ScanRow& row) {
        return row.mac == mac && row.ip == address && row.source == Source::Search;
    });
    if (bySearch)
        return reach;
    reach.by = ReachedBy::Sweep;
    for (const std::string& block : ranges) {
        if (inBlock(address, block))
            reach.sweep.push_back(block);
    }
    if (reach.sweep.empty())
        reach.sweep.push_back(hostBlock(address));
    return reach;
}

Reach reachAfterStore(Reach reach, const Ipv4& storedAt) {
    if (reach.by == ReachedBy::Search) {
        // A module the search found may be moved where no search reaches (another subnet),
        // or not be seen there yet: the address the store gives it is swept for it too.
        if (storedAt != reach.at)
            reach.sweep.push_back(hostBlock(storedAt));
        return reach;
    }
    for (const Ipv4& address : {reach.at, storedAt}) {
        const bool covered = std::any_of(reach.sweep.begin(), reach.sweep.end(),
                                         [&](const std::string& b) { return inBlock(address, b); });
        if (!covered)
            reach.sweep.push_back(hostBlock(address));
    }
    return reach;
}

} // namespace e2r::fleet
