/*
 * Carries out the API's fleet work by calling the same engine functions with one Session, the scan
 * options and the server's sweep addresses. What a single request asks for is laid over these: its
 * ranges are added to a copy of the sweep, its expectations go into a copy of the options, and its
 * interfaces or stop function are put into the Session for that call and taken out again after it.
 * Calls that change the Session this way must therefore not overlap.
 */
#include "fleet/web/session_ops.hpp"

#include "fleet/engine/interfaces.hpp"
#include "fleet/platform/doctor_report.hpp"
#include "fleet/values/address_lists.hpp"

#include <algorithm>
#include <set>

namespace e2r::fleet::web {

SessionOps::SessionOps(Session& session, ScanOptions scan, std::vector<Ipv4> sweep)
    : session_(session), scan_(std::move(scan)), sweep_(std::move(sweep)) {}

// Fills `out` with the server's own addresses followed by those of the asked ranges, each address
// once. On an error `out` may hold a part of the list, so callers use it only when nothing is
// returned.
std::optional<AskError> SessionOps::sweepOf(const ScanAsk& ask, std::vector<Ipv4>& out) const {
    out = sweep_;
    for (const std::string& text : ask.ranges) {
        std::string error;
        const auto range = parseRange(text, error);
        if (!range)
            return AskError{error, "ranges"};
        // A smaller prefix is a larger range: a /24 holds 2^(32-24) = 256 addresses, a /16 holds
        // 65536.
        if (range->prefix < WidestRangeWithoutForce)
            return AskError{"the range " + text +
                                " holds more than 65536 addresses: a scan from here takes a /16 "
                                "at most (split it into /16 blocks), or start the server with "
                                "--range " +
                                text + " --force to sweep it on every scan",
                            "ranges"};
        // Checked before the addresses are made: a body of many ranges is no memory's end.
        if (out.size() + (std::size_t{1} << (32 - range->prefix)) > ScanAddressLimit)
            return AskError{"the ranges hold more than " + std::to_string(ScanAddressLimit) +
                                " addresses in all",
                            "ranges"};
        // Overlapping ranges are appended as they are, so they count twice towards the limit
        // above: the same /24 given twice adds 512 there, though 256 remain in the end.
        addRangeAddresses(*range, out);
    }
    // The set only tells what was seen; the vector keeps the order of first appearance, so the
    // server's own addresses stay in front.
    std::set<Ipv4> seen;
    std::vector<Ipv4> unique;
    for (const Ipv4& a : out) {
        if (seen.insert(a).second)
            unique.push_back(a);
    }
    out = std::move(unique);
    return std::nullopt;
}

// Checks an ask without scanning or changing the Session, so that a wrong name or range can be
// told before the work begins. Of several unknown interfaces the first is named.
std::optional<AskError> SessionOps::checkScan(const ScanAsk& ask) const {
    std::vector<std::string> unknown;
    if (!ask.interfaces.empty())
        selectInterfaces(session_.runner.interfaces(), ask.interfaces, unknown);
    if (!unknown.empty())
        return AskError{"no IPv4 interface named " + unknown.front(), "interfaces"};
    // The addresses made here are thrown away; only the verdict counts, and scan() makes them
    // again.
    std::vector<Ipv4> sweep;
    return sweepOf(ask, sweep);
}

std::vector<std::string> SessionOps::scanInterfaces(const ScanAsk& ask) const {
    std::vector<std::string> unknown;
    // With no interfaces asked for, those the Session already uses are searched, as in scan().
    const std::vector<platform::InterfaceInfo> searched =
        ask.interfaces.empty()
            ? session_.chosen
            : selectInterfaces(session_.runner.interfaces(), ask.interfaces, unknown);
    std::vector<std::string> names;
    for (const platform::InterfaceInfo& i : searched) {
        if (std::find(names.begin(), names.end(), i.name) == names.end())
            names.push_back(i.name); // one name for an interface with two addresses
    }
    return names;
}

std::optional<std::vector<ScanRow>> SessionOps::scan(const ScanAsk& ask, AskError& error,
                                                     const RowSeen& onRow) {
    std::vector<Ipv4> sweep;
    if (const auto wrong = sweepOf(ask, sweep)) {
        error = *wrong;
        return std::nullopt;
    }
    // Kept to be put back after the scan, since the choice made for this ask must not become the
    // default of the next one.
    const std::vector<platform::InterfaceInfo> chosen = session_.chosen;
    if (!ask.interfaces.empty()) {
        std::vector<std::string> unknown;
        // Unknown names are not reported here; checkScan() is where they become an error.
        session_.chosen = selectInterfaces(session_.runner.interfaces(), ask.interfaces, unknown);
    }
    ScanOptions options = scan_;
    options.expect = ask.expect;
    // Each reply's row as it arrives, from what the engine kept since the last look.
    std::size_t searched = 0, swept = 0;
    // The two counters live outside the lambda, so each call takes up where the last one ended:
    // with 3 replies handled and 5 now kept, only the fourth and fifth give rows. Search replies
    // and sweep replies are counted apart.
    session_.onReceived = [&](const Engine& engine) {
        const auto& found = engine.searchReplies();
        for (; searched < found.size(); ++searched) {
            Sighting s =
                sightingFromSummary(found[searched].summary, found[searched].sender.address);
            s.interfaceName = session_.interfaceName(found[searched].interfaceIndex);
            s.interfaceSubnets = session_.interfaceSubnets(found[searched].interfaceIndex);
            // The rows are built from this one sighting alone; the rows returned at the end come
            // from the whole scan.
            for (const ScanRow& row : buildScanRows({s}))
                onRow(row);
        }
        const auto& fetched = engine.sweepReplies();
        for (; swept < fetched.size(); ++swept) {
            // A record of another length is not read as a configuration; it gives no row here, and
            // the counter still moves past it.
            if (fetched[swept].length != ConfigSize)
                continue;
            Sighting s = sightingFromRecord(fetched[swept].record, fetched[swept].address);
            s.interfaceName = session_.interfaceName(fetched[swept].interfaceIndex);
            s.interfaceSubnets = session_.interfaceSubnets(fetched[swept].interfaceIndex);
            for (const ScanRow& row : buildScanRows({s}))
                onRow(row);
        }
    };
    ScanResult result = scanPlant(session_, options, sweep);
    // The callback refers to this function's locals, so it must be gone from the Session before
    // they are.
    session_.onReceived = nullptr;
    session_.chosen = chosen;
    // The rows are a member of a local, which a plain return would copy, hence the move.
    return std::move(result.rows);
}

std::vector<std::optional<ModuleConfig>> SessionOps::fetch(const std::vector<Ipv4>& addresses,
                                                           std::vector<std::string>& reasons) {
    std::vector<std::optional<ModuleConfig>> out;
    // Each outcome adds one entry to both lists, either a record with an empty reason or no record
    // with its description. The lists match by index only if `reasons` came in empty.
    for (const JobOutcome& outcome : session_.fetchEach(addresses, "fetching")) {
        if (outcome.result == Result::Fetched) {
            out.emplace_back(outcome.record);
            reasons.emplace_back();
        } else {
            out.emplace_back();
            reasons.push_back(describe(outcome));
        }
    }
    return out;
}

PlantView SessionOps::plantView(std::vector<ScanRow> rows) const {
    return e2r::fleet::plantView(session_, scan_, sweep_, std::move(rows));
}

WriteReport SessionOps::write(const std::vector<WriteTarget>& targets,
                              const WriteSettings& settings) {
    // The server's Stop of this run, through the stop the command line's runs have; for
    // this run only, whatever way it ends.
    struct RunStop {
        // Its destructor clears the stop function on a normal return and on an exception alike, so
        // a later run cannot be ended by this run's flag.
        ModuleLink& link;
        ~RunStop() { link.runStopAsked = nullptr; }
    } scope{session_};
    // The lambda holds its own copy of the stop handle and reads the flag anew at each call, so a
    // stop set in the middle of the run is seen.
    if (settings.stop)
        session_.runStopAsked = [stop = settings.stop] { return stop->load(); };
    return writeModules(session_, targets, settings);
}

std::optional<platform::PinRight> SessionOps::commissionRight() const {
    return missingPinRight();
}

CommissionOutcome SessionOps::commission(const CommissionInput& input,
                                         const CommissionOptions& options,
                                         const CommissionProgressFn& onProgress) {
    return runCommission(session_, scan_, sweep_, options, input, onProgress);
}

Json SessionOps::doctor() {
    // Port 0: the system's checks without taking the port this server holds; its own
    // socket is the answer for port 1022.
    SystemFacts facts = gatherSystemFacts(0);
    // Replaces what was gathered about the socket with the facts of the one the runner already
    // holds; it must come after the gathering and before the report.
    facts.socket = session_.runner.socketFacts();
    return doctorReport(facts);
}

} // namespace e2r::fleet::web
