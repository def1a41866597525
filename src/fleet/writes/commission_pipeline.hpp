// commission's one pipeline, for every face (the command line, the server's API): the right
// to pin first, the pins an earlier run left removed, the scan with the plan's modules
// looked for, each module placed (groupCommission), every clash refused before the first
// pin or store (commissionClashes), the pinned run (CommissionRun), no pin left behind
// (removePins) and its rows (commissionReport). The faces only read the inputs and say the
// outcome.
#pragma once

#include "fleet/session.hpp"
#include "fleet/writes/commission_order.hpp"
#include "fleet/writes/commission_plan.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace e2r::fleet {

// One step of one module as the run carries it out: pinned, fetched, stored, read back
// (seen at its new address), unpinned; `ok` false with the module's reason when it failed.
struct CommissionProgress {
    Mac mac{};
    Ipv4 current{}; // where it answered (the shared address)
    Ipv4 target{};  // where it is read back after the store
    CommissionStep step = CommissionStep::Pin;
    bool ok = true;
    std::string reason;
};
using CommissionProgressFn = std::function<void(const CommissionProgress&)>;

// The step in one word, as the API's events and the page name it.
inline std::string commissionStepWord(CommissionStep step) {
    switch (step) {
    case CommissionStep::Pin:
        return "pinned";
    case CommissionStep::Fetch:
        return "fetched";
    case CommissionStep::Store:
        return "stored";
    case CommissionStep::ReadBack:
        return "seen";
    case CommissionStep::Unpin:
        return "unpinned";
    case CommissionStep::Done:
        break;
    }
    return "done";
}

struct CommissionOutcome {
    // Without the right to pin: nothing was sent. Its cause and remedy.
    std::optional<platform::PinRight> noRight;
    // Why the run stored nothing before it began (a module given no address of its own, a
    // clash, no interface to scan on): each in words. Empty when the run went ahead.
    std::vector<std::string> refusals;
    std::vector<CommissionClash> clashes;
    // The run could not begin (no interface to search on and nothing to sweep): in words,
    // said on standard error too.
    std::string notRun;
    bool stoppedBeforeStores = false; // a stop signal before the first store
    WriteReport report;               // the rows; its journal once one was written
};

// The right the run needs, asked of the system: nothing when held.
std::optional<platform::PinRight> missingPinRight();

// Runs `input` over the opened `session`, scanning with `scan` and `sweep`. `onProgress`
// (may be empty) is called on the calling thread as each step ends.
CommissionOutcome runCommission(Session& session, const ScanOptions& scan,
                                const std::vector<Ipv4>& sweep, const CommissionOptions& options,
                                const CommissionInput& input,
                                const CommissionProgressFn& onProgress = {});

} // namespace e2r::fleet
