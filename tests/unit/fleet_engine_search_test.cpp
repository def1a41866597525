// The engine's search in virtual time: one quiet timer for every target, the bound on the
// whole wait, tries within a round over a network that loses replies, rounds, expect, copies kept
// once, the room for replies, and the broadcast targets of an interface.
#include "fleet_engine_rig.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace e2r::fleet::virtual_time {
namespace {

TEST(FleetSearch, OneQuietTimerForAllTargets) {
    Rig rig;
    ASSERT_TRUE(rig.engine.startSearch(planFor({{10, 0, 0, 255}, {10, 0, 3, 255}})));
    rig.replyLater(100, A, summaryBytes(1, A), 1);
    rig.replyLater(2000, C, summaryBytes(3, C), 2);
    // Were this to restart the quiet timer, the search would end at 5500 instead of 5000.
    rig.replyLater(2500, B, std::vector<std::uint8_t>(48, 1)); // not a search reply
    rig.runUntilIdle();
    // Both targets are sent to in the same steps, three tries 400 ms apart, rather than one target
    // after the other.
    EXPECT_EQ(rig.sendTimes({10, 0, 0, 255}, SearchRequestCode),
              (std::vector<Millis>{0, 400, 800}));
    EXPECT_EQ(rig.sendTimes({10, 0, 3, 255}, SearchRequestCode),
              (std::vector<Millis>{0, 400, 800}));
    EXPECT_EQ(rig.now, 2000 + SearchQuiet) << "3 s after the last search reply, once";
    const SearchStatus& st = rig.engine.searchStatus();
    EXPECT_TRUE(st.done);
    EXPECT_EQ(st.endedAt, 5000);
    EXPECT_EQ(st.lastReplyAt, 2000);
    // The line below reads the second reply, so a shorter list must end the test here.
    ASSERT_EQ(rig.engine.searchReplies().size(), 2U);
    const SearchReply& second = rig.engine.searchReplies()[1];
    EXPECT_EQ(second.sender.address, C);
    EXPECT_EQ(second.interfaceIndex, 2U);
    EXPECT_EQ(second.at, 2000);
    EXPECT_EQ(std::vector<std::uint8_t>(second.summary.bytes.begin(), second.summary.bytes.end()),
              summaryBytes(3, C));
}

TEST(FleetSearch, NoReplyEndsAfterTheQuietTime) {
    Rig rig;
    rig.engine.startSearch(planFor({{10, 0, 0, 255}}));
    rig.runUntilIdle();
    // The quiet time runs from the start, at 0: the repeats sent at 400 and 800 do not restart it,
    // or the end would be 3800.
    EXPECT_EQ(rig.now, SearchQuiet);
    EXPECT_TRUE(rig.engine.searchReplies().empty());
}

TEST(FleetSearch, MaxWaitBoundsAStreamOfReplies) {
    Rig rig;
    SearchPlan plan = planFor({{10, 0, 0, 255}});
    // Replies come every 500 ms up to 19500, well inside the quiet time, so without this bound the
    // search would last until 22500.
    plan.maxWait = 4000;
    rig.engine.startSearch(plan);
    for (Millis t = 500; t < 20000; t += 500)
        rig.replyLater(t, host(static_cast<std::uint32_t>(t / 500)),
                       summaryBytes(static_cast<std::uint8_t>(t / 500), A));
    rig.runUntilIdle();
    EXPECT_EQ(rig.now, 4000);
    EXPECT_TRUE(rig.engine.searchStatus().maxWaitReached);
}

TEST(FleetSearch, CopiesAreKeptOnceButTwoModulesAtOneAddressBoth) {
    Rig rig;
    rig.engine.startSearch(planFor({{10, 0, 0, 255}, {10, 0, 3, 255}}));
    // One step sends the first requests, so the replies delivered by hand below fall inside a
    // running search.
    rig.step();
    rig.deliver(A, summaryBytes(1, A), 1);
    rig.deliver(A, summaryBytes(1, A), 1); // the same reply to the second broadcast
    rig.deliver(A, summaryBytes(2, A), 1); // another MAC at the same address
    rig.deliver(A, summaryBytes(1, A), 2); // the same module heard on another interface
    // Of four deliveries the second is a copy. The third differs by MAC and the fourth by
    // interface, so three are kept, but the fourth adds no new MAC: two distinct.
    EXPECT_EQ(rig.engine.searchReplies().size(), 3U);
    EXPECT_EQ(rig.engine.searchStatus().duplicateCopies, 1U);
    EXPECT_EQ(rig.engine.searchStatus().distinctMacs, 2U);
}

TEST(FleetSearch, RoundsSendAgainWhenTheLastFellQuiet) {
    Rig rig;
    SearchPlan plan = planFor({{10, 0, 0, 255}});
    plan.rounds = 3;
    // One try per round keeps repeats within a round out of the send times, so each send below
    // starts a round.
    plan.tries = 1;
    rig.engine.startSearch(plan);
    rig.responder = [&](const Outgoing& o) {
        if (o.bytes[0] == SearchRequestCode)
            rig.replyLater(50, A, summaryBytes(1, A));
    };
    rig.runUntilIdle();
    // A round ends 3000 ms after its last reply: sent at 0, answered at 50, quiet at 3050. The
    // next is answered at 3100 and quiet at 6100, the third ends at 9150. The copies in rounds two
    // and three therefore restart the timer although they are not kept.
    EXPECT_EQ(rig.sendTimes({10, 0, 0, 255}, SearchRequestCode),
              (std::vector<Millis>{0, 3050, 6100}));
    EXPECT_EQ(rig.now, 9150);
    EXPECT_EQ(rig.engine.searchStatus().roundsRun, 3);
    EXPECT_EQ(rig.engine.searchReplies().size(), 1U);
    EXPECT_EQ(rig.engine.searchStatus().duplicateCopies, 2U);
}

// A plant that loses replies: module n answers every try but those in lost[n], `delay`
// after the request. What the search finds, when it sends, when it ends.
struct LossCase {
    const char* what;
    // The planned number of tries; a search may send more while its last try still finds new
    // modules.
    int tries;
    Millis quiet;
    // The same delay holds for every module, so the last reply comes this long after the last try
    // that any module answers.
    Millis delay;
    std::vector<std::vector<int>> lost; // per module, the 1-based tries whose reply is lost
    std::vector<Millis> sends;
    // Used both for distinct MACs and for replies kept, since each module has an address and a MAC
    // of its own.
    std::size_t found;
    Millis endsAt;
};

TEST(FleetSearch, TriesWithinTheQuietTimeFindWhatOneRequestMisses) {
    // With three tries, a module that loses the first two is found by the third, at 800. That find
    // earns a fourth at 1200, and so on until a try finds nothing new. The chain stops at six
    // tries, the last at 2000: in the seven-module case modules 0 to 4 are found, while 5 and 6
    // would answer tries seven and eight. With a quiet time of 300, the reply at 10 ends the round
    // at 310, before the second try is due at 400.
    const std::vector<LossCase> cases = {
        {"one try, as before: a lost reply is a module missed",
         1,
         SearchQuiet,
         10,
         {{}, {1}},
         {0},
         1,
         10 + SearchQuiet},
        {"a reply lost to the first try comes to the second",
         3,
         SearchQuiet,
         10,
         {{}, {1}, {2}},
         {0, 400, 800},
         3,
         810 + SearchQuiet},
        {"a repeat that still finds one sends once more, until one finds none",
         3,
         SearchQuiet,
         10,
         {{}, {1, 2}, {1, 2, 3}},
         {0, 400, 800, 1200, 1600},
         3,
         1610 + SearchQuiet},
        {"the extra tries are bounded: the last two modules are not found",
         3,
         SearchQuiet,
         10,
         {{},
          {1, 2},
          {1, 2, 3},
          {1, 2, 3, 4},
          {1, 2, 3, 4, 5},
          {1, 2, 3, 4, 5, 6},
          {1, 2, 3, 4, 5, 6, 7}},
         {0, 400, 800, 1200, 1600, 2000},
         5,
         2010 + SearchQuiet},
        {"no module: three tries, ended by the quiet time from the start",
         3,
         SearchQuiet,
         10,
         {},
         {0, 400, 800},
         0,
         SearchQuiet},
        {"no try after the round fell quiet", 3, 300, 10, {{}}, {0}, 1, 310},
        {"late replies (700 ms) to the earlier tries are one module",
         3,
         SearchQuiet,
         700,
         {{}},
         {0, 400, 800},
         1,
         1500 + SearchQuiet},
    };
    for (const LossCase& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        SearchPlan plan = planFor({{10, 0, 0, 255}});
        plan.tries = c.tries;
        plan.quiet = c.quiet;
        // Far above the latest end in the table, 5010 ms, so the bound on the whole wait decides
        // none of these cases.
        plan.maxWait = 60000;
        rig.engine.startSearch(plan);
        // There is a single target, so counting search requests counts tries; a second target
        // would advance this twice per try.
        int tryNumber = 0;
        rig.responder = [&](const Outgoing& o) {
            // Other requests must not raise the count, or the lost tries would no longer line up.
            if (o.bytes[0] != SearchRequestCode)
                return;
            ++tryNumber;
            for (std::size_t n = 0; n < c.lost.size(); ++n) {
                const std::vector<int>& lost = c.lost[n];
                // A try not listed as lost is answered, so a module with an empty list answers
                // every one, the extra tries included.
                if (std::find(lost.begin(), lost.end(), tryNumber) == lost.end())
                    rig.replyLater(c.delay, host(static_cast<std::uint32_t>(n)),
                                   summaryBytes(static_cast<std::uint8_t>(n),
                                                host(static_cast<std::uint32_t>(n))));
            }
        };
        rig.runUntilIdle();
        const SearchStatus& st = rig.engine.searchStatus();
        EXPECT_EQ(rig.sendTimes({10, 0, 0, 255}, SearchRequestCode), c.sends);
        // The status counts the extra tries too, so it can exceed the number the plan asked for.
        EXPECT_EQ(st.triesSent, static_cast<int>(c.sends.size()));
        EXPECT_EQ(st.distinctMacs, c.found);
        EXPECT_EQ(rig.engine.searchReplies().size(), c.found) << "one reply kept per module";
        EXPECT_EQ(st.endedAt, c.endsAt) << "the quiet time after the last reply";
    }
}

TEST(FleetSearch, ExpectEndsAsSoonAsEnoughModulesAnswered) {
    Rig rig;
    SearchPlan plan = planFor({{10, 0, 0, 255}});
    // The count is of distinct modules: the copy at 20 leaves it at one, and the reply from B at
    // 30 reaches two.
    plan.expect = 2;
    rig.engine.startSearch(plan);
    rig.replyLater(10, A, summaryBytes(1, A));
    rig.replyLater(20, A, summaryBytes(1, A)); // the same module again does not count
    rig.replyLater(30, B, summaryBytes(2, B));
    rig.replyLater(40, C, summaryBytes(3, C));
    rig.runUntilIdle();
    // The search stops at the reply itself, without waiting out the quiet time, so C's reply at 40
    // comes too late to be kept.
    EXPECT_EQ(rig.now, 30);
    EXPECT_TRUE(rig.engine.searchStatus().expectMet);
    EXPECT_EQ(rig.engine.searchReplies().size(), 2U);
}

TEST(FleetSearch, ASearchReplyOutsideASearchIsAStray) {
    Rig rig;
    // No search has been started, so the reply is counted as stray traffic and does not wake the
    // engine.
    rig.deliver(A, summaryBytes(1, A));
    EXPECT_EQ(rig.engine.traffic().strays, 1U);
    EXPECT_TRUE(rig.engine.idle());
}

TEST(FleetSearch, RepliesPastTheCapacityAreCountedNotKept) {
    Rig rig;
    SearchPlan plan = planFor({{10, 0, 0, 255}});
    plan.capacity = 3;
    rig.engine.startSearch(plan);
    rig.step();
    // Five different modules, so none is set aside as a copy: three fill the room and the other
    // two are counted as dropped.
    for (std::uint8_t n = 0; n < 5; ++n)
        rig.deliver(host(n), summaryBytes(n, host(n)));
    EXPECT_EQ(rig.engine.searchReplies().size(), 3U);
    EXPECT_EQ(rig.engine.searchStatus().dropped, 2U);
}

// --- the broadcast targets ------------------------------------------------------------------

TEST(FleetTargets, TheConventionAndTheRealBroadcastWhenNotSlash24) {
    struct Case {
        Ipv4 address, mask;
        std::vector<Ipv4> targets;
    };
    const Case cases[] = {
        {{192, 168, 7, 33}, {255, 255, 255, 0}, {{192, 168, 7, 255}}},
        {{10, 20, 5, 9}, {255, 255, 252, 0}, {{10, 20, 5, 255}, {10, 20, 7, 255}}},
        {{10, 20, 7, 9}, {255, 255, 252, 0}, {{10, 20, 7, 255}}}, // the same address once
        {{172, 16, 3, 4}, {255, 255, 0, 0}, {{172, 16, 3, 255}, {172, 16, 255, 255}}},
        {{192, 168, 1, 70}, {255, 255, 255, 192}, {{192, 168, 1, 255}, {192, 168, 1, 127}}},
        {{10, 8, 0, 6}, {255, 255, 255, 255}, {{10, 8, 0, 255}}}, // a VPN's /32
        {{10, 8, 0, 6}, {255, 255, 255, 254}, {{10, 8, 0, 255}}}, // a /31 link
        {{10, 8, 0, 6}, {255, 255, 255, 252}, {{10, 8, 0, 255}, {10, 8, 0, 7}}},
    };
    for (const Case& c : cases) {
        std::vector<PeerAddress> out;
        addSearchTargets({c.address, c.mask}, out);
        std::vector<Ipv4> got;
        for (const PeerAddress& p : out) {
            got.push_back(p.address);
            EXPECT_EQ(p.port, ModulePort);
        }
        // The order counts as well: the address ending in 255 comes before the one worked out from
        // the mask.
        EXPECT_EQ(got, c.targets);
    }
    std::vector<PeerAddress> twice;
    addSearchTargets({{192, 168, 7, 33}, {255, 255, 255, 0}}, twice);
    addSearchTargets({{192, 168, 7, 34}, {255, 255, 255, 0}}, twice);
    EXPECT_EQ(twice.size(), 1U);
}

} // namespace
} // namespace e2r::fleet::virtual_time
