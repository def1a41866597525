// The engine's job table in virtual time: what a fetch takes and how it names the rest, a
// silent phase (fetch, store, read-back) with its retries and reason, one exchange per
// address in submission order, the parallel limit, a refused send and the failure limit.
#include "fleet_engine_rig.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace e2r::fleet::virtual_time {
namespace {

// --- fetch: the record and the other replies ------------------------------------------------

TEST(FleetFetch, TheRecordComesWithThePortAndInterfaceItCameFrom) {
    Rig rig;
    const JobId id = rig.engine.fetch(PeerAddress{A, ModulePort});
    rig.step();
    ASSERT_EQ(rig.sendTimes(A, FetchRequestCode), (std::vector<Millis>{0}));
    // A fetch request is its code byte and nothing else.
    EXPECT_EQ(rig.sent[0].second.length, 1U);
    rig.now = 20;
    // Interface 7 and port 4000 differ from the rig's defaults, so the outcome can only have taken
    // them from the datagram.
    rig.deliver(A, bytesOf(recordOf(3)), 7, 4000);
    EXPECT_EQ(rig.engine.state(id), JobState::Done);
    const JobOutcome& o = rig.engine.outcome(id);
    EXPECT_EQ(o.result, Result::Fetched);
    EXPECT_EQ(o.record.bytes, recordOf(3).bytes);
    EXPECT_EQ(o.peer.address, A);
    EXPECT_EQ(o.peer.port, 4000); // the port the module answered from, for the store
    EXPECT_EQ(o.interfaceIndex, 7U);
    std::vector<JobId> done;
    rig.engine.takeCompletions(done);
    EXPECT_EQ(done, (std::vector<JobId>{id}));
    // The same vector is passed again on purpose. A size of 1 afterwards shows both that the call
    // does not clear what is already there and that it does not add the job a second time.
    rig.engine.takeCompletions(done);
    EXPECT_EQ(done.size(), 1U) << "a completion is reported once";
    EXPECT_TRUE(rig.engine.idle());
}

struct ReplyCase {
    std::size_t length;
    Result result;
    Reason reason;
    const char* words;
};
const ReplyCase replyCases[] = {
    {48, Result::Fetched, Reason::None, ""},
    {47, Result::Failed, Reason::ShortReply, "short reply: 47 bytes"},
    {20, Result::Failed, Reason::ShortReply, "short reply: 20 bytes"},
    {0, Result::Failed, Reason::ShortReply, "short reply: 0 bytes"},
    {49, Result::Failed, Reason::LongReply, "reply longer than a record: 49 bytes"},
    {64, Result::Failed, Reason::LongReply, "reply longer than a record: 64 bytes"},
};

class FleetFetchReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(FleetFetchReply, OnlyA48ByteReplyIsARecord) {
    const ReplyCase& c = GetParam();
    Rig rig;
    const JobId id = rig.engine.fetch(PeerAddress{A, ModulePort});
    rig.step();
    // The filler is the same for every length, so the length alone decides between a record and a
    // failure.
    std::vector<std::uint8_t> reply(c.length, 0x5A);
    rig.deliver(A, reply);
    // A reply of the wrong length ends the job at once, even an empty datagram; the fetch is not
    // asked again.
    ASSERT_EQ(rig.engine.state(id), JobState::Done);
    const JobOutcome& o = rig.engine.outcome(id);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.reason, c.reason);
    EXPECT_EQ(describe(o), c.words);
    if (c.result != Result::Fetched) {
        // Nothing of a short reply becomes a record with a zero-filled tail.
        EXPECT_EQ(o.record.bytes, ModuleConfig{}.bytes);
    }
}
INSTANTIATE_TEST_SUITE_P(Lengths, FleetFetchReply, ::testing::ValuesIn(replyCases));

TEST(FleetFetch, AJobLeftUnfinishedIsNamedInWords) {
    Limits limits;
    // One slot keeps the second fetch queued while the first is in flight, so both unfinished
    // states are checked for the same words.
    limits.parallel = 1;
    Rig rig(limits);
    const JobId inFlight = rig.engine.fetch(PeerAddress{A, ModulePort});
    const JobId queued = rig.engine.fetch(PeerAddress{B, ModulePort});
    rig.step();
    ASSERT_EQ(rig.engine.state(inFlight), JobState::InFlight);
    ASSERT_EQ(rig.engine.state(queued), JobState::Queued);
    for (JobId id : {inFlight, queued})
        EXPECT_EQ(describe(rig.engine.outcome(id)), "not finished when the run ended");
}

TEST(FleetFetch, ALateReplyToTheFirstRequestStillCountsAndItsEchoIsDropped) {
    Rig rig;
    const JobId id = rig.engine.fetch(PeerAddress{A, ModulePort});
    rig.responder = [&](const Outgoing& o) {
        // The rig records a datagram before it calls the responder, so the count is 1 only while
        // the first request goes out. The retry schedules nothing, which leaves a single reply.
        if (rig.sendTimes(A, FetchRequestCode).size() == 1 && o.to == A)
            rig.replyLater(1500, A, bytesOf(recordOf(4))); // answers the first, late
    };
    rig.runUntilIdle();
    EXPECT_EQ(rig.engine.outcome(id).result, Result::Fetched);
    // The first limit passes at 1000 and the second request goes out. The reply scheduled at 0
    // arrives at 1500 and is accepted while that second request is waiting.
    EXPECT_EQ(rig.now, 1500);
    EXPECT_EQ(rig.sendTimes(A, FetchRequestCode).size(), 2U);
    // The same answer again, after the fetch ended, answers nothing.
    rig.deliver(A, bytesOf(recordOf(4)));
    EXPECT_EQ(rig.engine.traffic().strays, 1U);
}

// --- a phase that draws no answer ---------------------------------------------------------------

enum class Silent { Fetch, Store, ReadBack };

// One row gives a phase that stays silent, the retries allowed and what must be seen on the wire
// and in the outcome.
struct SilentCase {
    Silent phase;
    int retries;
    std::uint8_t code;         // the request of the silent phase
    std::vector<Millis> sends; // when it went out: once, then after each limit
    Millis end;                // the last limit passed
    int requestsSent;          // of the whole job, the store before a read-back included
    Reason reason;
    const char* words;
};

// The limit is the same for each attempt: 1000 for a fetch or read-back, 3000 for a store. The end
// is the last send plus one limit, so a store with 2 retries goes out at 0, 3000 and 6000 and
// fails at 9000.
const SilentCase silentCases[] = {
    {Silent::Fetch, 0, FetchRequestCode, {0}, 1000, 1, Reason::NoReply, "no reply to the fetch"},
    {Silent::Fetch,
     1,
     FetchRequestCode,
     {0, 1000},
     2000,
     2,
     Reason::NoReply,
     "no reply to the fetch"},
    {Silent::Fetch,
     2,
     FetchRequestCode,
     {0, 1000, 2000},
     3000,
     3,
     Reason::NoReply,
     "no reply to the fetch"},
    {Silent::Fetch,
     4,
     FetchRequestCode,
     {0, 1000, 2000, 3000, 4000},
     5000,
     5,
     Reason::NoReply,
     "no reply to the fetch"},
    {Silent::Store, 0, StoreRequestCode, {0}, 3000, 1, Reason::NotAcknowledged, "not acknowledged"},
    {Silent::Store,
     2,
     StoreRequestCode,
     {0, 3000, 6000},
     9000,
     3,
     Reason::NotAcknowledged,
     "not acknowledged"},
    // Acknowledged at 5; the read-back at the store's own address is asked with the
    // fetch's limit and retries.
    {Silent::ReadBack,
     0,
     FetchRequestCode,
     {5},
     1005,
     2,
     Reason::NoReadBack,
     "no reply to the read-back"},
    {Silent::ReadBack,
     2,
     FetchRequestCode,
     {5, 1005, 2005},
     3005,
     4,
     Reason::NoReadBack,
     "no reply to the read-back"},
};

class FleetSilentPhase : public ::testing::TestWithParam<SilentCase> {};

TEST_P(FleetSilentPhase, RetriesAfterEachLimitThenNamesTheSilence) {
    const SilentCase& c = GetParam();
    Limits limits;
    limits.retries = c.retries;
    Rig rig(limits);
    JobId id = 0;
    if (c.phase == Silent::Fetch) {
        id = rig.engine.fetch(PeerAddress{A, ModulePort});
    } else {
        WriteOptions options;
        // Only the read-back case asks for verification. In the store case no acknowledgement
        // comes, so the job ends before that could matter.
        options.verify = c.phase == Silent::ReadBack;
        options.readBackAt = A;
        id = rig.engine.write(PeerAddress{A, ModulePort}, recordOf(2), options);
        if (c.phase == Silent::ReadBack) {
            // Only stores are answered. The read-back fetches that follow the acknowledgement meet
            // silence, which is the phase under test.
            rig.responder = [&](const Outgoing& o) {
                if (o.bytes[0] == StoreRequestCode)
                    rig.replyLater(5, A, Ack);
            };
        }
    }
    rig.runUntilIdle();
    // Sends are filtered by the silent phase's code, so the store before a read-back is missing
    // here but counted in requestsSent. With 2 retries that is three fetches and one store, 4 in
    // all.
    EXPECT_EQ(rig.sendTimes(A, c.code), c.sends);
    // The clock stops at the moment the last limit passes, so the job must fail then and not at
    // some later step.
    EXPECT_EQ(rig.now, c.end);
    const JobOutcome& o = rig.engine.outcome(id);
    EXPECT_EQ(o.result, Result::Failed);
    EXPECT_EQ(o.reason, c.reason);
    EXPECT_EQ(describe(o), c.words);
    EXPECT_EQ(o.requestsSent, c.requestsSent);
}
INSTANTIATE_TEST_SUITE_P(Phases, FleetSilentPhase, ::testing::ValuesIn(silentCases));

// --- one exchange per address, and the parallel limit ----------------------------------------

TEST(FleetQueue, ExchangesWithOneAddressFollowEachOther) {
    Rig rig;
    const JobId first = rig.engine.fetch(PeerAddress{A, ModulePort});
    const JobId second = rig.engine.fetch(PeerAddress{A, ModulePort});
    const JobId other = rig.engine.fetch(PeerAddress{B, ModulePort});
    rig.step();
    EXPECT_EQ(rig.sendTimes(A, FetchRequestCode).size(), 1U);
    EXPECT_EQ(rig.sendTimes(B, FetchRequestCode).size(), 1U);
    // The fetch to B left in the same step, so a slot was free. What holds the second fetch back
    // is the open exchange with A.
    EXPECT_EQ(rig.engine.state(second), JobState::Queued);
    rig.now = 10;
    rig.deliver(A, bytesOf(recordOf(1)));
    EXPECT_EQ(rig.engine.outcome(first).result, Result::Fetched);
    // Receiving a reply ends the first exchange but does not start the next one; the queued fetch
    // is sent by the following step.
    EXPECT_EQ(rig.engine.state(second), JobState::Queued) << "the one reply answers one fetch";
    rig.step();
    EXPECT_EQ(rig.sendTimes(A, FetchRequestCode), (std::vector<Millis>{0, 10}));
    rig.now = 20;
    rig.deliver(A, bytesOf(recordOf(2)));
    EXPECT_EQ(rig.engine.outcome(second).record.bytes, recordOf(2).bytes);
    // B never answers, and the two exchanges with A must not disturb its own.
    EXPECT_EQ(rig.engine.state(other), JobState::InFlight);
}

TEST(FleetQueue, NoMoreThanParallelInFlightAtAnyMoment) {
    for (int parallel : {1, 4, 64}) {
        // Without retries each silent module holds its slot for one limit only. With one slot the
        // 34 silent ones take 34 x 1000 ms and the 66 others 3 ms each, about 34200 ms, well
        // within the rig's bound of 120000.
        Limits limits;
        limits.parallel = parallel;
        limits.retries = 0;
        Rig rig(limits);
        for (std::uint32_t n = 0; n < 100; ++n)
            rig.engine.fetch(PeerAddress{host(n), ModulePort});
        // Every third module stays silent; the others answer after 3 ms.
        rig.responder = [&](const Outgoing& o) {
            if (o.to[3] % 3 != 0)
                rig.replyLater(3, o.to, bytesOf(recordOf(o.to[3])));
        };
        std::size_t most = 0;
        // Counts after each step, when freed slots have just been refilled and before any reply is
        // delivered, which is when the number in flight peaks. Job ids run from 0 without gaps, so
        // they can be looped over.
        rig.afterStep = [&] {
            std::size_t open = 0;
            for (JobId id = 0; id < rig.engine.jobCount(); ++id)
                open += rig.engine.state(id) == JobState::InFlight ? 1U : 0U;
            most = std::max(most, open);
        };
        rig.runUntilIdle();
        // Equality asks for more than the limit being kept: the free slots must also be filled.
        EXPECT_EQ(most, static_cast<std::size_t>(std::min(parallel, 100))) << parallel;
        EXPECT_EQ(rig.sent.size(), 100U) << "one request each, no retries asked for";
        int fetched = 0;
        for (JobId id = 0; id < 100; ++id)
            fetched += rig.engine.outcome(id).result == Result::Fetched ? 1 : 0;
        // The last address byte runs from 0 to 99 and 34 of those values divide by 3, which leaves
        // 66 that answer.
        EXPECT_EQ(fetched, 66);
        std::vector<JobId> done;
        rig.engine.takeCompletions(done);
        // Jobs that failed are reported as completions as well, 66 fetched and 34 not.
        EXPECT_EQ(done.size(), 100U);
    }
}

// --- a refused send, the failure limit ---------------------------------------------------------

TEST(FleetSend, ARefusedSendEndsItsExchangeWithTheSystemsReason) {
    Rig rig;
    const JobId fetch = rig.engine.fetch(PeerAddress{A, ModulePort});
    WriteOptions moves;
    // The read-back goes to another address than the store, as for a module whose new record moves
    // it.
    moves.readBackAt = C;
    const JobId write = rig.engine.write(PeerAddress{B, ModulePort}, recordOf(2), moves);
    // The refusal is reported after the engine's step has returned, as the rig calls the responder
    // only then. The fetch to A is refused at 0; the store to B is acknowledged at 5, and the
    // read-back it brings on at C is refused.
    rig.responder = [&](const Outgoing& o) {
        if (o.to == A || o.to == C)
            rig.engine.sendFailed(
                o, o.to == A ? Engine::Refusal::NoRoute : Engine::Refusal::NotPermitted,
                "Network is unreachable");
        else if (o.bytes[0] == StoreRequestCode)
            rig.replyLater(5, B, Ack);
    };
    rig.runUntilIdle();
    EXPECT_EQ(rig.now, 5) << "no waiting out limits";
    EXPECT_EQ(rig.engine.outcome(fetch).reason, Reason::CannotSend);
    EXPECT_EQ(describe(rig.engine.outcome(fetch)), "no route to 10.0.0.5: Network is unreachable");
    // The store was acknowledged, so a refused read-back at the new address does not make the
    // write Failed. The words carry both halves: what was achieved, and why the rest could not be
    // checked.
    EXPECT_EQ(rig.engine.outcome(write).result, Result::NotYetSeen);
    EXPECT_EQ(describe(rig.engine.outcome(write)),
              "stored and acknowledged, not yet seen at the new address: not permitted to send "
              "to 10.0.0.7: Network is unreachable");
}

TEST(FleetStop, NoWriteStartsOnceTheFailureLimitIsReached) {
    Limits limits;
    // With one slot each write finishes before the next may start, so exactly two failures are
    // known when the third one's turn comes.
    limits.parallel = 1;
    limits.retries = 0;
    limits.maxFailures = 2;
    Rig rig(limits);
    // Acknowledges and keeps nothing: every read-back differs.
    rig.responder = [&](const Outgoing& o) {
        if (o.bytes[0] == StoreRequestCode)
            rig.replyLater(5, o.to, Ack);
        else
            rig.replyLater(5, o.to, bytesOf(recordOf(9)));
    };
    const JobId fetch = rig.engine.fetch(PeerAddress{host(9), ModulePort});
    std::vector<JobId> writes;
    // The default options read the record back. An acknowledgement alone would let these writes
    // succeed, and it is the difference between seeds 1 and 9 that fails them.
    for (std::uint32_t n = 0; n < 4; ++n)
        writes.push_back(rig.engine.write(PeerAddress{host(n), ModulePort}, recordOf(1), {}));
    rig.runUntilIdle();
    EXPECT_EQ(rig.engine.outcome(fetch).result, Result::Fetched) << "a fetch is no failure";
    std::vector<Result> results;
    for (JobId id : writes)
        results.push_back(rig.engine.outcome(id).result);
    EXPECT_EQ(results, (std::vector<Result>{Result::Failed, Result::Failed, Result::NotAttempted,
                                            Result::NotAttempted}));
    // The result alone could hide a store that went out anyway, so the traffic is checked too.
    for (std::uint32_t n = 2; n < 4; ++n)
        EXPECT_TRUE(rig.sendTimes(host(n), StoreRequestCode).empty()) << n;
}

TEST(FleetQueue, AHundredThousandQueuedJobsStartInOrderAsSlotsFree) {
    // One reply a step, so one completion a step: a rescan of the whole queue after each
    // would make this 10^10 steps of work.
    constexpr std::uint32_t count = 100000;
    Limits limits;
    limits.parallel = 64;
    Engine engine(limits);
    // Spreads n over three bytes because 100000 addresses do not fit in the two that host() uses.
    // The last one, 99999, becomes 10.1.134.159.
    const auto address = [](std::uint32_t n) {
        return Ipv4{10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                    static_cast<std::uint8_t>(n)};
    };
    for (std::uint32_t n = 0; n < count; ++n)
        engine.fetch(PeerAddress{address(n), ModulePort});
    // The last one again, behind the first at its address.
    const JobId again = engine.fetch(PeerAddress{address(count - 1), ModulePort});
    const auto record = bytesOf(recordOf(1));
    std::vector<Outgoing> out;
    // Together with answered this forms a queue: entries before that index have been replied to,
    // and the entry at it is the oldest still waiting. Nothing is erased from the front, so a step
    // stays cheap.
    std::vector<Ipv4> outstanding; // sent, not answered yet, oldest first
    std::size_t answered = 0;
    std::uint32_t expectedNext = 0;
    bool inOrder = true;
    std::size_t mostInFlight = 0;
    const Millis now = 0; // time stands still: no limit passes, every reply is in time
    // The guard ends the loop if the engine never becomes idle. One reply a step needs a little
    // over 100000 steps, and four times the count leaves ample room.
    for (std::uint32_t guard = 0; guard < 4 * count && !engine.idle(); ++guard) {
        out.clear();
        engine.step(now, out, 1024);
        for (const Outgoing& o : out) {
            outstanding.push_back(o.to);
            // Checks the first 100000 sends only. The repeated last address is sent after them,
            // when expectedNext has reached the count. One flag gathers the result in place of an
            // expectation per datagram.
            if (expectedNext < count)
                inOrder = inOrder && o.to == address(expectedNext++);
        }
        // Measured before this step's reply is taken off, so it sees the slots at their fullest.
        mostInFlight = std::max(mostInFlight, outstanding.size() - answered);
        if (answered < outstanding.size()) {
            Incoming in;
            in.datagram =
                Datagram{record.data(), record.size(), outstanding[answered++], ModulePort};
            engine.receive(now, in);
        }
    }
    ASSERT_TRUE(engine.idle());
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(mostInFlight, 64U);
    // This job cannot start until the earlier one at its address has been answered, so it also
    // shows that a job held back by its address is not forgotten.
    EXPECT_EQ(engine.outcome(again).result, Result::Fetched);
    EXPECT_EQ(engine.outcome(count - 1).result, Result::Fetched);
    EXPECT_EQ(engine.traffic().sent, count + 1) << "no retries";
}

TEST(FleetQueue, JobsWaitingForOneAddressGoInSubmissionOrder) {
    Rig rig;
    std::vector<JobId> atA;
    for (std::uint8_t n = 0; n < 4; ++n) {
        // Fetches to A alternate with fetches to other addresses, so the waiting jobs are not
        // neighbours in the queue and have to be picked out from between the others.
        atA.push_back(rig.engine.fetch(PeerAddress{A, ModulePort}));
        rig.engine.fetch(PeerAddress{host(n), ModulePort});
    }
    std::vector<JobId> order;
    rig.responder = [&](const Outgoing& o) { rig.replyLater(3, o.to, bytesOf(recordOf(o.to[3]))); };
    rig.runUntilIdle();
    std::vector<JobId> done;
    rig.engine.takeCompletions(done);
    // Completions come in the order the jobs ended. Dropping those of the other addresses leaves
    // the order in which A's jobs were served.
    for (JobId id : done)
        if (std::find(atA.begin(), atA.end(), id) != atA.end())
            order.push_back(id);
    EXPECT_EQ(order, atA);
    // Each reply takes 3 ms and the next fetch leaves in the step at the same virtual time, so no
    // time is lost between exchanges.
    EXPECT_EQ(rig.sendTimes(A, FetchRequestCode), (std::vector<Millis>{0, 3, 6, 9}));
}

} // namespace
} // namespace e2r::fleet::virtual_time
