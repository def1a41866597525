#include "fleet/session.hpp"

#include "fleet/address_lists.hpp"
#include "fleet/backup_file.hpp"
#include "fleet/files/disk.hpp"
#include "fleet/files/standard_output.hpp"
#include "fleet/interfaces.hpp"
#include "fleet/platform/stop_request.hpp"
#include "fleet/read_back.hpp"
#include "fleet/run_bound.hpp"
#include "fleet/stderr_platform.hpp"
#include "fleet/text.hpp"
#include "fleet/writes/clash_gate.hpp"
#include "fleet/writes/journal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

namespace e2r::fleet {

void sayError(const std::string& text) {
    std::fprintf(stderr, "e2r-fleet: %s\n", terminalText(text).c_str());
    std::fflush(stderr);
}

void sayNote(const std::string& text) {
    std::fprintf(stderr, "%s\n", terminalText(text).c_str());
    std::fflush(stderr);
}

void printOut(const std::string& text) {
    files::writeStandardOutput(text);
}

bool sweepAddresses(const ScanOptions& scan, std::vector<Ipv4>& out) {
    // A block, from --range or a hosts file: wider than a /16 only with --force.
    const auto addBlock = [&](const AddressRange& range, const std::string& named) {
        if (range.prefix < WidestRangeWithoutForce && !scan.force) {
            sayError("the range " + clipText(named) +
                     " holds more than 65536 addresses; add --force to " + "sweep it");
            return false;
        }
        addRangeAddresses(range, out);
        return true;
    };
    for (const std::string& text : scan.ranges) {
        std::string error;
        const auto range = parseRange(text, error);
        if (!range) {
            sayError(error);
            return false;
        }
        if (!addBlock(*range, text))
            return false;
    }
    for (const std::string& file : scan.hostsFiles) {
        std::string text, error;
        if (!files::readFile(file, text, error)) {
            sayError("cannot read the hosts file " + file + ": " + error);
            return false;
        }
        const auto hosts = parseHostsText(text, error);
        if (!hosts) {
            sayError("the hosts file " + file + ", " + error);
            return false;
        }
        for (const AddressRange& range : *hosts) {
            if (!addBlock(range, ipv4Text(range.network) + "/" + std::to_string(range.prefix) +
                                     " in " + file))
                return false;
        }
    }
    keepFirstOfEach(out);
    return true;
}

namespace {

// The cause in our words, and the system's own when they say more.
std::string withSystemText(const std::string& cause, const std::string& systemText) {
    if (systemText.empty() || systemText == cause)
        return cause;
    return cause + " (" + systemText + ")";
}

// Blanks over the progress line: plain characters, which every console takes.
void eraseProgressLine() {
    std::fprintf(stderr, "\r%40s\r", "");
    std::fflush(stderr);
}

} // namespace

Session::Session(const CommonOptions& options) : common(options) {}

std::optional<int> Session::open() {
    if (!runner.open()) {
        const platform::FleetSocket& s = runner.socket();
        if (!runner.socketLayerStarted()) {
            sayError("the system's socket layer did not start: " + s.systemText);
            return ExitUsage;
        }
        switch (s.failure) {
        case platform::BindFailure::PermissionDenied:
            sayError("cannot bind UDP port 1022: " +
                     withSystemText("Permission denied", s.systemText));
            if (onWindows())
                sayNote("Run it as an administrator, or allow it in the firewall.");
            else
                sayNote("Run it as root, or give the binary the capability to bind ports below "
                        "1024:\n  sudo setcap cap_net_bind_service=+ep " +
                        programPath());
            break;
        case platform::BindFailure::AddressInUse:
            sayError("cannot bind UDP port 1022: " +
                     withSystemText("Address already in use", s.systemText));
            sayNote("Another program, perhaps e2r-config, holds UDP 1022: end it, then try "
                    "again.");
            break;
        default:
            sayError("cannot bind UDP port 1022: " + s.systemText);
            break;
        }
        return ExitUsage;
    }
    if (!runner.interfacesListed())
        sayError("cannot list the interfaces: " + runner.interfaceError());
    std::vector<std::string> unknown;
    chosen = selectInterfaces(runner.interfaces(), common.interfaces, unknown);
    if (!unknown.empty()) {
        std::string known;
        std::set<std::string> names;
        for (const platform::InterfaceInfo& i : runner.interfaces()) {
            if (names.insert(i.name).second)
                known +=
                    (known.empty() ? "" : ", ") + i.name + " (" + std::to_string(i.index) + ")";
        }
        sayError("no IPv4 interface named " + unknown.front() +
                 (known.empty() ? std::string(" (none is listed)") : "; there are " + known));
        return ExitUsage;
    }
    // Named, but nothing could go out of it: say so rather than search in vain.
    for (const platform::InterfaceInfo& i : chosen) {
        if (!i.up) {
            sayError("the interface " + i.name + " is down");
            return ExitUsage;
        }
    }
    return std::nullopt;
}

Engine Session::makeEngine() const {
    Limits limits;
    limits.retries = common.retries;
    limits.parallel = common.parallel;
    limits.settle = static_cast<Millis>(std::llround(common.settle * 1000));
    limits.maxFailures = common.maxFailures;
    return Engine(limits);
}

bool Session::canScan(const std::vector<Ipv4>& sweep) const {
    if (!chosen.empty() || !sweep.empty())
        return true;
    sayError("no IPv4 interface is up to search on (e2r-fleet doctor lists them)");
    return false;
}

void Session::run(Engine& engine, const char* label, std::size_t jobs, Millis bound,
                  const std::function<void(JobId)>& onFinished) {
    const bool progress = jobs > 0 && standardErrorIsTerminal();
    std::size_t done = 0;
    RunOptions options;
    if (bound > 0)
        options.hardStop = bound;
    options.stopRequests = stopRequests;
    if (answers != nullptr)
        options.onReceive = [this](const Incoming& in) {
            answers->note(in.datagram.senderAddress, in.datagram.bytes, in.datagram.length);
        };
    options.onReceived = onReceived;
    if (progress || onFinished) {
        options.onCompletion = [&](JobId id) {
            if (onFinished)
                onFinished(id);
            if (!progress)
                return;
            ++done;
            std::fprintf(stderr, "\r%s %zu/%zu", label, done, jobs);
            std::fflush(stderr);
        };
    }
    const RunStats stats = runner.run(engine, options);
    if (progress) {
        eraseProgressLine();
        std::fflush(stderr);
    }
    kernelDrops += stats.kernelDrops;
    if (stats.abandoned) {
        // A second request: now, whatever is in flight.
        std::fflush(stdout);
        if (!storing)
            sayError("stopped at once; nothing was stored");
        else if (journalPath.empty())
            sayError("stopped at once, with stores in flight that may or may not have reached "
                     "their modules");
        else
            sayError("stopped at once, with stores in flight; e2r-fleet restore " + journalPath +
                     " takes back what was stored");
        std::exit(stoppedStatus());
    }
    if (stats.hardStopReached) {
        cutOff = true;
        sayError("the exchanges were cut off at the run's time bound");
    }
}

int Session::stoppedStatus() const {
    const int signal = stopSignal();
    return signal == 0 ? 0 : 128 + signal;
}

bool Session::reportDrops() const {
    if (kernelDrops == 0)
        return false;
    sayError("the kernel dropped " + std::to_string(kernelDrops) +
             " replies: the receive buffer was full, so the listing may be incomplete");
    sayNote("Raise net.core.rmem_max (e2r-fleet doctor shows the buffer granted), or sweep at a "
            "lower --rate, and run it again.");
    return true;
}

bool Session::canAsk(const std::vector<Ipv4>& addresses) const {
    const std::vector<Subnet> local = subnetsOf(runner.interfaces());
    for (const Ipv4& address : addresses) {
        if (const auto why = localBroadcastProblem(address, local)) {
            sayError(*why);
            return false;
        }
    }
    return true;
}

std::string Session::interfaceName(std::uint32_t index) const {
    for (const platform::InterfaceInfo& i : runner.interfaces()) {
        if (i.index == index)
            return i.name;
    }
    return "";
}

std::vector<Subnet> Session::interfaceSubnets(std::uint32_t index) const {
    std::vector<Subnet> out;
    for (const platform::InterfaceInfo& i : runner.interfaces()) {
        if (i.index == index && index != 0)
            out.push_back(subnetOf(i));
    }
    return out;
}

bool fetchRecords(Session& session, const std::vector<Ipv4>& addresses,
                  std::vector<ModuleConfig>& records) {
    Engine engine = session.makeEngine();
    std::vector<JobId> jobs;
    for (const Ipv4& address : addresses)
        jobs.push_back(engine.fetch(PeerAddress{address, ModulePort}));
    session.run(engine, "fetching", jobs.size());
    bool all = true;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const JobOutcome& outcome = engine.outcome(jobs[i]);
        if (outcome.result == Result::Fetched) {
            records.push_back(outcome.record);
            continue;
        }
        all = false;
        if (outcome.result == Result::NotAttempted && session.stoppedStatus() != 0)
            continue; // a stop came first: the stop says so once, not every address
        sayError(ipv4Text(addresses[i]) + ": " + describe(outcome));
    }
    return all;
}

ScanResult scanPlant(Session& session, const ScanOptions& scan, const std::vector<Ipv4>& sweep) {
    Engine engine = session.makeEngine();
    if (!session.chosen.empty()) {
        SearchPlan plan;
        plan.targets = searchTargetsOf(session.chosen);
        plan.rounds = scan.rounds;
        plan.maxWait = static_cast<Millis>(std::llround(scan.maxWait * 1000));
        plan.expect = scan.expect;
        engine.startSearch(plan);
    }
    std::vector<Ipv4> addresses = sweep;
    dropBroadcasts(subnetsOf(session.runner.interfaces()), addresses);
    if (!addresses.empty()) {
        SweepPlan plan;
        plan.addresses = addresses;
        plan.rate = scan.rate;
        plan.rounds = scan.rounds;
        engine.startSweep(plan);
    }
    if (standardErrorIsTerminal())
        std::fprintf(stderr, "scanning ...");
    session.run(engine, "scanning", 0,
                scanRunBound(scan.rounds, scan.maxWait, addresses.size(), scan.rate, FetchLimit,
                             RunOptions{}.hardStop));
    if (standardErrorIsTerminal())
        eraseProgressLine();

    std::vector<Sighting> sightings;
    for (const SearchReply& reply : engine.searchReplies()) {
        Sighting s = sightingFromSummary(reply.summary, reply.sender.address);
        s.interfaceName = session.interfaceName(reply.interfaceIndex);
        s.interfaceSubnets = session.interfaceSubnets(reply.interfaceIndex);
        sightings.push_back(std::move(s));
    }
    for (const SweepReply& reply : engine.sweepReplies()) {
        if (reply.length != ConfigSize) {
            sayNote(ipv4Text(reply.address) + " answered the sweep's fetch with " +
                    std::to_string(reply.length) + " bytes, not a whole record; it is left out.");
            continue;
        }
        Sighting s = sightingFromRecord(reply.record, reply.address);
        s.interfaceName = session.interfaceName(reply.interfaceIndex);
        s.interfaceSubnets = session.interfaceSubnets(reply.interfaceIndex);
        sightings.push_back(std::move(s));
    }
    ScanResult result;
    result.rows = buildScanRows(sightings);
    std::set<Mac> macs;
    for (const ScanRow& row : result.rows)
        macs.insert(row.mac);
    result.distinctMacs = macs.size();
    return result;
}

namespace {

// The records as they were, on the disk before the first store; false (every module to
// store failed, nothing stored, status 2) when the journal cannot be written.
bool journalFirst(Session& session, const std::vector<WriteTarget>& targets,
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
        writeJournal(files::systemDisk(), settings.journalPath, std::chrono::system_clock::now(),
                     journalText(records, reaches), error);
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
            settings_.onRowDone(i, report_.rows[i]);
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

WriteReport writeModules(Session& session, const std::vector<WriteTarget>& targets,
                         WriteSettings settings) {
    WriteReport report;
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
    if (refusedBeforeFetch(session, targets, settings.holders, settings.dryRun, report)) {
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

    if (refusedForClashes(session, run, runRow, settings.holders, settings.dryRun, report) ||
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
