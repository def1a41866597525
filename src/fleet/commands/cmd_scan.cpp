#include "fleet/commands/commands.hpp"

namespace e2r::fleet {

int scanCommand(const CommonOptions& common, const ScanOptions& scan) {
    std::vector<Ipv4> sweep;
    if (!sweepAddresses(scan, sweep))
        return ExitUsage;
    Session session(common);
    if (const auto status = session.open())
        return *status;
    if (!session.canScan(sweep))
        return ExitUsage;
    const ScanResult result = scanPlant(session, scan, sweep);
    printOut(scanOutput(result.rows, common.format()));
    if (common.format() == Format::Table) {
        for (const std::string& finding : scanFindings(result.rows))
            sayNote(finding);
    }
    // New units at their factory address: the way to give them addresses of their own.
    if (!sharedAddresses(result.rows).empty())
        sayNote("Modules that share an address can be given addresses of their own, each "
                "through a neighbour pin of its MAC:\n  e2r-fleet commission PLAN   (a plan keyed "
                "by MAC with an ip for each; see e2r-fleet commission --help)");
    const bool dropped = session.reportDrops();
    if (const int stopped = session.stoppedStatus())
        return stopped; // what it found so far is printed
    if (scan.expect > 0 && result.distinctMacs < scan.expect) {
        sayError(std::to_string(result.distinctMacs) + " modules answered, " +
                 std::to_string(scan.expect) + " were expected");
        return ExitModuleProblem;
    }
    // Rows of a scan cut off at its bound are not the whole plant.
    return session.cutOff || dropped ? ExitModuleProblem : ExitOk;
}

} // namespace e2r::fleet
