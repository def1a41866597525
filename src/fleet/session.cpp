#include "fleet/session.hpp"

#include "fleet/address_lists.hpp"
#include "fleet/backup_file.hpp"
#include "fleet/interfaces.hpp"
#include "fleet/read_back.hpp"
#include "fleet/run_bound.hpp"
#include "fleet/stderr_platform.hpp"
#include "fleet/text.hpp"

#include <algorithm>
#include <cmath>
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
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

bool sweepAddresses(const ScanOptions& scan, std::vector<Ipv4>& out) {
    for (const std::string& text : scan.ranges) {
        std::string error;
        const auto range = parseRange(text, error);
        if (!range) {
            sayError(error);
            return false;
        }
        if (range->prefix < WidestRangeWithoutForce && !scan.force) {
            sayError("the range " + text + " holds more than 65536 addresses; add --force to " +
                     "sweep it");
            return false;
        }
        addRangeAddresses(*range, out);
    }
    if (!scan.hostsFile.empty()) {
        std::string text, error;
        if (!readWholeFile(scan.hostsFile, text, error)) {
            sayError("cannot read the hosts file " + scan.hostsFile + ": " + error);
            return false;
        }
        const auto hosts = parseHostsText(text, error);
        if (!hosts) {
            sayError("the hosts file " + scan.hostsFile + ", " + error);
            return false;
        }
        out.insert(out.end(), hosts->begin(), hosts->end());
    }
    // Each address once, in the order first given.
    std::vector<Ipv4> unique;
    std::set<Ipv4> seen;
    for (const Ipv4& a : out) {
        if (seen.insert(a).second)
            unique.push_back(a);
    }
    out = std::move(unique);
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
    return std::nullopt;
}

Engine Session::makeEngine() const {
    Limits limits;
    limits.retries = common.retries;
    limits.parallel = common.parallel;
    limits.settle = static_cast<Millis>(std::llround(common.settle * 1000));
    return Engine(limits);
}

bool Session::canScan(const std::vector<Ipv4>& sweep) const {
    if (!chosen.empty() || !sweep.empty())
        return true;
    sayError("no IPv4 interface is up to search on (e2r-fleet doctor lists them)");
    return false;
}

void Session::run(Engine& engine, const char* label, std::size_t jobs, Millis bound) {
    const bool progress = jobs > 0 && standardErrorIsTerminal();
    std::size_t done = 0;
    RunOptions options;
    if (bound > 0)
        options.hardStop = bound;
    options.onReceived = onReceived;
    if (progress) {
        options.onCompletion = [&](JobId) {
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
    if (stats.hardStopReached) {
        cutOff = true;
        sayError("the exchanges were cut off at the run's time bound");
    }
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
            out.push_back({i.address, i.mask});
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
        sayError(ipv4Text(addresses[i]) + ": " + describe(outcome));
        all = false;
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
    std::vector<LocalSubnet> local;
    for (const platform::InterfaceInfo& i : session.runner.interfaces())
        local.push_back({i.address, i.mask});
    std::vector<Ipv4> addresses = sweep;
    dropBroadcasts(local, addresses);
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

WriteReport writeModules(Session& session, const std::vector<WriteTarget>& targets,
                         const WriteSettings& settings) {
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
        if (!t.address) {
            row.result = "not-found";
            row.reason = "not found";
        } else if (!t.failure.empty()) {
            row.result = "failed";
            row.reason = t.failure;
        } else {
            fetches[i] = engine.fetch(PeerAddress{*t.address, ModulePort});
            ++fetchCount;
        }
    }
    session.run(engine, "fetching", fetchCount);

    std::vector<ModuleConfig> before(n), wanted(n);
    std::vector<std::uint16_t> ports(n, ModulePort);
    std::vector<std::size_t> toStore;
    for (std::size_t i = 0; i < n; ++i) {
        if (!fetches[i])
            continue;
        ResultRow& row = report.rows[i];
        const JobOutcome& fetched = engine.outcome(*fetches[i]);
        if (fetched.result != Result::Fetched) {
            row.result = "failed";
            row.reason = describe(fetched);
            continue;
        }
        before[i] = fetched.record;
        if (fetched.peer.port != 0)
            ports[i] = fetched.peer.port;
        const Mac answered = readField<6>(fetched.record.bytes, cfg::macAddress);
        if (targets[i].mac && answered != *targets[i].mac) {
            row.result = "failed";
            row.reason = "answers with another MAC, " + macText(answered);
            continue;
        }
        row.mac = answered;
        wanted[i] = targets[i].desired(fetched.record);
        row.fields = differingFields(before[i], wanted[i]);
        row.diff = diffOf(before[i], wanted[i]);
        if (row.fields.empty())
            row.result = "unchanged";
        else if (settings.dryRun)
            row.result = "would-change";
        else
            toStore.push_back(i);
    }

    if (!toStore.empty() && !settings.journalPath.empty()) {
        std::vector<ModuleConfig> journal;
        for (std::size_t i : toStore)
            journal.push_back(before[i]);
        std::string error;
        if (!writeFileReplacing(settings.journalPath, backupText(journal), error)) {
            sayError("cannot write the journal " + settings.journalPath + ": " + error +
                     "; nothing was stored");
            for (std::size_t i : toStore) {
                report.rows[i].result = "failed";
                report.rows[i].reason = "not stored: the journal could not be written";
            }
            report.status = ExitUsage;
            return report;
        }
        sayNote("The records as they were are in " + settings.journalPath +
                " (e2r-fleet restore takes it back).");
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
    session.run(engine, "storing", toStore.size());
    for (std::size_t i : toStore) {
        ResultRow& row = report.rows[i];
        const JobOutcome& written = engine.outcome(*stores[i]);
        if (written.result == Result::Written) {
            // Named as it is now: where it answers and the MAC it carries after the store.
            row.result = "changed";
            row.ip = readBackAt[i];
            row.mac = readField<6>(wanted[i].bytes, cfg::macAddress);
        } else {
            row.result = "failed";
            row.reason = describe(written);
        }
    }
    for (const ResultRow& row : report.rows) {
        if (row.result == "failed" || row.result == "not-found")
            report.status = std::max(report.status, ExitModuleProblem);
    }
    return report;
}

} // namespace e2r::fleet
