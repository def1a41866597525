// The engine's router in virtual time: which datagram an exchange in each phase takes and
// which it leaves (as a stray, or as late or foreign), the send budget shared by the jobs and
// the search, and a stop that reaches all three.
#include "fleet_engine_rig.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace e2r::fleet::virtual_time {
namespace {

// --- routing: phase x sender x bytes -> taken, or left as a stray or as late or foreign ----

enum class InPhase { Fetch, Store, ReadBack };
// A datagram left alone lands in one of two counters. In the table, a sender other than the
// awaited module, or a search reply with no search running, makes a stray; bytes from the awaited
// address that do not answer the current phase are late or foreign.
enum class Verdict { Taken, Stray, LateOrForeign };

struct RouteCase {
    const char* what;
    InPhase phase;
    Ipv4 from;
    std::vector<std::uint8_t> bytes;
    Verdict verdict;
};

// The job's own answer in each phase: from A, the record at A (a fetch), the acknowledgement
// (a store), the record stored (a read-back).
const std::vector<std::uint8_t>& answerIn(InPhase phase) {
    // Statics, because the function hands back a reference: a vector local to the call would be
    // gone before deliver reads it. The read-back answer has to be recordOf(2), the record the
    // test writes, or the comparison would not match.
    static const std::vector<std::uint8_t> fetched = bytesOf(recordOf(3));
    static const std::vector<std::uint8_t> stored = bytesOf(recordOf(2));
    return phase == InPhase::Fetch ? fetched : phase == InPhase::Store ? Ack : stored;
}

// The same bytes change verdict with phase and sender: an acknowledgement from A is taken during a
// store, is a stray from B, and is late during a fetch or a read-back. The two-byte row shows that
// a matching first byte is not enough; the length has to fit too.
const RouteCase routeCases[] = {
    {"fetch: the record", InPhase::Fetch, A, bytesOf(recordOf(3)), Verdict::Taken},
    {"fetch: another module's record", InPhase::Fetch, B, bytesOf(recordOf(9)), Verdict::Stray},
    {"fetch: a late search reply", InPhase::Fetch, A, summaryBytes(1, A), Verdict::Stray},
    {"fetch: a late acknowledgement of an earlier store", InPhase::Fetch, A, Ack,
     Verdict::LateOrForeign},
    {"store: the acknowledgement", InPhase::Store, A, Ack, Verdict::Taken},
    {"store: another module's", InPhase::Store, B, Ack, Verdict::Stray},
    {"store: a late config reply", InPhase::Store, A, bytesOf(recordOf(2)), Verdict::LateOrForeign},
    {"store: two bytes", InPhase::Store, A, {StoreAckCode, 0}, Verdict::LateOrForeign},
    {"store: a late search reply", InPhase::Store, A, summaryBytes(1, A), Verdict::Stray},
    {"read-back: the record stored", InPhase::ReadBack, A, bytesOf(recordOf(2)), Verdict::Taken},
    {"read-back: a late second acknowledgement", InPhase::ReadBack, A, Ack, Verdict::LateOrForeign},
    {"read-back: another module's record", InPhase::ReadBack, B, bytesOf(recordOf(2)),
     Verdict::Stray},
    {"read-back: a late search reply", InPhase::ReadBack, A, summaryBytes(1, A), Verdict::Stray},
};

class FleetRouting : public ::testing::TestWithParam<RouteCase> {};

// Brings a fresh engine to the wanted phase, hands in one datagram, then checks the job's state
// together with the traffic counters.
TEST_P(FleetRouting, OnlyTheJobsOwnAnswerFromItsModuleCounts) {
    const RouteCase& c = GetParam();
    Rig rig;
    JobId id = 0;
    if (c.phase == InPhase::Fetch) {
        id = rig.engine.fetch(PeerAddress{A, ModulePort});
        rig.step();
    } else if (c.phase == InPhase::Store) {
        // Without the read-back the acknowledgement itself ends the job, so a taken datagram shows
        // at once as Done and Written.
        WriteOptions noVerify;
        noVerify.verify = false;
        id = rig.engine.write(PeerAddress{A, 4000}, recordOf(2), noVerify);
        rig.step();
    } else {
        WriteOptions verify;
        verify.readBackAt = A;
        id = rig.engine.write(PeerAddress{A, ModulePort}, recordOf(2), verify);
        rig.step();
        // The clock moves to 5 so that the read-back fetch can be told from the store sent at 0.
        // The acknowledgement changes the phase, but the fetch leaves in the step after it;
        // without that step the datagram under test would arrive before its question.
        rig.now = 5;
        rig.deliver(A, Ack);
        rig.step(); // the read-back fetch
        ASSERT_EQ(rig.sendTimes(A, FetchRequestCode), (std::vector<Millis>{5}));
    }
    ASSERT_EQ(rig.engine.state(id), JobState::InFlight);
    const Result taken = c.phase == InPhase::Fetch ? Result::Fetched : Result::Written;
    rig.now += 1;
    rig.deliver(c.from, c.bytes);
    const TrafficCounts& traffic = rig.engine.traffic();
    if (c.verdict == Verdict::Taken) {
        EXPECT_EQ(rig.engine.state(id), JobState::Done) << c.what;
        EXPECT_EQ(rig.engine.outcome(id).result, taken) << c.what;
        // For a read-back this also shows that the acknowledgement delivered during the setup was
        // not counted as left over.
        EXPECT_EQ(traffic.strays + traffic.lateOrForeign, 0U) << c.what;
        return;
    }
    EXPECT_EQ(rig.engine.state(id), JobState::InFlight) << c.what;
    // Both counters are checked, the expected one for 1 and the other for 0, so a datagram filed
    // under the wrong heading fails the test too.
    EXPECT_EQ(traffic.strays, c.verdict == Verdict::Stray ? 1U : 0U) << c.what;
    EXPECT_EQ(traffic.lateOrForeign, c.verdict == Verdict::LateOrForeign ? 1U : 0U) << c.what;
    // What was left disturbs nothing: the job's own answer still counts.
    rig.now += 1;
    rig.deliver(A, answerIn(c.phase));
    EXPECT_EQ(rig.engine.outcome(id).result, taken) << c.what;
}
INSTANTIATE_TEST_SUITE_P(Datagrams, FleetRouting, ::testing::ValuesIn(routeCases));

// --- the send budget, the stop ------------------------------------------------------------------

TEST(FleetSend, TheBudgetBoundsEveryStepAndTheRestFollowInOrder) {
    Rig rig;
    for (std::uint32_t n = 0; n < 10; ++n)
        rig.engine.fetch(PeerAddress{host(n), ModulePort});
    // The search starts after the ten fetches were queued, yet its two broadcasts are expected
    // first.
    rig.engine.startSearch(planFor({{10, 0, 0, 255}, {10, 0, 3, 255}}));
    std::vector<Ipv4> order;
    // Twelve datagrams at three a step need four steps. The time stays at 0, so it is the budget
    // that holds the later ones back.
    for (int stepNo = 0; stepNo < 4; ++stepNo) {
        std::vector<Outgoing> out;
        const Millis wake = rig.engine.step(0, out, 3);
        ASSERT_LE(out.size(), 3U);
        for (const Outgoing& o : out)
            order.push_back(o.to);
        if (order.size() < 12) {
            EXPECT_EQ(wake, 0) << "more is due: call again now";
        }
    }
    std::vector<Ipv4> expected = {{10, 0, 0, 255}, {10, 0, 3, 255}};
    for (std::uint32_t n = 0; n < 10; ++n)
        expected.push_back(host(n));
    EXPECT_EQ(order, expected);
}

TEST(FleetStop, NothingNewStartsAndTheStoreInFlightEndsWithItsReadBack) {
    Limits limits;
    // One slot keeps B's write queued while A's is under way, so the stop meets a job in each of
    // those states.
    limits.parallel = 1;
    Rig rig(limits);
    ModuleModel m{A, recordOf(1)};
    serve(rig, m);
    rig.engine.startSearch(planFor({{10, 0, 0, 255}}));
    const JobId inFlight = rig.engine.write(PeerAddress{A, ModulePort}, recordOf(2), {});
    const JobId queued = rig.engine.write(PeerAddress{B, ModulePort}, recordOf(3), {});
    rig.step();
    // Called after the step, so A's store is already out. Its exchange still runs to the
    // read-back, while the queued write and the fetch submitted afterwards end as not attempted;
    // both still have an id and an outcome.
    rig.engine.stopStarting();
    const JobId late = rig.engine.fetch(PeerAddress{C, ModulePort});
    rig.runUntilIdle();
    EXPECT_EQ(rig.engine.outcome(inFlight).result, Result::Written);
    EXPECT_EQ(rig.sendTimes(A, FetchRequestCode).size(), 1U) << "its read-back";
    for (JobId id : {queued, late}) {
        EXPECT_EQ(rig.engine.outcome(id).result, Result::NotAttempted);
        EXPECT_EQ(describe(rig.engine.outcome(id)), "not attempted");
    }
    EXPECT_TRUE(rig.sendTimes(B, StoreRequestCode).empty());
    EXPECT_TRUE(rig.sendTimes(C, FetchRequestCode).empty());
    EXPECT_TRUE(rig.engine.searchStatus().done);
    EXPECT_EQ(rig.now, 10) << "the search does not wait out its quiet time";
    std::vector<JobId> done;
    rig.engine.takeCompletions(done);
    EXPECT_EQ(done.size(), 3U) << "every job is reported";
}

} // namespace
} // namespace e2r::fleet::virtual_time
