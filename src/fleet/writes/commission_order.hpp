// The order of a commissioning run: which exchange or neighbour-table change comes next for
// each module, decided here and nowhere else. Pure: the command carries each step out and
// reports how it went.
//
// Modules that share an address form one line and go one at a time, each as
//   pin the shared address to its MAC -> fetch -> store -> unpin -> read back at the new
//   address,
// so that nothing is ever sent to the shared address without its pin. The next module of a
// line is pinned as soon as the last one's pin is gone (its read-back goes to another
// address). A module that stays at the shared address is read back before its pin goes.
// Modules of different lines, and modules at an address of their own (which need no pin:
// fetch -> store -> read back), go side by side. A module that goes back to an address that
// others of the run share again (the roll-back of a commissioning) is read back there
// through a pin: fetch -> store -> pin -> read back -> unpin, one at a time per address.
//
// The pin is always removed once it was made: after a refusal (another MAC answers, no
// reply), after a failed store, and when a stop is asked for (no new fetch or store starts
// then; a store in flight is awaited with its read-back).
#pragma once

#include "protocol/records.hpp"

#include <cstddef>
#include <optional>
#include <vector>

namespace e2r::fleet {

enum class CommissionStep {
    Pin,      // make the neighbour entry shared address -> MAC
    Fetch,    // fetch the record at the module's current address
    Store,    // store the record the plan wants (its acknowledgement awaited)
    Unpin,    // remove the neighbour entry
    ReadBack, // fetch at the new address until the settle time has passed
    Done,
};

// How a module's run ended, for its row.
enum class CommissionEnd {
    None,        // not ended yet
    Changed,     // stored, acknowledged, read back equal
    Unchanged,   // the record is already what the plan wants: no store
    WouldChange, // a dry run: not stored
    Failed,      // see the step that failed
    NotAttempted // a stop came before its first exchange
};

struct CommissionModule {
    std::optional<Ipv4> sharedAddress; // set: reached through a pin on this address
    Ipv4 current{};                    // where it answers now (the shared address, or its own)
    Ipv4 target{};                     // where it answers after the store
    bool targetShared = false;         // the target is shared: read back through a pin
};

class CommissionOrder {
  public:
    CommissionOrder(std::vector<CommissionModule> modules, bool dryRun);

    // The steps to carry out now, as (module, step): at the start the first module of each
    // line and every module of its own; later whatever a report made possible. Each step is
    // given once; every step given must be reported before it is given again.
    struct Due {
        std::size_t module = 0;
        CommissionStep step = CommissionStep::Done;
        bool operator==(const Due&) const = default;
    };
    std::vector<Due> start();

    // What happened to `module`'s step. `ok`: pinned, fetched from the right MAC,
    // acknowledged, unpinned, read back equal. `changeNeeded` is read after a fetch: false
    // when the record already is what the plan wants. Returns the steps due now.
    std::vector<Due> report(std::size_t module, bool ok, bool changeNeeded = true);

    // No new fetch or store starts from now on; pins are still removed.
    std::vector<Due> stop();

    CommissionStep step(std::size_t module) const { return states_[module].step; }
    CommissionEnd end(std::size_t module) const { return states_[module].end; }
    // The step that failed, for a Failed module.
    CommissionStep failedAt(std::size_t module) const { return states_[module].failedAt; }
    bool finished() const;

  private:
    struct State {
        CommissionStep step = CommissionStep::Done;
        CommissionEnd end = CommissionEnd::None;
        CommissionStep failedAt = CommissionStep::Done;
        bool started = false;
        bool pinned = false;
        bool readBackDone = false;
        bool stored = false;
    };
    void begin(std::size_t module, std::vector<Due>& due);
    void advance(std::size_t module, CommissionStep next, std::vector<Due>& due);
    void startNextOfLine(std::size_t module, std::vector<Due>& due);

    std::vector<CommissionModule> modules_;
    std::vector<State> states_;
    std::vector<std::size_t> line_;               // each module's line
    std::vector<std::vector<std::size_t>> lines_; // modules of each line, in plan order
    std::vector<std::size_t> nextOfLine_;         // each line's next module to start
    bool dryRun_ = false;
    bool stopping_ = false;
};

} // namespace e2r::fleet
