// What the API asks of the fleet: the command line's own scan, fetch and verified write,
// behind one interface, so that the API is tested without a socket. Each call blocks until
// its exchanges are done; the server makes every call on its one fleet thread.
#pragma once

#include "fleet/session.hpp"
#include "fleet/values/record_json.hpp"
#include "fleet/values/scan_rows.hpp"
#include "fleet/writes/commission_pipeline.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace e2r::fleet::web {

// The addresses one scan sweeps at most, the server's own and the ask's ranges together.
inline constexpr std::size_t ScanAddressLimit = 4 * 65536;

struct ScanAsk {
    std::vector<std::string> interfaces; // empty: as the server was started
    std::vector<std::string> ranges;     // CIDR blocks to sweep besides the server's own
    std::size_t expect = 0;
};

struct AskError {
    std::string error;
    std::string field;
};

class FleetOps {
  public:
    virtual ~FleetOps() = default;
    // A bad ask (an unknown interface, a bad range), found without any exchange.
    virtual std::optional<AskError> checkScan(const ScanAsk& ask) const = 0;
    // `onRow`, called on the fleet thread as replies arrive: each new reply's row, before
    // the scan's end has merged the replies and judged the findings.
    using RowSeen = std::function<void(const ScanRow&)>;
    // The names of the interfaces a scan of `ask` searches, for its progress line.
    virtual std::vector<std::string> scanInterfaces(const ScanAsk& ask) const {
        return ask.interfaces;
    }
    // The rows, or an error in the ask (an unknown interface, a bad range).
    virtual std::optional<std::vector<ScanRow>> scan(const ScanAsk& ask, AskError& error,
                                                     const RowSeen& onRow) = 0;
    // One entry an address: the record, or nothing with the reason in `reasons`.
    virtual std::vector<std::optional<ModuleConfig>> fetch(const std::vector<Ipv4>& addresses,
                                                           std::vector<std::string>& reasons) = 0;
    // What a write run knows of the plant from the server's last scan, `rows`: by default
    // the rows alone (every new address is asked).
    virtual PlantView plantView(std::vector<ScanRow> rows) const {
        PlantView view;
        view.rows = std::move(rows);
        return view;
    }
    virtual WriteReport write(const std::vector<WriteTarget>& targets,
                              const WriteSettings& settings) = 0;
    virtual Json doctor() = 0;
    // The right commissioning needs (pins in the neighbour table): nothing when held.
    virtual std::optional<platform::PinRight> commissionRight() const {
        return platform::PinRight{false, "this server cannot commission", ""};
    }
    // commission's one pipeline (writes/commission_pipeline) over the server's socket, with
    // a scan of its own; `onProgress` is called on the fleet thread as each step ends.
    virtual CommissionOutcome commission(const CommissionInput& input,
                                         const CommissionOptions& options,
                                         const CommissionProgressFn& onProgress) {
        (void)input, (void)options, (void)onProgress;
        CommissionOutcome outcome;
        outcome.notRun = "this server cannot commission";
        return outcome;
    }
};

} // namespace e2r::fleet::web
