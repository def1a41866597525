// The engine's sweep in virtual time: pacing at the rate and its end, replies matched by
// their source and kept whole and once, beside a search, and around the jobs at its
// addresses.
#include "fleet_engine_rig.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

namespace e2r::fleet::virtual_time {
namespace {

// Request i is due at i * 1000 / rate, rounded down. For 4096 addresses at 2000 a second the last
// index is 4095, which gives 2047; two requests share each millisecond, so an interval rounded to
// whole milliseconds could not keep this pace.
TEST(FleetSweep, PacedAtTheRateAndEndsAFetchLimitAfterTheLastRequest) {
    struct Case {
        std::uint32_t count;
        int rate;
        Millis lastRequest;
    };
    for (const Case& c : {Case{10, 1000, 9}, Case{5, 2, 2000}, Case{4096, 2000, 2047}}) {
        Limits limits;
        limits.parallel = 1; // does not bound the sweep
        Rig rig(limits);
        rig.engine.startSweep(sweepOf(c.count, c.rate));
        rig.runUntilIdle();
        ASSERT_EQ(rig.sent.size(), c.count);
        for (std::size_t i = 0; i < rig.sent.size(); ++i) {
            EXPECT_EQ(rig.sent[i].first, static_cast<Millis>(i) * 1000 / c.rate) << i;
            EXPECT_EQ(rig.sent[i].second.bytes[0], FetchRequestCode);
        }
        EXPECT_EQ(rig.engine.sweepStatus().lastRequestAt, c.lastRequest);
        EXPECT_EQ(rig.now, c.lastRequest + FetchLimit);
        EXPECT_EQ(rig.engine.sweepStatus().endedAt, c.lastRequest + FetchLimit);
    }
}

// Addresses 0 to 99 are asked at 0 to 99 ms. The replies sent 900 ms later still fall inside the
// fetch limit; host(96), for one, answers at 996 and the sweep ends at 1099.
TEST(FleetSweep, RepliesAreMatchedBySourceAndKeptWhole) {
    Rig rig;
    rig.engine.startSweep(sweepOf(100, 1000));
    rig.responder = [&](const Outgoing& o) {
        const std::uint8_t n = o.to[3];
        if (n == 10)
            rig.replyLater(2, o.to, std::vector<std::uint8_t>(20, 1)); // a short one
        else if (n % 4 == 0)
            rig.replyLater(900, o.to, bytesOf(recordOf(n)));
    };
    rig.replyLater(0, host(99), bytesOf(recordOf(99)));  // before its request: a stray
    rig.replyLater(5, host(500), bytesOf(recordOf(50))); // not in the list
    rig.runUntilIdle();
    const auto& replies = rig.engine.sweepReplies();
    std::set<std::uint8_t> whole;
    for (const SweepReply& r : replies) {
        if (r.length == ConfigSize) {
            EXPECT_EQ(r.record.bytes, recordOf(r.address[3]).bytes);
            whole.insert(r.address[3]);
        } else {
            EXPECT_EQ(r.address, host(10));
            EXPECT_EQ(r.length, 20U);
        }
    }
    EXPECT_EQ(whole.size(), 25U); // the multiples of 4 below 100
    EXPECT_EQ(replies.size(), 26U);
    EXPECT_EQ(rig.engine.traffic().strays, 2U);
    EXPECT_EQ(rig.now, 99 + FetchLimit);
}

// host(1) answers each of the two rounds with two different records. Four replies arrive and two
// are kept, so a first reply must not close the address, and a copy is recognised by its contents
// as well as its sender.
TEST(FleetSweep, TwoModulesAtOneAddressAreBothKeptAndCopiesOnce) {
    Rig rig;
    SweepPlan plan = sweepOf(3, 1000);
    plan.rounds = 2;
    rig.engine.startSweep(plan);
    rig.responder = [&](const Outgoing& o) {
        if (o.to == host(1)) {
            rig.replyLater(1, o.to, bytesOf(recordOf(1)));
            rig.replyLater(2, o.to, bytesOf(recordOf(2)));
        }
    };
    rig.runUntilIdle();
    EXPECT_EQ(rig.sent.size(), 6U) << "the list twice";
    EXPECT_EQ(rig.engine.sweepReplies().size(), 2U);
}

// Sweep requests go out at 0, 500, 1000 and 1500. The search reply at 1501 is the last to restart
// the quiet timer, which puts the search's end at 4501, well after the sweep's at 2500.
TEST(FleetSweep, RunsBesideASearchAndTheLaterEndEndsBoth) {
    Rig rig;
    rig.engine.startSearch(planFor({{10, 0, 0, 255}}));
    rig.engine.startSweep(sweepOf(4, 2)); // last request at 1500, ends at 2500
    rig.responder = [&](const Outgoing& o) {
        if (o.bytes[0] == FetchRequestCode) {
            rig.replyLater(1, o.to, summaryBytes(o.to[3], o.to)); // answers the search too
            rig.replyLater(2, o.to, bytesOf(recordOf(o.to[3])));
        }
    };
    rig.runUntilIdle();
    EXPECT_EQ(rig.engine.sweepStatus().endedAt, 2500);
    EXPECT_EQ(rig.engine.searchStatus().endedAt, 1501 + SearchQuiet);
    EXPECT_EQ(rig.now, 4501);
    EXPECT_EQ(rig.engine.searchReplies().size(), 4U);
    EXPECT_EQ(rig.engine.sweepReplies().size(), 4U);
    for (const SweepReply& r : rig.engine.sweepReplies())
        EXPECT_EQ(r.length, ConfigSize) << "a search reply never lands in the sweep";
}

// The sweep asks host(1) at 1 and takes the reply at 2. The job's own fetch has to wait until
// 1002, the last request at 2 plus the limit of 1000; otherwise one reply could be claimed by
// both.
TEST(FleetSweep, AJobAtASweptAddressWaitsForTheSweepsEnd) {
    Rig rig;
    rig.engine.startSweep(sweepOf(3, 1000));
    const JobId id = rig.engine.fetch(PeerAddress{host(1), ModulePort});
    rig.responder = [&](const Outgoing& o) {
        if (o.to == host(1))
            rig.replyLater(1, o.to, bytesOf(recordOf(1)));
    };
    rig.runUntilIdle();
    const std::vector<Millis> asked = rig.sendTimes(host(1), FetchRequestCode);
    ASSERT_EQ(asked.size(), 2U);
    EXPECT_EQ(asked[0], 1);
    EXPECT_EQ(asked[1], 2 + FetchLimit) << "after the sweep ended";
    EXPECT_EQ(rig.engine.outcome(id).result, Result::Fetched);
    EXPECT_EQ(rig.engine.sweepReplies().size(), 1U);
}

// The reverse order: the job holds host(0) first, so the sweep has to put that address off instead
// of dropping it.
TEST(FleetSweep, AnAddressHeldByAJobIsSweptAfterIt) {
    Rig rig;
    const JobId id = rig.engine.fetch(PeerAddress{host(0), ModulePort});
    rig.step(); // the job holds host(0)
    rig.engine.startSweep(sweepOf(3, 1000));
    rig.now = 1;
    rig.step();
    EXPECT_TRUE(rig.sendTimes(host(0), FetchRequestCode) == std::vector<Millis>{0});
    rig.deliver(host(0), bytesOf(recordOf(7)));
    EXPECT_EQ(rig.engine.outcome(id).result, Result::Fetched);
    rig.runUntilIdle();
    EXPECT_EQ(rig.sendTimes(host(0), FetchRequestCode).size(), 2U);
    // host(0) was asked twice in total, but the job's request is not counted here: three
    // addresses, three sweep requests.
    EXPECT_EQ(rig.engine.sweepStatus().requestsSent, 3U);
    EXPECT_TRUE(rig.engine.sweepReplies().empty()) << "the job's reply is not the sweep's";
}

} // namespace
} // namespace e2r::fleet::virtual_time
