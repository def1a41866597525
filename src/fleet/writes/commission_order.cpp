/*
 * Runs each module of a commissioning through its steps as a state machine that does no input or
 * output itself. start() gives the first steps; the caller carries them out and passes each
 * outcome to report(), which moves that module on and returns what has become due. Modules pinned
 * at the same address share a line, and a module that gives up its pin or ends lets the next of
 * its line begin. stop() only sets a flag, which later reports and starts obey.
 */
#include "fleet/writes/commission_order.hpp"

namespace e2r::fleet {

// The sizes are read from `modules_`, not from the moved parameter, which relies on `modules_`
// being declared before `states_` and `line_`.
CommissionOrder::CommissionOrder(std::vector<CommissionModule> modules, bool dryRun)
    : modules_(std::move(modules)), states_(modules_.size()), line_(modules_.size()),
      dryRun_(dryRun) {
    // A line is the address its modules are pinned at: the shared one they leave, or the
    // shared one they go back to.
    auto pinAddress = [](const CommissionModule& m) -> std::optional<Ipv4> {
        if (m.sharedAddress)
            return m.sharedAddress;
        if (m.targetShared)
            return m.target;
        return std::nullopt;
    };
    for (std::size_t i = 0; i < modules_.size(); ++i) {
        // One past the last line means a new line. Modules pinned at A, none, A, B give the lines
        // {0, 2}, {1} and {3}; a module without a pin address never joins another's line.
        std::size_t line = lines_.size();
        if (const auto address = pinAddress(modules_[i])) {
            for (std::size_t l = 0; l < lines_.size(); ++l) {
                if (pinAddress(modules_[lines_[l].front()]) == address)
                    line = l;
            }
        }
        if (line == lines_.size())
            lines_.emplace_back();
        lines_[line].push_back(i);
        line_[i] = line;
    }
    nextOfLine_.assign(lines_.size(), 0);
}

std::vector<CommissionOrder::Due> CommissionOrder::start() {
    std::vector<Due> due;
    for (std::size_t l = 0; l < lines_.size(); ++l) {
        // Zero marks a line not yet begun, so a second start() returns nothing for it.
        if (nextOfLine_[l] == 0) {
            nextOfLine_[l] = 1;
            begin(lines_[l].front(), due);
        }
    }
    return due;
}

void CommissionOrder::begin(std::size_t module, std::vector<Due>& due) {
    State& s = states_[module];
    s.started = true;
    // After a stop this calls itself through startNextOfLine until the line is used up, so every
    // waiting module ends as NotAttempted and finished() can become true.
    if (stopping_) {
        s.step = CommissionStep::Done;
        s.end = CommissionEnd::NotAttempted;
        startNextOfLine(module, due);
        return;
    }
    advance(module, modules_[module].sharedAddress ? CommissionStep::Pin : CommissionStep::Fetch,
            due);
}

void CommissionOrder::advance(std::size_t module, CommissionStep next, std::vector<Due>& due) {
    states_[module].step = next;
    // Done is recorded but never handed out, as there is nothing to carry out or report for it.
    if (next == CommissionStep::Done)
        return;
    due.push_back({module, next});
}

// The line's next module may start once this one holds no pin and sends nothing more to the
// shared address.
void CommissionOrder::startNextOfLine(std::size_t module, std::vector<Due>& due) {
    const std::size_t l = line_[module];
    // The index moves on before begin() runs, which may come back here for the same line.
    if (nextOfLine_[l] < lines_[l].size())
        begin(lines_[l][nextOfLine_[l]++], due);
}

std::vector<CommissionOrder::Due> CommissionOrder::report(std::size_t module, bool ok,
                                                          bool changeNeeded) {
    std::vector<Due> due;
    State& s = states_[module];
    const CommissionModule& m = modules_[module];
    const bool staysPinned = m.sharedAddress && m.target == *m.sharedAddress;
    const bool pinsTarget = !m.sharedAddress && m.targetShared;
    // Ends the module at `end`; the pin, if any, goes first.
    auto finish = [&](CommissionEnd end) {
        // Set before the unpin: that step tells a closing unpin from one between store and
        // read-back by whether an end is already there.
        s.end = end;
        if (s.pinned)
            advance(module, CommissionStep::Unpin, due);
        else {
            advance(module, CommissionStep::Done, due);
            startNextOfLine(module, due);
        }
    };
    auto fail = [&]() {
        // Taken before finish(), which overwrites the step.
        s.failedAt = s.step;
        finish(CommissionEnd::Failed);
    };
    switch (s.step) {
    case CommissionStep::Pin:
        // No pin was made, so the module goes straight to Done and its line moves on. If this was
        // the target's pin, the module ends as Failed with failedAt Pin although its record was
        // stored.
        if (!ok) {
            fail();
            break;
        }
        s.pinned = true;
        if (s.stored)
            advance(module, CommissionStep::ReadBack, due); // the target's pin
        else if (stopping_)
            finish(CommissionEnd::NotAttempted);
        else
            advance(module, CommissionStep::Fetch, due);
        break;
    // The order decides the result: a record that needs no change ends as Unchanged even in a dry
    // run or after a stop.
    case CommissionStep::Fetch:
        if (!ok)
            fail();
        else if (!changeNeeded)
            finish(CommissionEnd::Unchanged);
        else if (dryRun_)
            finish(CommissionEnd::WouldChange);
        else if (stopping_)
            finish(CommissionEnd::NotAttempted);
        else
            advance(module, CommissionStep::Store, due);
        break;
    // A stop is not looked at here, so a stored module still gets its read-back.
    case CommissionStep::Store:
        s.stored = ok;
        if (!ok)
            fail();
        else if (pinsTarget)
            advance(module, CommissionStep::Pin, due);
        else if (s.pinned && !staysPinned)
            advance(module, CommissionStep::Unpin, due);
        else
            advance(module, CommissionStep::ReadBack, due);
        break;
    case CommissionStep::ReadBack:
        s.readBackDone = true;
        if (!ok)
            s.failedAt = CommissionStep::ReadBack;
        s.end = ok ? CommissionEnd::Changed : CommissionEnd::Failed;
        if (s.pinned)
            advance(module, CommissionStep::Unpin, due);
        else {
            advance(module, CommissionStep::Done, due);
            // A module that came from a shared address released its line when it was unpinned;
            // doing it again here would put two modules of that line at work at once.
            if (!m.sharedAddress && !pinsTarget)
                startNextOfLine(module, due);
        }
        break;
    case CommissionStep::Unpin:
        // A pin that cannot be removed is said by the command; the module's result stands.
        s.pinned = false;
        if (s.end == CommissionEnd::None && !s.readBackDone) {
            // Unpinned after the acknowledgement: read back at the new address, and let the
            // line's next module have the shared address meanwhile.
            advance(module, CommissionStep::ReadBack, due);
        } else {
            advance(module, CommissionStep::Done, due);
        }
        // When module 0 of the line {0, 2} is unpinned after its store, the caller gets ReadBack
        // for 0 and Pin for 2 together.
        startNextOfLine(module, due);
        break;
    case CommissionStep::Done:
        break;
    }
    return due;
}

std::vector<CommissionOrder::Due> CommissionOrder::stop() {
    // Steps already given out are still reported, and it is those reports that end their modules.
    stopping_ = true;
    return {};
}

bool CommissionOrder::finished() const {
    // A line with a module still waiting keeps the run open, so this is false before start()
    // unless there are no modules.
    for (std::size_t l = 0; l < lines_.size(); ++l) {
        if (nextOfLine_[l] < lines_[l].size())
            return false;
    }
    for (const State& s : states_) {
        if (s.started && s.step != CommissionStep::Done)
            return false;
    }
    return true;
}

} // namespace e2r::fleet
