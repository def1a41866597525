// The order of a commissioning run: pins, fetches, stores and read-backs, one module at a
// time per shared address, driven here by a tiny executor that reports chosen outcomes and
// checks, at every step, that nothing goes to a shared address without its pin.
#include "fleet/writes/commission_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <string>

namespace e2r::fleet {
namespace {

using Step = CommissionStep;
// Two shared addresses make two independent lines. Modules within a line wait for one another; the
// lines do not.
const Ipv4 factory{192, 168, 1, 254}, second{192, 168, 1, 253};

// The shared address is also the present one. The last member, which marks a shared target, keeps
// its default.
CommissionModule shared(Ipv4 at, std::uint8_t to) {
    return {at, at, {192, 168, 1, to}};
}
// No shared address, so this module is reached directly and no pin is expected for it.
CommissionModule own(std::uint8_t at, std::uint8_t to) {
    return {std::nullopt, {192, 168, 1, at}, {192, 168, 1, to}};
}

// The defaults describe a step that worked on a module that needs the change, so a module without
// an override takes its full path. In the tables `{false}` fails a step, and `{true, false}` is a
// fetch that finds nothing to change.
struct Outcome {
    bool ok = true;
    bool changeNeeded = true;
};

// Runs the order to its end, first in first out; `outcome` picks each report. Returns the
// trace of steps as "module:step" and checks the pin rules on the way.
struct Executor {
    std::vector<std::pair<std::size_t, Step>> trace;
    std::function<Outcome(std::size_t, Step)> outcome = [](std::size_t, Step) { return Outcome{}; };
    // Called after the report is handled, when the steps that follow from it are already in the
    // queue.
    std::function<void(CommissionOrder&, std::size_t)> afterStep; // e.g. ask for a stop

    // `modules` must be the list the order was built from, since each due step names its module by
    // index. start() gives the first steps and each report() the next ones, so an empty queue
    // means that nothing is left to do.
    void go(CommissionOrder& order, const std::vector<CommissionModule>& modules) {
        // The module whose pin is in place at each address, or empty. This is the executor's own
        // record, kept apart from the order it checks.
        std::map<Ipv4, std::optional<std::size_t>> pinHolder;
        std::deque<CommissionOrder::Due> due;
        for (const auto& d : order.start())
            due.push_back(d);
        // The limit ends the loop even if the order keeps handing out steps.
        for (int guard = 0; !due.empty() && guard < 10000; ++guard) {
            // Copied, because pop_front destroys the element.
            const auto d = due.front();
            due.pop_front();
            trace.emplace_back(d.module, d.step);
            const CommissionModule& m = modules[d.module];
            const Outcome o = outcome(d.module, d.step);
            // A module that starts at a shared address is pinned there. One that only returns to a
            // shared address is pinned at its target.
            const Ipv4 pinned = m.sharedAddress ? *m.sharedAddress : m.target;
            if (d.step == Step::Pin) {
                auto& holder = pinHolder[pinned];
                EXPECT_FALSE(holder.has_value()) << "two pins of one address at once";
                // A failed pin holds nothing, so no removal is expected after it.
                if (o.ok)
                    holder = d.module;
            }
            if (d.step == Step::Unpin)
                pinHolder[pinned].reset();
            // Fetch and store go to the present address, read-back to the target. A read-back
            // therefore needs the pin only when the target is shared, or when the module stays
            // where it is. An empty sharedAddress compares unequal to the target.
            const bool toShared =
                (m.sharedAddress && (d.step == Step::Fetch || d.step == Step::Store)) ||
                (d.step == Step::ReadBack && (m.targetShared || m.target == m.sharedAddress));
            if (toShared) {
                // Fails both when no pin is there and when the pin belongs to another module of
                // the same address.
                EXPECT_EQ(pinHolder[pinned], d.module)
                    << "module " << d.module << " reached its shared address unpinned";
            }
            for (const auto& next : order.report(d.module, o.ok, o.changeNeeded))
                due.push_back(next);
            if (afterStep)
                afterStep(order, d.module);
        }
        EXPECT_TRUE(order.finished());
        // Covers the early ends as well: a failure, a dry run or a stop must still take its pin
        // away.
        for (const auto& [address, holder] : pinHolder)
            EXPECT_FALSE(holder.has_value()) << "a pin was left";
    }

    std::vector<Step> stepsOf(std::size_t module) const {
        std::vector<Step> out;
        for (const auto& [m, s] : trace)
            if (m == module)
                out.push_back(s);
        return out;
    }
    // A step that never ran gets the trace length, so it counts as later than each recorded step.
    std::size_t position(std::size_t module, Step step) const {
        for (std::size_t i = 0; i < trace.size(); ++i)
            if (trace[i] == std::pair{module, step})
                return i;
        return trace.size();
    }
};

// The pin goes before the read-back because the module then answers at its own new address, and
// the next module of the line need not wait for that.
const std::vector<Step> fullPinned = {Step::Pin, Step::Fetch, Step::Store, Step::Unpin,
                                      Step::ReadBack};

TEST(CommissionOrder, OneAtATimePerSharedAddressAndLinesSideBySide) {
    // By index, the factory line is modules 0, 1 and 3 and the second line is 2 and 5. Module 4
    // has an address of its own.
    const std::vector<CommissionModule> modules = {shared(factory, 10), shared(factory, 11),
                                                   shared(second, 40),  shared(factory, 12),
                                                   own(60, 61),         shared(second, 41)};
    CommissionOrder order(modules, false);
    Executor run;
    run.go(order, modules);
    for (std::size_t m : {0u, 1u, 2u, 3u, 5u})
        EXPECT_EQ(run.stepsOf(m), fullPinned) << "module " << m;
    EXPECT_EQ(run.stepsOf(4), (std::vector<Step>{Step::Fetch, Step::Store, Step::ReadBack}));
    for (std::size_t m = 0; m < modules.size(); ++m)
        EXPECT_EQ(order.end(m), CommissionEnd::Changed);
    // The lines start together; within one, the next pin follows the last one's removal
    // (before that module's read-back at its new address), in plan order.
    EXPECT_EQ(std::vector(run.trace.begin(), run.trace.begin() + 3),
              (std::vector<std::pair<std::size_t, Step>>{
                  {0, Step::Pin}, {2, Step::Pin}, {4, Step::Fetch}}));
    EXPECT_LT(run.position(0, Step::Unpin), run.position(1, Step::Pin));
    // Module 0's unpin releases both its read-back and module 1's pin, and they may come in either
    // order. The + 2 lets the pin come at most one place after the read-back.
    EXPECT_LT(run.position(1, Step::Pin), run.position(0, Step::ReadBack) + 2);
    EXPECT_LT(run.position(1, Step::Unpin), run.position(3, Step::Pin));
    EXPECT_LT(run.position(2, Step::Unpin), run.position(5, Step::Pin));
}

// Module 0 ends early in a different way in each row while module 1 takes the normal path, which
// shows that one module's end does not hold up its line.
TEST(CommissionOrder, ThePinGoesWhateverEndsTheModule) {
    struct Case {
        const char* what;
        // The dry run names Done, which is not among the expected steps, so no outcome is
        // overridden there and the early end comes from the dry run itself.
        Step failing;
        Outcome outcome;
        bool dryRun;
        std::vector<Step> steps;
        CommissionEnd end;
    };
    const Case cases[] = {
        {"the pin cannot be made", Step::Pin, {false}, false, {Step::Pin}, CommissionEnd::Failed},
        {"no reply or another MAC",
         Step::Fetch,
         {false},
         false,
         {Step::Pin, Step::Fetch, Step::Unpin},
         CommissionEnd::Failed},
        {"already as planned",
         Step::Fetch,
         {true, false},
         false,
         {Step::Pin, Step::Fetch, Step::Unpin},
         CommissionEnd::Unchanged},
        {"a dry run",
         Step::Done,
         {},
         true,
         {Step::Pin, Step::Fetch, Step::Unpin},
         CommissionEnd::WouldChange},
        {"the store not acknowledged",
         Step::Store,
         {false},
         false,
         {Step::Pin, Step::Fetch, Step::Store, Step::Unpin},
         CommissionEnd::Failed},
        {"not seen at the new address",
         Step::ReadBack,
         {false},
         false,
         fullPinned,
         CommissionEnd::Failed},
    };
    for (const Case& c : cases) {
        const std::vector<CommissionModule> modules = {shared(factory, 10), shared(factory, 11)};
        CommissionOrder order(modules, c.dryRun);
        Executor run;
        run.outcome = [&](std::size_t m, Step s) {
            return m == 0 && s == c.failing ? c.outcome : Outcome{};
        };
        run.go(order, modules);
        EXPECT_EQ(run.stepsOf(0), c.steps) << c.what;
        EXPECT_EQ(order.end(0), c.end) << c.what;
        // The failing step is asked for only after a failure; the other ends have none.
        if (c.end == CommissionEnd::Failed) {
            EXPECT_EQ(order.failedAt(0), c.failing) << c.what;
        }
        // The next module of the line goes on.
        EXPECT_EQ(run.stepsOf(1).front(), Step::Pin) << c.what;
        // A dry run applies to the whole order, so module 1 stops after its fetch as well.
        EXPECT_EQ(order.end(1), c.dryRun ? CommissionEnd::WouldChange : CommissionEnd::Changed)
            << c.what;
    }
}

// Module 0's target is the shared address, where module 1 still answers too. Its read-back would
// be ambiguous without the pin, so the last two steps change places.
TEST(CommissionOrder, AModuleThatStaysAtTheSharedAddressIsReadBackBeforeItsPinGoes) {
    const std::vector<CommissionModule> modules = {{factory, factory, factory},
                                                   shared(factory, 11)};
    CommissionOrder order(modules, false);
    Executor run;
    run.go(order, modules);
    EXPECT_EQ(run.stepsOf(0), (std::vector<Step>{Step::Pin, Step::Fetch, Step::Store,
                                                 Step::ReadBack, Step::Unpin}));
}

TEST(CommissionOrder, ModulesGoingBackToASharedAddressAreReadBackThereOneAtATime) {
    // The roll-back: two modules at addresses of their own return to the factory address.
    auto back = [](std::uint8_t from) {
        // The fourth member marks the target as shared. The start is not shared, so fetch and
        // store need no pin.
        return CommissionModule{std::nullopt, {192, 168, 1, from}, factory, true};
    };
    const std::vector<CommissionModule> modules = {back(10), back(11), own(60, 61)};
    CommissionOrder order(modules, false);
    Executor run;
    run.go(order, modules);
    const std::vector<Step> returning = {Step::Fetch, Step::Store, Step::Pin, Step::ReadBack,
                                         Step::Unpin};
    EXPECT_EQ(run.stepsOf(0), returning);
    EXPECT_EQ(run.stepsOf(1), returning);
    // Module 1 does not even fetch until module 0 is done: a store would put it at the factory
    // address while module 0 is still being read back there.
    EXPECT_LT(run.position(0, Step::Unpin), run.position(1, Step::Fetch));
    EXPECT_EQ(run.stepsOf(2), (std::vector<Step>{Step::Fetch, Step::Store, Step::ReadBack}));
}

TEST(CommissionOrder, AStopStartsNoFetchOrStoreAndStillRemovesThePins) {
    // Modules 0 and 1 at the factory address, 2 and 3 at the second; the stop comes as
    // module 0's store is under way, while module 2 is pinned and fetching.
    const std::vector<CommissionModule> modules = {shared(factory, 10), shared(factory, 11),
                                                   shared(second, 40), shared(second, 41)};
    CommissionOrder order(modules, false);
    Executor run;
    // The condition holds from the report of module 0's fetch until the report of its store.
    // Module 2's fetch falls in between, so stop() is called twice and the second call must change
    // nothing.
    run.afterStep = [](CommissionOrder& o, std::size_t) {
        if (o.step(0) == Step::Store)
            o.stop();
    };
    run.go(order, modules);
    EXPECT_EQ(run.stepsOf(0), fullPinned) << "a store in flight is awaited and read back";
    EXPECT_EQ(order.end(0), CommissionEnd::Changed);
    // The waiting modules never got a pin, so there is nothing to undo and their traces stay
    // empty.
    EXPECT_EQ(order.end(1), CommissionEnd::NotAttempted);
    EXPECT_EQ(run.stepsOf(1), std::vector<Step>{});
    EXPECT_EQ(order.end(3), CommissionEnd::NotAttempted);
    EXPECT_EQ(run.stepsOf(3), std::vector<Step>{});
    // Module 2 was pinned: it stores nothing, and its pin goes.
    const auto steps2 = run.stepsOf(2);
    // Its fetch was already queued when the stop came, so the test fixes only that no store
    // follows and that the unpin is last.
    EXPECT_EQ(std::count(steps2.begin(), steps2.end(), Step::Store), 0);
    EXPECT_EQ(steps2.back(), Step::Unpin);
}

} // namespace
} // namespace e2r::fleet
