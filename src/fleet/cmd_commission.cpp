// e2r-fleet commission PLAN: modules that answer at one shared address (new units at their
// factory address) given addresses of their own, each reached alone through a neighbour
// pin of the shared address to its MAC. The order of pins, fetches and stores is the pure
// CommissionOrder's; this file carries its steps out.
#include "fleet/backup_file.hpp"
#include "fleet/commands.hpp"
#include "fleet/files/disk.hpp"
#include "fleet/plan.hpp"
#include "fleet/platform/stop_request.hpp"
#include "fleet/read_back.hpp"
#include "fleet/text.hpp"
#include "fleet/writes/commission_clash.hpp"
#include "fleet/writes/commission_order.hpp"
#include "fleet/writes/journal.hpp"
#include "fleet/writes/write_command.hpp"
#include "net/neighbour_pins.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>

namespace e2r::fleet {

namespace {

// Names the interface by its number when the session knows no name for it, as can happen for a pin
// left on an interface that is gone.
std::string pinText(const platform::NeighbourPin& pin, const Session& session) {
    const std::string name = session.interfaceName(pin.interfaceIndex);
    return ipv4Text(pin.address) + " -> " + macText(pin.mac) + " on " +
           (name.empty() ? "interface " + std::to_string(pin.interfaceIndex) : name);
}

// The address a plan entry gives, else `otherwise`.
Ipv4 plannedAddress(const PlanEntry& entry, Field field, const Ipv4& otherwise) {
    // The last change of the field wins if a plan names it twice. The first four bytes are copied,
    // so `field` must be one that holds an address.
    Ipv4 out = otherwise;
    for (const Change& c : entry.changes) {
        if (c.field == field)
            std::copy_n(c.bytes.begin(), 4, out.begin());
    }
    return out;
}

// One module of the run as the command carries it out.
struct Module {
    // Points into plan.entries, which must not grow once the modules are set up.
    const PlanEntry* entry = nullptr;
    std::optional<ModuleConfig> record; // from a backup: the whole record to store
    bool found = false;
    platform::NeighbourPin pin; // the shared address and the interface, for a pinned one
    bool pinned = false;        // the pin is in the table now
    // Where the scan found the module; the fetch and the store both go here.
    Ipv4 current{};
    // Filled when the fetch succeeds and empty records until then, so they may be compared only
    // for a module that got past that step.
    ModuleConfig before, wanted;
    // Replaced by the port the fetch was answered from, if that is known, and used for the store.
    // Read-backs go to ModulePort again.
    std::uint16_t port = ModulePort;
    Ipv4 readBackAt{};
    // On the runner's clock; 0 means that no read-back has been started yet.
    Millis readBackUntil = 0;
    std::optional<JobId> job;
    std::string reason; // why it failed
};

} // namespace

// Runs in four stages: read the input and check options and the right to pin; scan and refuse
// clashes; drive CommissionOrder through the engine until it finishes or cannot go on; remove the
// pins and report. The order decides which step comes next, carryOut performs it and completed
// feeds the outcome back. Refusals before the first store return ExitUsage.
int commissionCommand(const CommonOptions& common, const ScanOptions& scan,
                      const CommissionOptions& options) {
    std::string text, error;
    if (!files::readFile(options.plan, text, error)) {
        sayError("cannot read " + options.plan + ": " + error);
        return ExitUsage;
    }
    // A backup or journal (whole records) puts every module back as it was, also at an
    // address that several of them share again; anything else is a plan.
    const BackupRecords backup = parseBackup(text);
    // An empty array parses without error but holds no records, so it goes to readPlan like any
    // other text.
    const bool whole = backup.error.empty() && !backup.records.empty();
    Plan plan;
    if (whole) {
        // Entry i stands for record i; the setup loop below relies on the two lists running in
        // step. These entries have no changes, since the record itself is what gets stored.
        for (std::size_t i = 0; i < backup.records.size(); ++i) {
            PlanEntry entry;
            entry.mac = readField<6>(backup.records[i].bytes, cfg::macAddress);
            entry.where = "entry " + std::to_string(i + 1);
            plan.entries.push_back(entry);
        }
    } else {
        plan = readPlan(text);
    }
    if (!plan.error.empty()) {
        sayError(options.plan + ", " + plan.error);
        return ExitUsage;
    }
    std::vector<Ipv4> sweep;
    // Options are checked before the session opens, so a journal that cannot be used is refused
    // before any module is touched.
    if (!sweepAddresses(scan, sweep) || !journalOptionUsable(options.journal))
        return ExitUsage;
    // The right first: without it nothing is sent, not even the scan.
    const platform::PinRight right = platform::neighbourPinRight();
    if (!right.held) {
        sayError("cannot pin addresses in the neighbour table: " + right.cause);
        sayNote(right.remedy);
        return ExitUsage;
    }

    Session session(common);
    if (const auto status = session.open())
        return *status;
    // Pins an earlier run left (killed before it could remove them) go first: they would
    // send this run's datagrams to the wrong module.
    std::vector<platform::NeighbourPin> leftovers;
    // A table that cannot be read, or a leftover that cannot be removed, is reported and the run
    // goes on.
    if (!platform::listOwnNeighbourPins(leftovers, error))
        sayError("cannot read the neighbour table: " + error);
    for (const platform::NeighbourPin& pin : leftovers) {
        if (platform::removeNeighbourPin(pin, error))
            sayNote("Removed a pin an earlier run left: " + pinText(pin, session) + ".");
        else
            sayError("cannot remove the pin an earlier run left, " + pinText(pin, session) + ": " +
                     error);
    }
    // Placed after the clean-up, so even a plan without entries removes leftover pins.
    if (plan.entries.empty())
        return finishResults(common, WriteReport{}, options.dryRun);
    if (!session.canScan(sweep))
        return ExitUsage;
    const ScanResult found = scanPlant(session, scan, sweep);
    if (stopSignal() != 0) {
        sayError("stopped before anything was stored");
        // The shell convention for a run ended by a signal: 130 for an interrupt, which is signal
        // 2.
        return 128 + stopSignal();
    }

    auto interfaceIndexOf = [&](const std::string& name) -> std::uint32_t {
        for (const platform::InterfaceInfo& i : session.runner.interfaces())
            if (i.name == name)
                return i.index;
        return 0;
    };
    // Falls back to a /24 mask when the index matches no interface, which includes the 0 that
    // interfaceIndexOf gives for an unknown name.
    auto interfaceMask = [&](std::uint32_t index) {
        for (const platform::InterfaceInfo& i : session.runner.interfaces())
            if (i.index == index)
                return i.mask;
        return Ipv4{255, 255, 255, 0};
    };

    const std::size_t n = plan.entries.size();
    // Sized once and not resized after, so references to its elements stay good through the
    // callbacks.
    std::vector<Module> modules(n);
    std::vector<CommissionModule> orderModules;
    // The order numbers only the modules that were found. With entries 0, 1 and 2 and entry 1
    // missing, this holds {0, 2}, so the order's module 1 is entry 2.
    std::vector<std::size_t> orderIndex; // order's module -> plan entry
    std::vector<WantedAddress> wanted;
    // The addresses several records of a backup go back to: shared again on purpose.
    std::vector<Ipv4> sharedAgain;
    if (whole) {
        std::vector<Ipv4> seen;
        for (const ModuleConfig& r : backup.records) {
            const Ipv4 to = readField<4>(r.bytes, cfg::ipAddress);
            // An address is added from its second appearance on: records going to A, B, A leave A
            // here. A third A adds it again, which does no harm to the searches.
            if (std::find(seen.begin(), seen.end(), to) != seen.end())
                sharedAgain.push_back(to);
            seen.push_back(to);
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        Module& m = modules[i];
        m.entry = &plan.entries[i];
        if (whole)
            m.record = backup.records[i];
        const Location location = locateModule(found.rows, m.entry->mac);
        // Gets no place in the order; its result row is filled from `found` being false.
        if (location.kind == Location::Kind::NotFound)
            continue;
        m.found = true;
        m.current = location.address;
        std::uint32_t index = 0;
        for (const ScanRow& row : found.rows) {
            // Both must match, since a module can appear in more than one row and the pin has to
            // sit on the interface where this address was seen.
            if (row.mac == m.entry->mac && row.ip == location.address)
                index = interfaceIndexOf(row.interfaceName);
        }
        CommissionModule c;
        c.current = location.address;
        // A backup names the address itself; a plan that does not change the address leaves the
        // module where it is.
        c.target = m.record ? readField<4>(m.record->bytes, cfg::ipAddress)
                            : plannedAddress(*m.entry, Field::Ip, location.address);
        // A module that shares its address now is pinned there by the MAC it was found under. One
        // going back to a shared address is pinned at that target instead, by the MAC its restored
        // record will carry. sharedAgain is filled only from a backup, so m.record is set in the
        // second case.
        if (location.kind == Location::Kind::SharedAddress) {
            c.sharedAddress = location.address;
            m.pin = {index, location.address, m.entry->mac};
        } else if (std::find(sharedAgain.begin(), sharedAgain.end(), c.target) !=
                   sharedAgain.end()) {
            c.targetShared = true;
            m.pin = {index, c.target, readField<6>(m.record->bytes, cfg::macAddress)};
        }
        orderModules.push_back(c);
        orderIndex.push_back(i);
        // A plan that sets no mask is judged by the mask of the interface the module was seen on.
        const Ipv4 mask = m.record ? readField<4>(m.record->bytes, cfg::mask)
                                   : plannedAddress(*m.entry, Field::Mask, interfaceMask(index));
        wanted.push_back({m.entry->mac, c.current, c.target, mask});
    }

    // Every clash is refused before the first pin or store of the run.
    std::vector<HeldAddress> held;
    for (const ScanRow& row : found.rows) {
        held.push_back({row.mac, row.ip});
        // The address a reply came from can differ from the one in the record, and both count as
        // taken.
        if (row.from)
            held.push_back({row.mac, *row.from});
    }
    std::vector<Ipv4> own;
    for (const platform::InterfaceInfo& i : session.runner.interfaces())
        own.push_back(i.address);
    const std::vector<CommissionClash> clashes = commissionClashes(wanted, held, own, sharedAgain);
    // Every clash is printed before the run is refused, so that the plan can be corrected in one
    // go.
    for (const CommissionClash& clash : clashes)
        sayError("address clash, " + clashText(clash));
    if (!clashes.empty()) {
        sayError("nothing was stored: give each module an address of its own");
        return ExitUsage;
    }

    // Written again before each store, so that it holds every record a store has left.
    RunJournal journalFile(files::systemDisk(), options.journal);
    // Kept in step with `reaches`: entry i of one belongs to entry i of the other, so both are
    // pushed and popped together.
    std::vector<ModuleConfig> journal;
    std::vector<Reach> reaches;
    bool journalFailed = false;
    bool journalSaid = false;

    Engine engine = session.makeEngine();
    // Seconds as given, rounded to whole milliseconds: 2.5 becomes 2500.
    const Millis settle = static_cast<Millis>(std::llround(common.settle * 1000));
    CommissionOrder order(orderModules, options.dryRun);
    // Indexed by job id and giving the order's module number, not the plan entry. Ids that belong
    // to no module here stay empty.
    std::vector<std::optional<std::size_t>> moduleOfJob;
    // Steps the order has released and nobody has carried out yet. start() and report() fill it,
    // carryOut empties it.
    std::deque<CommissionOrder::Due> due;
    bool stopping = false;

    // A backup's record replaces the current one whole; a plan alters only the fields it names and
    // keeps the rest as fetched.
    auto plannedRecord = [](const Module& m, const ModuleConfig& current) {
        if (m.record)
            return *m.record;
        const PlanEntry& entry = *m.entry;
        ModuleConfig next = current;
        for (const Change& change : entry.changes)
            applyChange(next, change);
        return next;
    };
    auto submit = [&](std::size_t k, JobId job) {
        modules[orderIndex[k]].job = job;
        if (moduleOfJob.size() <= job)
            moduleOfJob.resize(job + 1);
        moduleOfJob[job] = k;
    };
    // Queues what the order releases and does not run it, so that a step reporting from inside
    // carryOut does not call it again. `changeNeeded` matters after a fetch, where false says the
    // record is already as wanted.
    auto report = [&](std::size_t k, bool ok, bool changeNeeded = true) {
        for (const CommissionOrder::Due& d : order.report(k, ok, changeNeeded))
            due.push_back(d);
    };
    // Carries out every step due; the synchronous ones (pins) report at once.
    auto carryOut = [&]() {
        // The queue is looked at afresh on each pass, so steps released by a pin made in this loop
        // are carried out in the same call. Fetches and stores only start a job here; their
        // outcome arrives through `completed`.
        while (!due.empty()) {
            const CommissionOrder::Due d = due.front();
            due.pop_front();
            Module& m = modules[orderIndex[d.module]];
            switch (d.step) {
            case CommissionStep::Pin: {
                const bool ok = platform::addNeighbourPin(m.pin, error);
                // Set only on success, so the clean-up at the end touches only pins this run put
                // in the table.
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
                // Reported as done even if the removal failed: the user has been told, and the
                // module's own outcome does not hang on it.
                report(d.module, true);
                break;
            }
            case CommissionStep::Fetch:
                submit(d.module, engine.fetch(PeerAddress{m.current, ModulePort}));
                break;
            case CommissionStep::Store: {
                // The journal holds the record as it was before the store leaves.
                journal.push_back(m.before);
                // Records how the module can be reached once the store has moved it, so that a
                // later restore looks at its new address and not only at the old one.
                reaches.push_back(reachAfterStore(
                    reachFromScan(found.rows, m.entry->mac, m.current, scan.ranges), m.readBackAt));
                if (!journalFailed && !journalFile.write(std::chrono::system_clock::now(),
                                                         journalText(journal, reaches), error)) {
                    sayError(error + "; nothing more is stored");
                    journalFailed = true;
                }
                // The flag stays set, so later stores are refused without trying the disk again.
                // The record just added is taken out, as its store does not leave, and the order
                // is stopped before the failure is reported so that it begins nothing new.
                if (journalFailed) {
                    journal.pop_back();
                    reaches.pop_back();
                    m.reason = "not stored: the journal could not be written";
                    order.stop();
                    report(d.module, false);
                    break;
                }
                // Said once, and only after the first write succeeded, so that the note names a
                // journal that exists.
                if (!journalSaid) {
                    session.journalPath = journalFile.name();
                    sayNote("The records as they were are in " + journalFile.name() +
                            " (e2r-fleet restore takes it back).");
                    journalSaid = true;
                }
                WriteOptions write;
                // The check after the store is the order's separate ReadBack step, which can come
                // after a change of pins.
                write.verify = false;
                write.readBackAt = m.current;
                submit(d.module, engine.write(PeerAddress{m.current, m.port}, m.wanted, write));
                break;
            }
            case CommissionStep::ReadBack:
                // The time allowed starts at the first read-back and is not extended by the
                // repeats in `completed`.
                if (m.readBackUntil == 0)
                    m.readBackUntil = session.runner.now() + settle;
                submit(d.module, engine.fetch(PeerAddress{m.readBackAt, ModulePort}));
                break;
            case CommissionStep::Done:
                break;
            }
        }
    };
    auto completed = [&](JobId job) {
        // Jobs that were not submitted for a module of this run are ignored.
        if (job >= moduleOfJob.size() || !moduleOfJob[job])
            return;
        const std::size_t k = *moduleOfJob[job];
        Module& m = modules[orderIndex[k]];
        const JobOutcome& outcome = engine.outcome(job);
        // The order still stands at the step the job was started for, since it moves on only when
        // told through report. Reporting before this switch would pair the outcome with the wrong
        // step.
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
            // At a shared address another module may have answered. Storing to it would give the
            // wrong unit this entry's address, so the MAC in the record decides.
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
            // Worked out from both records now, since the store may move the module away from
            // m.current.
            m.readBackAt = readBackAddress(m.before, m.wanted, m.current);
            // Equal bytes mean there is nothing to store, and the order is told so.
            report(k, true, m.wanted.bytes != m.before.bytes);
            break;
        }
        case CommissionStep::Store:
            if (outcome.result != Result::Written)
                m.reason = describe(outcome);
            report(k, outcome.result == Result::Written);
            break;
        case CommissionStep::ReadBack: {
            // All bytes of the record must match, not just the fields that were changed.
            const bool equal =
                outcome.result == Result::Fetched && outcome.record.bytes == m.wanted.bytes;
            // Returns without a report, so the order stays at ReadBack while the question is
            // repeated. With a settle time of 2.5 s the repeats end once 2500 ms have passed since
            // the first; a stop request ends them sooner.
            if (!equal && session.runner.now() < m.readBackUntil && !stopping) {
                // Not there yet (restarting at its new address), or a stale answer: ask again.
                submit(k, engine.fetch(PeerAddress{m.readBackAt, ModulePort}));
                return;
            }
            // Two cases told apart: a record came back but differs, or no record could be fetched
            // at the new address although the store was acknowledged.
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
    };

    for (const CommissionOrder::Due& d : order.start())
        due.push_back(d);
    // The engine needs its first jobs before the runner starts; steps that finish at once may
    // already release more.
    carryOut();
    RunOptions run;
    run.onCompletion = [&](JobId job) {
        // Looked at when a job completes. The order is stopped once, and the completion itself is
        // still handled below, so a store in flight gets its result.
        if (stopSignal() != 0 && !stopping) {
            stopping = true;
            order.stop();
            sayError("stopping: no new module is started; stores in flight are awaited");
        }
        if (stopRequests() > 1) {
            // A second request: now. The pins go; the journal says what was stored.
            for (Module& m : modules) {
                if (m.pinned)
                    platform::removeNeighbourPin(m.pin, error);
            }
            if (journalSaid)
                sayError("stopped at once; " + journalFile.name() + " rolls back what was stored");
            // _Exit runs no destructors and no exit handlers, which is why the pins are taken out
            // by hand just above.
            std::_Exit(128 + stopSignal());
        }
        completed(job);
        carryOut();
    };
    while (!order.finished()) {
        const RunStats stats = session.runner.run(engine, run);
        // The runner ended with work in flight (its time bound): what was begun is not
        // finished, and no step more is taken.
        if (!engine.idle() || stats.hardStopReached)
            break;
        // The engine is idle and nothing is due, so the order cannot move on; without this the
        // loop would spin for ever.
        if (due.empty())
            break;
        carryOut();
    }
    // Whatever ended the run, no pin stays behind.
    for (Module& m : modules) {
        if (m.pinned && !platform::removeNeighbourPin(m.pin, error))
            sayError("cannot remove the pin " + pinText(m.pin, session) + ": " + error);
        m.pinned = false;
    }

    WriteReport result;
    // One row for each plan entry, in the plan's order, whatever order the modules were handled
    // in.
    result.rows.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        ResultRow& row = result.rows[i];
        row.mac = plan.entries[i].mac;
        if (!modules[i].found) {
            row.result = WriteResult::NotFound;
            row.reason = "not found";
        }
    }
    for (std::size_t k = 0; k < orderIndex.size(); ++k) {
        const Module& m = modules[orderIndex[k]];
        ResultRow& row = result.rows[orderIndex[k]];
        row.ip = m.current;
        switch (order.end(k)) {
        case CommissionEnd::Changed:
            row.result = WriteResult::Changed;
            // The row names the module as it now is: its new address, and the MAC of the record
            // stored.
            row.ip = m.readBackAt;
            row.mac = readField<6>(m.wanted.bytes, cfg::macAddress);
            break;
        case CommissionEnd::Unchanged:
            row.result = WriteResult::Unchanged;
            break;
        case CommissionEnd::WouldChange:
            row.result = WriteResult::WouldChange;
            break;
        case CommissionEnd::NotAttempted:
        // None means the order reached no end for the module, as when the loop above broke off
        // early; it is shown like one that was not begun.
        case CommissionEnd::None:
            row.result = WriteResult::NotAttempted;
            row.reason = "stopped before it began";
            break;
        case CommissionEnd::Failed:
            row.result = WriteResult::Failed;
            row.reason = m.reason;
            break;
        }
        // Fields and diff need both records, which exist only after a successful fetch. A module
        // that failed at the pin or the fetch, or was not attempted, would otherwise show a
        // comparison of empty records.
        if (order.end(k) != CommissionEnd::NotAttempted && order.end(k) != CommissionEnd::None &&
            order.failedAt(k) != CommissionStep::Pin &&
            order.failedAt(k) != CommissionStep::Fetch) {
            row.fields = differingFields(m.before, m.wanted);
            row.diff = diffOf(m.before, m.wanted);
        }
    }
    for (const ResultRow& row : result.rows) {
        // One failed module is enough to make the status a failure; the rows that went well do not
        // lower it.
        if (isFailure(row.result))
            result.status = std::max(result.status, ExitModuleProblem);
    }
    // Outranks the modules' own results, since the run was cut short by something outside them.
    if (journalFailed)
        result.status = ExitUsage;
    const int status = finishResults(common, result, options.dryRun || options.diff);
    // The results are printed first, then the signal's code replaces the ordinary status, so a
    // script can tell an interrupted run from a finished one.
    if (stopSignal() != 0) {
        if (journalSaid)
            sayError("stopped; " + journalFile.name() + " rolls back what was stored");
        return 128 + stopSignal();
    }
    return status;
}

} // namespace e2r::fleet
