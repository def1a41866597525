// FleetOps over the command line's Session: the server's real fleet.
#pragma once

#include "fleet/web/fleet_ops.hpp"

namespace e2r::fleet::web {

// Holds a reference to the Session, which must outlive this object, and its own copies of the scan
// options and sweep addresses. A scan is meant to be asked in two steps: checkScan() finds errors
// without touching the network state, then scan() resolves the same ask again and does the work.
// Both go through sweepOf(), so they judge ranges alike.
class SessionOps : public FleetOps {
  public:
    // `sweep`: the addresses of the server's own --range and --hosts.
    SessionOps(Session& session, ScanOptions scan, std::vector<Ipv4> sweep);

    std::optional<AskError> checkScan(const ScanAsk& ask) const override;
    std::vector<std::string> scanInterfaces(const ScanAsk& ask) const override;
    std::optional<std::vector<ScanRow>> scan(const ScanAsk& ask, AskError& error,
                                             const RowSeen& onRow) override;
    std::vector<std::optional<ModuleConfig>> fetch(const std::vector<Ipv4>& addresses,
                                                   std::vector<std::string>& reasons) override;
    PlantView plantView(std::vector<ScanRow> rows) const override;
    WriteReport write(const std::vector<WriteTarget>& targets,
                      const WriteSettings& settings) override;
    Json doctor() override;
    std::optional<platform::PinRight> commissionRight() const override;
    CommissionOutcome commission(const CommissionInput& input, const CommissionOptions& options,
                                 const CommissionProgressFn& onProgress) override;

  private:
    std::optional<AskError> sweepOf(const ScanAsk& ask, std::vector<Ipv4>& out) const;

    // Not owned, and changed for the length of a scan or write even though the const methods only
    // read it.
    Session& session_;
    ScanOptions scan_;
    std::vector<Ipv4> sweep_;
};

} // namespace e2r::fleet::web
