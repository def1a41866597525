/*
 * Stops a write run whose moves or values clash, at two points: on the targets before the fetch
 * and on the real records after it. Both first ask at new addresses the scan did not cover, then
 * run the clash check, and on a refusal print the reasons, mark the rows and set the status. They
 * share the known holders, so the answers from the first point serve the second and no address is
 * asked twice.
 */
#include "fleet/writes/clash_gate.hpp"

#include "fleet/engine/interfaces.hpp"
#include "fleet/messages.hpp"
#include "fleet/values/address_lists.hpp"
#include "fleet/values/address_rules.hpp"
#include "fleet/values/ipv4.hpp"
#include "fleet/values/text.hpp"

#include <algorithm>

namespace e2r::fleet {

namespace {

std::vector<HostAddress> hostAddresses(const ModuleLink& session) {
    std::vector<HostAddress> host;
    for (const platform::InterfaceInfo& i : session.interfaces())
        host.push_back({i.address, i.name});
    return host;
}

// The sentences must come first, as the closing line refers to what stands above it.
void sayRefused(const ClashReport& clashes, bool dryRun) {
    for (const std::string& sentence : clashSentences(clashes))
        sayError(sentence);
    sayError(dryRun ? "the run would store nothing: every address clash and invalid value "
                      "above must be resolved first"
                    : "nothing was stored: every address clash and invalid value above must "
                      "be resolved first");
}

bool covers(const std::vector<Subnet>& covered, const Ipv4& address) {
    return std::any_of(covered.begin(), covered.end(),
                       [&](const Subnet& s) { return s.contains(address); });
}

} // namespace

void askUncovered(ModuleLink& session, const std::vector<Ipv4>& wanted, KnownHolders& known) {
    const std::vector<Subnet> local = subnetsOf(session.interfaces());
    std::vector<Ipv4> own;
    for (const platform::InterfaceInfo& i : session.interfaces())
        own.push_back(i.address);
    std::vector<Ipv4> addresses;
    for (const Ipv4& to : wanted) {
        if (covers(known.covered, to) ||
            std::find(known.asked.begin(), known.asked.end(), to) != known.asked.end())
            continue;
        // Noted before the tests below, so a repeated address is skipped whether it was really
        // asked or ruled out.
        known.asked.push_back(to);
        // Skipping these hides no clash with the host: its own addresses are compared separately
        // in the clash check.
        if (unusableAddress(to) || localBroadcastProblem(to, local) ||
            std::find(own.begin(), own.end(), to) != own.end())
            continue;
        addresses.push_back(to);
    }
    if (addresses.empty())
        return;
    const std::vector<JobOutcome> outcomes = session.fetchEach(addresses, "asking");
    // Outcomes are paired with addresses by index. An address whose fetch did not succeed gets no
    // holder and so counts as free.
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const JobOutcome& outcome = outcomes[i];
        if (outcome.result == Result::Fetched)
            known.holders.push_back(
                {addresses[i], readField<6>(outcome.record.bytes, cfg::macAddress)});
    }
}

bool refusedBeforeFetch(ModuleLink& session, const std::vector<WriteTarget>& targets,
                        KnownHolders& known, bool dryRun, WriteReport& report) {
    std::vector<Ipv4> moves;
    for (const WriteTarget& t : targets) {
        if (t.movesTo && t.address && *t.movesTo != *t.address && t.failure.empty())
            moves.push_back(*t.movesTo);
    }
    askUncovered(session, moves, known);
    // The asking above still serves a dry run, as its answers stay in `known` for the check after
    // the fetch.
    if (dryRun)
        return false; // the dry run fetches, and shows the same clashes with every diff
    std::vector<RunModule> planned;
    std::vector<std::size_t> rowOf;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const WriteTarget& t = targets[i];
        // A target without a known MAC cannot be planned here; its move is checked once its record
        // is fetched.
        if (!t.mac || !t.address || !t.failure.empty())
            continue;
        // Targets that do not move are planned too, so that they count as holders of the addresses
        // they keep.
        planned.push_back(plannedMove(*t.mac, *t.address, t.movesTo.value_or(*t.address)));
        rowOf.push_back(i);
    }
    const ClashReport clashes = checkAddressClashes(planned, known.holders, hostAddresses(session));
    if (clashes.clear())
        return false;
    sayRefused(clashes, dryRun);
    for (std::size_t k = 0; k < planned.size(); ++k) {
        // `planned` can be shorter than `targets`, so rowOf leads back: if target 0 is skipped,
        // planned 0 belongs to row 1. The report must already have a row for each target, in the
        // same order.
        ResultRow& row = report.rows[rowOf[k]];
        const std::string reason = clashReasonOf(clashes, planned[k].mac);
        // The whole run is refused, so planned modules outside the clash fail as well, with the
        // general reason.
        row.result = WriteResult::Failed;
        row.reason = reason.empty() ? "not attempted: the run has an address clash" : reason;
    }
    report.status = ExitUsage;
    return true;
}

bool refusedForClashes(ModuleLink& session, const std::vector<RunModule>& run,
                       const std::vector<std::size_t>& rowOf, KnownHolders& known, bool dryRun,
                       WriteReport& report) {
    std::vector<Ipv4> destinations;
    for (const RunModule& m : run) {
        if (movesInRun(m))
            destinations.push_back(addressAfterRun(m));
    }
    // The fetched records can reveal destinations the targets did not name; those already asked
    // before the fetch are passed over.
    askUncovered(session, destinations, known);
    const ClashReport clashes = checkClashes(run, known.holders, hostAddresses(session));
    if (clashes.clear())
        return false;
    sayRefused(clashes, dryRun);
    for (std::size_t k = 0; k < run.size(); ++k) {
        ResultRow& row = report.rows[rowOf[k]];
        const std::string reason = clashReasonOf(clashes, run[k].mac);
        if (!reason.empty()) {
            row.result = WriteResult::Failed;
            // Modules outside the clash are marked only in a real run and only if they had
            // something to store; the other rows keep their result.
            row.reason = reason;
        } else if (!dryRun && run[k].wanted.bytes != run[k].before.bytes) {
            row.result = WriteResult::Failed;
            row.reason = "not stored: the run has an address clash or an invalid value";
        }
    }
    // A dry run gets this status too, so its exit shows that the real run would be refused.
    report.status = ExitUsage;
    return true;
}

} // namespace e2r::fleet
