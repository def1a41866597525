#include "fleet/writes/commission_run.hpp"

#include "fleet/files/disk.hpp"
#include "fleet/platform/stop_request.hpp"
#include "fleet/values/text.hpp"
#include "fleet/writes/clash_check.hpp"
#include "fleet/writes/commission_pins.hpp"
#include "fleet/writes/read_back.hpp"
#include "net/neighbour_pins.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>

namespace e2r::fleet {

namespace {

// A backup's record replaces the fetched one whole. A plan entry's changes are applied in turn to
// a copy of the fetched record, so that the fields it does not name keep their values.
ModuleConfig plannedRecord(const CommissionedModule& m, const ModuleConfig& current) {
    if (m.record)
        return *m.record;
    const PlanEntry& entry = *m.entry;
    ModuleConfig next = current;
    for (const Change& change : entry.changes)
        applyChange(next, change);
    return next;
}

// Why the record a module would take is refused, with the rules every write keeps: a value a
// plan may only keep, an invalid address, mask or MAC, and (where the fetched record moves
// it elsewhere than the plan said, as DHCP's end does) a destination another module holds.
std::string refusalOf(const CommissionedModule& m, const Ipv4& planned,
                      const std::vector<Holder>& holders, const std::vector<HostAddress>& host) {
    if (!m.record) {
        for (const Change& change : m.entry->changes) {
            if (std::string why = refusalOnto(m.before, change); !why.empty())
                return m.entry->where + ": " + why;
        }
    }
    const RunModule run{m.entry->mac, m.current, m.before, m.wanted};
    const ClashReport clashes =
        checkClashes({run}, m.readBackAt != planned ? holders : std::vector<Holder>{}, host);
    return clashes.clear() ? std::string() : clashReasonOf(clashes, m.entry->mac);
}

} // namespace

CommissionRun::CommissionRun(Session& runSession, const CommonOptions& common,
                             const ScanOptions& scanOptions, const CommissionOptions& options,
                             const ScanResult& scanned, CommissionGroups& groups)
    : session(runSession), scan(scanOptions), found(scanned), modules(groups.modules),
      orderIndex(groups.orderIndex), planned(groups.wanted),
      journalFile(files::systemDisk(), options.journal, options.journalDir),
      engine(runSession.makeEngine()),
      settle(static_cast<Millis>(std::llround(common.settle * 1000))),
      order(groups.orderModules, options.dryRun) {}

void CommissionRun::submit(std::size_t k, JobId job) {
    modules[orderIndex[k]].job = job;
    // Job numbers may skip: with room for 3 jobs, job 5 grows the table to 6 and leaves 3 and 4
    // empty, which completed then ignores.
    if (moduleOfJob.size() <= job)
        moduleOfJob.resize(job + 1);
    moduleOfJob[job] = k;
}

void CommissionRun::report(std::size_t k, bool ok, bool changeNeeded) {
    if (onStep)
        onStep(k, order.step(k), ok);
    for (const CommissionOrder::Due& d : order.report(k, ok, changeNeeded))
        due.push_back(d);
}

void CommissionRun::carryOut() {
    while (!due.empty()) {
        const CommissionOrder::Due d = due.front();
        due.pop_front();
        CommissionedModule& m = modules[orderIndex[d.module]];
        switch (d.step) {
        case CommissionStep::Pin: {
            const bool ok = platform::addNeighbourPin(m.pin, error);
            m.pinned = ok;
            if (!ok)
                m.reason = "cannot pin " + ipv4Text(m.pin.address) + " to its MAC: " + error;
            report(d.module, ok);
            break;
        }
        case CommissionStep::Unpin: {
            if (!platform::removeNeighbourPin(m.pin, error))
                sayError("cannot remove the pin " + pinText(m.pin, session) + ": " + error +
                         " (e2r-fleet doctor lists it; the next run removes it)");
            m.pinned = false;
            report(d.module, true);
            break;
        }
        case CommissionStep::Fetch:
            submit(d.module, engine.fetch(PeerAddress{m.current, ModulePort}));
            break;
        case CommissionStep::Store: {
            // The journal holds the record as it was before the store leaves.
            journal.push_back(m.before);
            reaches.push_back(reachAfterStore(
                reachFromScan(found.rows, m.entry->mac, m.current, scan.ranges), m.readBackAt));
            if (!journalFailed && !journalFile.write(std::chrono::system_clock::now(),
                                                     journalText(journal, reaches), error)) {
                sayError(error + "; nothing more is stored");
                journalFailed = true;
            }
            if (journalFailed) {
                journal.pop_back();
                reaches.pop_back();
                m.reason = "not stored: the journal could not be written";
                order.stop();
                report(d.module, false);
                break;
            }
            if (!journalSaid) {
                session.journalPath = journalFile.name();
                sayNote("The records as they were are in " + journalFile.name() +
                        " (e2r-fleet commission takes it back: the units that share an "
                        "address again are reached through pins).");
                journalSaid = true;
            }
            WriteOptions write;
            write.verify = false;
            write.readBackAt = m.current;
            submit(d.module, engine.write(PeerAddress{m.current, m.port}, m.wanted, write));
            break;
        }
        case CommissionStep::ReadBack:
            if (m.readBackUntil == 0)
                m.readBackUntil = session.runner.now() + settle;
            submit(d.module, engine.fetch(PeerAddress{m.readBackAt, ModulePort}));
            break;
        case CommissionStep::Done:
            break;
        }
    }
}

void CommissionRun::completed(JobId job) {
    if (job >= moduleOfJob.size() || !moduleOfJob[job])
        return;
    const std::size_t k = *moduleOfJob[job];
    CommissionedModule& m = modules[orderIndex[k]];
    const JobOutcome& outcome = engine.outcome(job);
    switch (order.step(k)) {
    case CommissionStep::Fetch: {
        if (outcome.result != Result::Fetched) {
            m.reason = describe(outcome);
            if (outcome.reason == Reason::NoReply && m.pinned)
                m.reason += " through the pin of " + ipv4Text(m.pin.address) +
                            ": the module may carry another Ethernet address than its "
                            "record's MAC";
            report(k, false);
            break;
        }
        const Mac answered = readField<6>(outcome.record.bytes, cfg::macAddress);
        if (answered != m.entry->mac) {
            m.reason = "the record fetched carries another MAC, " + macText(answered) +
                       ": refused, nothing stored";
            report(k, false);
            break;
        }
        m.before = outcome.record;
        if (outcome.peer.port != 0)
            m.port = outcome.peer.port;
        m.wanted = plannedRecord(m, m.before);
        m.readBackAt = readBackAddress(m.before, m.wanted, m.current);
        if (m.wanted.bytes != m.before.bytes) {
            std::vector<HostAddress> host;
            for (const platform::InterfaceInfo& i : session.interfaces())
                host.push_back({i.address, i.name});
            if (std::string why = refusalOf(m, planned[k].target, holdersOf(found.rows), host);
                !why.empty()) {
                m.reason = why + "; refused, nothing stored";
                report(k, false);
                break;
            }
        }
        report(k, true, m.wanted.bytes != m.before.bytes);
        break;
    }
    case CommissionStep::Store:
        if (outcome.result != Result::Written)
            m.reason = describe(outcome);
        report(k, outcome.result == Result::Written);
        break;
    case CommissionStep::ReadBack: {
        const bool equal =
            outcome.result == Result::Fetched && outcome.record.bytes == m.wanted.bytes;
        if (!equal && session.runner.now() < m.readBackUntil && !stopping) {
            // Not there yet (restarting at its new address), or a stale answer: ask again.
            submit(k, engine.fetch(PeerAddress{m.readBackAt, ModulePort}));
            return;
        }
        if (!equal)
            m.reason = outcome.result == Result::Fetched
                           ? "read-back differs"
                           : "stored and acknowledged, not yet seen at its new address " +
                                 ipv4Text(m.readBackAt);
        report(k, equal);
        break;
    }
    default:
        break;
    }
}

void CommissionRun::onCompletion(JobId job) {
    if (stopSignal() != 0 && !stopping) {
        stopping = true;
        order.stop();
        sayError("stopping: no new module is started; stores in flight are awaited");
    }
    if (stopRequests() > 1) {
        // A second request: now. The pins go; the journal says what was stored.
        for (CommissionedModule& m : modules) {
            if (m.pinned)
                platform::removeNeighbourPin(m.pin, error);
        }
        if (journalSaid)
            sayError("stopped at once; e2r-fleet commission " + journalFile.name() +
                     " rolls back what was stored");
        stopNow(128 + stopSignal());
    }
    completed(job);
    carryOut();
}

void CommissionRun::runAll() {
    for (const CommissionOrder::Due& d : order.start())
        due.push_back(d);
    // The first jobs must be with the engine before the runner starts.
    carryOut();
    RunOptions run;
    run.onCompletion = [this](JobId job) { onCompletion(job); };
    while (!order.finished()) {
        const RunStats stats = session.runner.run(engine, run);
        // The runner ended with work in flight (its time bound): what was begun is not
        // finished, and no step more is taken.
        if (!engine.idle() || stats.hardStopReached)
            break;
        // Nothing in flight and nothing due means no step can finish the order any more; without
        // this the loop would not end.
        if (due.empty())
            break;
        carryOut();
    }
}

} // namespace e2r::fleet
