/*
 * Opens the socket, scans the plant and fetches records for the commands, turning failures into
 * messages on standard error. Session::open() comes first: it fills `chosen`, on which canScan,
 * scanPlant and plantView rely. A scan runs one engine, turns its replies into sightings and
 * derives the rows from them. findNamedModules then adds sightings to such a result, so the
 * sightings are the source and the rows are rebuilt after each addition.
 */
#include "fleet/session.hpp"

#include "fleet/engine/interfaces.hpp"
#include "fleet/engine/run_bound.hpp"
#include "fleet/files/disk.hpp"
#include "fleet/platform/process_facts.hpp"
#include "fleet/platform/stop_request.hpp"
#include "fleet/values/address_lists.hpp"
#include "fleet/values/text.hpp"

#include <cmath>
#include <cstdio>
#include <set>
#include <string>

namespace e2r::fleet {

namespace {

// The cause in our words, and the system's own when they say more.
std::string withSystemText(const std::string& cause, const std::string& systemText) {
    // When the system's words equal ours they are not said twice: "Permission denied" stays as it
    // is, while another text follows in brackets.
    if (systemText.empty() || systemText == cause)
        return cause;
    return cause + " (" + systemText + ")";
}

// Rows and count are both derived anew from all the sightings, so this must run after every change
// to them. Two rows with one MAC count once in distinctMacs.
void rebuildRows(ScanResult& result) {
    result.rows = buildScanRows(result.sightings);
    std::set<Mac> macs;
    for (const ScanRow& row : result.rows)
        macs.insert(row.mac);
    result.distinctMacs = macs.size();
}

} // namespace

// The stop functions are handed over as functions, to be asked during a run, while the terminal
// question is answered once, here. RunnerHolder is the first base, so the runner also outlives the
// link at destruction.
Session::Session(const CommonOptions& options)
    : ModuleLink(options, runner, files::systemDisk(),
                 ProcessFacts{stopRequests, stopSignal, standardErrorIsTerminal(), stopNow}) {}

// An empty result means go on; a value is the exit status, its message already written. The socket
// comes first because the runner lists the interfaces as it opens, and the choice needs that list.
std::optional<int> Session::open() {
    if (!runner.open()) {
        const SocketFacts& s = runner.socketFacts();
        // runner.open() fails for two reasons, told apart here: only when the layer started does
        // the bind failure below explain it.
        if (!s.layerStarted) {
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
    // Said but not fatal: the socket is open, and the choice below works with whatever list there
    // is.
    if (!runner.interfacesListed())
        sayError("cannot list the interfaces: " + runner.interfaceError());
    std::vector<std::string> unknown;
    chosen = selectInterfaces(runner.interfaces(), common.interfaces, unknown);
    // Only the first unknown name is reported, with the known ones as help. The list has an entry
    // for each address, so the set of names keeps an interface with two addresses from being shown
    // twice.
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

// Either source is enough: a sweep can run with no interface chosen, and a search with no address
// given. Ask after open(), which fills `chosen`.
bool Session::canScan(const std::vector<Ipv4>& sweep) const {
    if (!chosen.empty() || !sweep.empty())
        return true;
    sayError("no IPv4 interface is up to search on (e2r-fleet doctor lists them)");
    return false;
}

// Outcome i belongs to address i, which is how a failure gets its address. Records are appended to
// what the caller's list holds, and a failure does not end the loop, so the good ones are kept
// even when the result is false.
bool fetchRecords(ModuleLink& session, const std::vector<Ipv4>& addresses,
                  std::vector<ModuleConfig>& records) {
    const std::vector<JobOutcome> outcomes = session.fetchEach(addresses, "fetching");
    bool all = true;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const JobOutcome& outcome = outcomes[i];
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
    // Search and sweep are both started on this one engine and share a single run below. Either
    // may be left out.
    Engine engine = session.makeEngine();
    if (!session.chosen.empty()) {
        SearchPlan plan;
        plan.targets = searchTargetsOf(session.chosen);
        plan.rounds = scan.rounds;
        plan.tries = scan.tries;
        // Seconds become whole milliseconds, 1.5 giving 1500; rounding keeps a product just under
        // a whole number from losing one.
        plan.maxWait = static_cast<Millis>(std::llround(scan.maxWait * 1000));
        plan.expect = scan.expect;
        engine.startSearch(plan);
    }
    // A copy, since dropBroadcasts edits its list in place. The subnets are those of all listed
    // interfaces, not just the chosen ones. If nothing remains, no sweep starts.
    std::vector<Ipv4> addresses = sweep;
    dropBroadcasts(subnetsOf(session.interfaces()), addresses);
    if (!addresses.empty()) {
        SweepPlan plan;
        plan.addresses = addresses;
        plan.rate = scan.rate;
        plan.rounds = scan.rounds;
        engine.startSweep(plan);
    }
    if (standardErrorIsTerminal())
        std::fprintf(stderr, "scanning ...");
    // The time limit is worked out from the addresses left after the broadcasts went, so it fits
    // what is really sent.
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
        // A reply of another length holds no whole record, so it is noted and skipped before its
        // record is read.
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
    result.sightings = std::move(sightings);
    rebuildRows(result);
    return result;
}

PlantView plantView(const Session& session, const ScanOptions& scan, const std::vector<Ipv4>& sweep,
                    std::vector<ScanRow> rows) {
    PlantView view;
    view.rows = std::move(rows);
    view.ranges = scan.ranges;
    view.covered = subnetsOf(session.chosen);
    for (const Ipv4& address : sweep)
        view.covered.push_back(Subnet::withPrefix(address, 32));
    return view;
}

// `found` should come from a scan with the same `scan` and `sweep`. Two attempts follow, a second
// scan and then direct fetches, and the modules still missing are counted after each for the
// closing note.
void findNamedModules(Session& session, const ScanOptions& scan, const std::vector<Ipv4>& sweep,
                      const std::vector<NamedModule>& named, ScanResult& found) {
    // Reads found.rows by reference, so each call reflects the latest rebuild. The pointers lead
    // into `named` and stay good only while that list is unchanged.
    auto missing = [&found, &named] {
        std::vector<const NamedModule*> out;
        std::set<Mac> listed;
        for (const ScanRow& row : found.rows)
            listed.insert(row.mac);
        for (const NamedModule& m : named)
            if (listed.count(m.mac) == 0)
                out.push_back(&m);
        return out;
    };
    const std::size_t first = missing().size();
    // With nobody missing, or a stop already asked for, nothing is sent and no note is written.
    if (first == 0 || session.stoppedStatus() != 0)
        return;
    ScanResult again = scanPlant(session, scan, sweep);
    found.sightings.insert(found.sightings.end(), again.sightings.begin(), again.sightings.end());
    rebuildRows(found);
    const std::vector<const NamedModule*> still = missing();
    const std::size_t bySearch = first - still.size();

    // Starts with the addresses that have rows, then takes in each new one, so that an address
    // already heard from, or given for two modules, is not asked again.
    std::set<Ipv4> asked;
    for (const ScanRow& row : found.rows)
        asked.insert(row.ip); // the scan has heard who answers there
    std::vector<Ipv4> addresses;
    for (const NamedModule* m : still)
        for (const Ipv4& a : m->at)
            if (asked.insert(a).second)
                addresses.push_back(a);
    dropBroadcasts(subnetsOf(session.interfaces()), addresses);
    // No module answers at 0.x.x.x (a record not yet given an address) or from multicast up.
    std::erase_if(addresses, [](const Ipv4& a) { return a[0] == 0 || a[0] >= 224; });
    std::size_t byFetch = 0;
    if (!addresses.empty() && session.stoppedStatus() == 0) {
        const std::vector<JobOutcome> outcomes = session.fetchEach(addresses, "asking");
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            const JobOutcome& outcome = outcomes[i];
            // A failed fetch passes silently here, unlike in fetchRecords: these addresses are
            // guesses at where a module may be.
            if (outcome.result != Result::Fetched)
                continue;
            Sighting s = sightingFromRecord(outcome.record, addresses[i]);
            s.interfaceName = session.interfaceName(outcome.interfaceIndex);
            s.interfaceSubnets = session.interfaceSubnets(outcome.interfaceIndex);
            found.sightings.push_back(std::move(s));
        }
        rebuildRows(found);
        // Counts named modules, not replies: a module of another MAC adds a sighting but does not
        // lower the missing. With 5 missing at first, 3 after the second scan and 1 after the
        // fetches, the note says 2 and 2.
        byFetch = still.size() - missing().size();
    }
    sayNote(std::to_string(first) + " of the modules named did not answer the search: " +
            std::to_string(bySearch) + " answered a second search, " + std::to_string(byFetch) +
            " a fetch at the address given.");
}

} // namespace e2r::fleet
