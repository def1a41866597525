#include "fleet/commands.hpp"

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
