#include "fleet/writes/write_modules.hpp"

#include "fleet/messages.hpp"
#include "fleet/values/text.hpp"
#include "fleet/writes/clash_gate.hpp"
#include "fleet/writes/journal.hpp"
#include "fleet/writes/read_back.hpp"

#include <algorithm>
#include <chrono>
#include <map>

namespace e2r::fleet {

namespace {

// The records as they were, on the disk before the first store; false (every module to
// store failed, nothing stored, status 2) when the journal cannot be written.
bool journalFirst(ModuleLink& session, const std::vector<WriteTarget>& targets,
                  const std::vector<ModuleConfig>& before, const std::vector<ModuleConfig>& wanted,
                  const std::vector<std::size_t>& toStore, const WriteSettings& settings,
                  WriteReport& report) {
    std::vector<ModuleConfig> records;
    std::vector<Reach> reaches;
    for (std::size_t i : toStore) {
        records.push_back(before[i]);
        Reach reach = targets[i].reach;
        reach.at = *targets[i].address;
        reaches.push_back(reachAfterStore(reach, readBackAddress(before[i], wanted[i], reach.at)));
    }
    std::string error;
    const auto written =
        writeJournal(session.disk, settings.journalPath, settings.journalDir,
                     std::chrono::system_clock::now(), journalText(records, reaches), error);
    if (!written) {
        sayError(error + "; nothing was stored");
        for (std::size_t i : toStore) {
            report.rows[i].result = WriteResult::Failed;
            report.rows[i].reason = "not stored: the journal could not be written";
        }
        report.status = ExitUsage;
        return false;
    }
    sayNote("The records as they were are in " + *written + " (e2r-fleet restore takes it back).");
    session.journalPath = *written;
    report.journal = *written;
    return true;
}

// Hands each row to WriteSettings::onRowDone once, when nothing will change it any more.
class RowTeller {
  public:
    RowTeller(const WriteSettings& settings, const WriteReport& report)
        : settings_(settings), report_(report), told_(report.rows.size(), false) {}
    void tell(std::size_t i) {
        if (told_[i])
            return;
        told_[i] = true;
        if (settings_.onRowDone)
            settings_.onRowDone(i, report_.rows[i], report_.journal);
    }
    // Every row not told yet, in the targets' order.
    void tellRest() {
        for (std::size_t i = 0; i < told_.size(); ++i)
            tell(i);
    }

  private:
    const WriteSettings& settings_;
    const WriteReport& report_;
    std::vector<bool> told_;
};

} // namespace

WriteReport writeModules(ModuleLink& session, const std::vector<WriteTarget>& targets,
                         WriteSettings settings) {
    WriteReport report;
    session.journalPath.clear(); // a link serves many runs (the server): this run's own
    const std::size_t n = targets.size();
    report.rows.resize(n);
    Engine engine = session.makeEngine();
    std::vector<std::optional<JobId>> fetches(n);
    std::size_t fetchCount = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const WriteTarget& t = targets[i];
        ResultRow& row = report.rows[i];
        row.mac = t.mac;
        row.ip = t.address;
        if (!t.address && session.stoppedStatus() != 0) {
            row.result = WriteResult::NotAttempted; // the scan was stopped before it could find it
        } else if (!t.address) {
            row.result = WriteResult::NotFound;
            row.reason = "not found";
        } else if (!t.failure.empty()) {
            row.result = WriteResult::Failed;
            row.reason = t.failure;
        } else {
            fetches[i] = engine.fetch(PeerAddress{*t.address, ModulePort});
            ++fetchCount;
        }
    }
    RowTeller teller(settings, report);
    KnownHolders known{settings.holders, settings.covered, {}};
    if (refusedBeforeFetch(session, targets, known, settings.dryRun, report)) {
        teller.tellRest();
        return report;
    }
    session.run(engine, "fetching", fetchCount);

    std::vector<ModuleConfig> before(n), wanted(n);
    std::vector<std::uint16_t> ports(n, ModulePort);
    std::vector<std::size_t> toStore, refused;
    std::vector<RunModule> run;
    std::vector<std::size_t> runRow;
    for (std::size_t i = 0; i < n; ++i) {
        if (!fetches[i])
            continue;
        ResultRow& row = report.rows[i];
        const JobOutcome& fetched = engine.outcome(*fetches[i]);
        if (fetched.result == Result::NotAttempted) {
            row.result = WriteResult::NotAttempted;
            continue;
        }
        if (fetched.result != Result::Fetched) {
            row.result = WriteResult::Failed;
            row.reason = describe(fetched);
            continue;
        }
        before[i] = fetched.record;
        if (fetched.peer.port != 0)
            ports[i] = fetched.peer.port;
        const Mac answered = readField<6>(fetched.record.bytes, cfg::macAddress);
        if (targets[i].mac && answered != *targets[i].mac) {
            row.result = WriteResult::Failed;
            row.reason = "answers with another MAC, " + macText(answered);
            continue;
        }
        row.mac = answered;
        if (targets[i].refusal) {
            if (std::string why = targets[i].refusal(fetched.record); !why.empty()) {
                refused.push_back(i);
                row.result = WriteResult::Failed;
                row.reason = why;
                continue;
            }
        }
        wanted[i] = targets[i].desired(fetched.record);
        run.push_back({answered, *targets[i].address, before[i], wanted[i]});
        runRow.push_back(i);
        row.fields = differingFields(before[i], wanted[i]);
        row.diff = diffOf(before[i], wanted[i]);
        if (row.fields.empty())
            row.result = WriteResult::Unchanged;
        else if (settings.dryRun)
            row.result = WriteResult::WouldChange;
        else if (session.stoppedStatus() != 0)
            row.result = WriteResult::NotAttempted; // stopped before the first store
        else
            toStore.push_back(i);
    }

    // Refused as a value typed would be: the whole run, before any store.
    if (!refused.empty()) {
        for (std::size_t i : toStore) {
            report.rows[i].result = WriteResult::Failed;
            report.rows[i].reason = "not stored: the plan is refused";
        }
        report.status = ExitUsage;
        teller.tellRest();
        return report;
    }

    if (refusedForClashes(session, run, runRow, known, settings.dryRun, report) ||
        (!toStore.empty() &&
         !journalFirst(session, targets, before, wanted, toStore, settings, report))) {
        teller.tellRest();
        return report;
    }

    std::vector<std::optional<JobId>> stores(n);
    std::vector<Ipv4> readBackAt(n);
    for (std::size_t i : toStore) {
        const Ipv4 address = *targets[i].address;
        readBackAt[i] = readBackAddress(before[i], wanted[i], address);
        WriteOptions options;
        options.verify = settings.verify;
        options.readBackAt = readBackAt[i];
        stores[i] = engine.write(PeerAddress{address, ports[i]}, wanted[i], options);
    }
    // The row of a store, from its outcome once it has ended.
    const auto storedRow = [&](std::size_t i) {
        ResultRow& row = report.rows[i];
        const JobOutcome& written = engine.outcome(*stores[i]);
        const Mac storedMac = readField<6>(wanted[i].bytes, cfg::macAddress);
        if (written.result == Result::Written) {
            // Named as it is now: where it answers and the MAC it carries after the store.
            row.result = WriteResult::Changed;
            row.ip = readBackAt[i];
            row.mac = storedMac;
            if (written.acknowledgementLost)
                row.reason = describe(written);
        } else if (written.result == Result::NotYetSeen) {
            row.result = WriteResult::NotYetSeen;
            row.reason = describe(written) + ", " + ipv4Text(readBackAt[i]);
            row.newIp = readBackAt[i];
            row.mac = storedMac;
        } else if (written.result == Result::NotAttempted) {
            row.result = WriteResult::NotAttempted;
        } else {
            row.result = WriteResult::Failed;
            row.reason = describe(written);
        }
    };
    // The rows settled before the stores, then each store's as it ends.
    std::function<void(JobId)> onStoreEnded;
    std::map<JobId, std::size_t> rowOfStore;
    if (settings.onRowDone) {
        for (std::size_t i = 0; i < n; ++i) {
            if (stores[i])
                rowOfStore.emplace(*stores[i], i);
            else
                teller.tell(i);
        }
        onStoreEnded = [&](JobId id) {
            if (const auto found = rowOfStore.find(id); found != rowOfStore.end()) {
                storedRow(found->second);
                teller.tell(found->second);
            }
        };
    }
    session.storing = !toStore.empty();
    session.run(engine, "storing", toStore.size(), 0, onStoreEnded);
    session.storing = false;
    std::size_t stored = 0, failures = 0, notAttempted = 0;
    for (std::size_t i : toStore) {
        storedRow(i);
        const Result result = engine.outcome(*stores[i]).result;
        if (result == Result::NotAttempted) {
            ++notAttempted;
        } else {
            // A failed store was perhaps made all the same (no acknowledgement, or a
            // read-back that differs).
            ++stored;
            if (result != Result::Written && result != Result::NotYetSeen)
                ++failures;
        }
    }
    teller.tellRest();
    // A plant whose modules die mid-run: the engine started no store after so many.
    const int limit = session.common.maxFailures;
    if (limit > 0 && failures >= static_cast<std::size_t>(limit) && notAttempted > 0 &&
        session.stoppedStatus() == 0)
        sayError("stopped storing after " + std::to_string(failures) +
                 " failures (--max-failures); the modules not attempted were left as they are");
    for (const ResultRow& row : report.rows) {
        if (!endedAsAsked(row.result))
            report.status = std::max(report.status, ExitModuleProblem);
    }
    if (const int stop = session.stoppedStatus(); stop != 0) {
        if (stored == 0)
            sayError("stopped; nothing was stored");
        else if (session.journalPath.empty())
            sayError("stopped after stores to " + std::to_string(stored) + " modules");
        else
            sayError("stopped; e2r-fleet restore " + session.journalPath +
                     " takes back what was stored");
        report.status = stop;
    }
    return report;
}

} // namespace e2r::fleet
