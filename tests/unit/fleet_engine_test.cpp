// The fleet's exchange engine in virtual time: routing of datagrams by sender, strays and late
// replies, retries and limits, the parallel limit and one exchange per address, the search's
// quiet timer, rounds and expect, and the sweep's pacing and end.
#include "fleet/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace e2r::fleet {
namespace {

// These three lie in 10.0.0.x while host() gives 10.1.x.x, so a test can mix both without two
// modules sharing an address by accident.
constexpr Ipv4 A{10, 0, 0, 5};
constexpr Ipv4 B{10, 0, 0, 6};
constexpr Ipv4 C{10, 0, 0, 7};

Ipv4 host(std::uint32_t n) {
    return Ipv4{10, 1, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// Byte i is seed + 7 * i, cut to eight bits. Two different seeds therefore give records that
// differ in all bytes, so a comparison that skipped part of a record would still see a difference;
// the test on the reserved bytes covers that gap.
ModuleConfig recordOf(std::uint8_t seed) {
    ModuleConfig c;
    for (std::size_t i = 0; i < ConfigSize; ++i)
        c.bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return c;
}

std::vector<std::uint8_t> bytesOf(const ModuleConfig& c) {
    return {c.bytes.begin(), c.bytes.end()};
}

// Builds a search reply of the right size, blank but for the address and the MAC. macLast is what
// tells two modules apart, so the same macLast with the same address makes an exact copy.
std::vector<std::uint8_t> summaryBytes(std::uint8_t macLast, const Ipv4& ip) {
    std::vector<std::uint8_t> b(SummarySize, ' ');
    std::copy(ip.begin(), ip.end(), b.begin() + sum::ipAddress);
    const std::uint8_t mac[6] = {0, 8, 0xdc, 1, 2, macLast};
    std::copy(mac, mac + 6, b.begin() + sum::macAddress);
    return b;
}

// One byte, the code alone. The store tests add a second byte to show that the length matters as
// well.
const std::vector<std::uint8_t> Ack{StoreAckCode};

// One engine, a virtual clock, everything it sent, and datagrams scheduled to arrive.
struct Rig {
    explicit Rig(Limits limits = {}) : engine(limits) {}

    Engine engine;
    Millis now = 0;
    std::vector<std::pair<Millis, Outgoing>> sent;
    std::function<void(const Outgoing&)> responder; // sees every datagram as it is sent
    // Runs after the step and before the check for idle, so a test can look at the job states just
    // when the free slots have been filled.
    std::function<void()> afterStep;

    // Keeps its own bytes, since a responder usually passes a temporary that is gone long before
    // the clock reaches the arrival time.
    struct Arrival {
        Millis at;
        Ipv4 from;
        std::vector<std::uint8_t> bytes;
        std::uint32_t interfaceIndex;
    };
    std::vector<Arrival> scheduled;

    Millis step() {
        // A fresh list for each step, already complete when the responder runs. A responder may
        // therefore call back into the engine, as the refusal test does with sendFailed, without
        // changing the list being walked.
        std::vector<Outgoing> out;
        const Millis wake = engine.step(now, out);
        for (const Outgoing& o : out) {
            // Recorded before the responder is called, so a responder that looks at sendTimes
            // already finds the current datagram there. The late reply test relies on this when it
            // compares the count with 1 for the first request.
            sent.emplace_back(now, o);
            if (responder)
                responder(o);
        }
        return wake;
    }

    void deliver(const Ipv4& from, const std::vector<std::uint8_t>& bytes,
                 std::uint32_t interfaceIndex = 1, std::uint16_t port = ModulePort) {
        Incoming in;
        // The datagram points into the caller's vector. A temporary passed to deliver lives until
        // the whole call ends, so the pointer holds while receive runs.
        in.datagram = Datagram{bytes.data(), bytes.size(), from, port};
        in.interfaceIndex = interfaceIndex;
        engine.receive(now, in);
    }

    void replyLater(Millis delay, const Ipv4& from, std::vector<std::uint8_t> bytes,
                    std::uint32_t interfaceIndex = 1) {
        // The delay counts from the present virtual time. Called from a responder that is the
        // moment of sending; called before the first step it is time 0.
        scheduled.push_back(Arrival{now + delay, from, std::move(bytes), interfaceIndex});
    }

    // Steps, delivers what is due and moves the clock to the next event, until idle.
    void runUntilIdle(Millis bound = 120000) {
        // The count stops an engine that keeps asking to be called again at the same time, a case
        // that the bound on the clock would not catch.
        for (int guard = 0; guard < 1000000; ++guard) {
            const Millis wake = step();
            if (afterStep)
                afterStep();
            // Checked before the clock moves, so that now keeps the moment at which the last work
            // ended. Many tests compare that value exactly. Arrivals still scheduled at this point
            // are not delivered.
            if (engine.idle())
                return;
            // The next event is the engine's own wake time or the earliest arrival, whichever
            // comes first.
            Millis next = wake;
            for (const Arrival& a : scheduled)
                next = std::min(next, a.at);
            // A failing ASSERT returns from this method but not from the test that called it, so
            // the checks after the call still run and may fail as well.
            ASSERT_NE(next, NoWake) << "busy engine without a wake time";
            ASSERT_LE(next, bound) << "engine still busy at the bound";
            // An arrival with delay 0, or a wake time equal to now, leaves the clock where it is;
            // the maximum keeps it from running backwards.
            now = std::max(now, next);
            std::vector<Arrival> due;
            std::vector<Arrival> later;
            for (Arrival& a : scheduled)
                (a.at <= now ? due : later).push_back(std::move(a));
            scheduled = std::move(later);
            // Sorted by arrival time, and stable, so two datagrams due at the same moment are
            // delivered in the order in which they were scheduled.
            std::stable_sort(due.begin(), due.end(),
                             [](const Arrival& x, const Arrival& y) { return x.at < y.at; });
            // Arrivals are handed in before the next step. A reply due at the very moment a limit
            // passes therefore reaches the engine before the step that would act on the limit.
            for (const Arrival& a : due)
                deliver(a.from, a.bytes, a.interfaceIndex);
        }
        FAIL() << "no end";
    }

    // Matches on the destination and the first byte, the request code. That separates the stores
    // from the read-back fetches sent to the same address.
    std::vector<Millis> sendTimes(const Ipv4& to, std::uint8_t code) const {
        std::vector<Millis> times;
        for (const auto& [at, o] : sent)
            if (o.to == to && o.bytes[0] == code)
                times.push_back(at);
        return times;
    }
};

// --- fetch: which datagram is the reply ----------------------------------------------------

TEST(FleetFetch, TakesTheWholeRecordFromItsModuleOnly) {
    Rig rig;
    const JobId id = rig.engine.fetch(PeerAddress{A, ModulePort});
    rig.step();
    ASSERT_EQ(rig.sendTimes(A, FetchRequestCode), (std::vector<Millis>{0}));
    EXPECT_EQ(rig.sent[0].second.length, 1U);
    rig.now = 10;
    // The right length and a valid shape, but the wrong sender: it has to count as a stray and
    // leave the fetch open.
    rig.deliver(B, bytesOf(recordOf(9))); // another module's record
    EXPECT_EQ(rig.engine.state(id), JobState::InFlight);
    rig.now = 20;
    // Interface 7 and port 4000 are passed here in place of the defaults, so the outcome shows
    // that both were taken from the reply itself.
    rig.deliver(A, bytesOf(recordOf(3)), 7, 4000);
    EXPECT_EQ(rig.engine.state(id), JobState::Done);
    const JobOutcome& o = rig.engine.outcome(id);
    EXPECT_EQ(o.result, Result::Fetched);
    EXPECT_EQ(o.record.bytes, recordOf(3).bytes);
    EXPECT_EQ(o.peer.address, A);
    EXPECT_EQ(o.peer.port, 4000); // the port the module answered from, for the store
    EXPECT_EQ(o.interfaceIndex, 7U);
    EXPECT_EQ(rig.engine.traffic().strays, 1U);
    std::vector<JobId> done;
    rig.engine.takeCompletions(done);
    EXPECT_EQ(done, (std::vector<JobId>{id}));
    // The list is not cleared in between. It still holds one id after the second call, so
    // takeCompletions adds to the caller's list and hands out nothing twice.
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
// A record is 48 bytes, and one byte less or more fails the fetch at once, with the length in the
// words. Neither 1 nor 26 is in the table: the acknowledgement and the search reply have those
// lengths, and they leave a fetch open instead of ending it.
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
    // The filler is not zero, so any byte copied from a rejected reply would show up against the
    // empty record expected below. For length 0 the vector is empty, and its data pointer may be
    // null.
    std::vector<std::uint8_t> reply(c.length, 0x5A);
    rig.deliver(A, reply);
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

// The outcome of a job that is not done can be read as well, and it has the same words whether the
// job was sent or was still waiting for the single slot.
TEST(FleetFetch, AJobLeftUnfinishedIsNamedInWords) {
    Limits limits;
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

// Both datagrams come from the right address, so the sender alone cannot decide. If either were
// taken for a short reply, the fetch would fail here instead of waiting for its record.
TEST(FleetFetch, NeitherASearchReplyNorAnAckAnswersAFetch) {
    Rig rig;
    const JobId id = rig.engine.fetch(PeerAddress{A, ModulePort});
    rig.step();
    rig.deliver(A, summaryBytes(1, A)); // 26 bytes: a search reply, late
    rig.deliver(A, Ack);                // a late acknowledgement of an earlier store
    EXPECT_EQ(rig.engine.state(id), JobState::InFlight);
    rig.deliver(A, bytesOf(recordOf(1)));
    EXPECT_EQ(rig.engine.outcome(id).result, Result::Fetched);
}

// The first request is not a retry: with 2 retries there are three requests, at 0, 1000 and 2000,
// and the job fails at 3000, when the last limit has passed too. With 0 retries it fails at 1000.
TEST(FleetFetch, RetriesAfterEachLimitThenNamesTheSilence) {
    for (int retries : {0, 1, 2, 4}) {
        Limits limits;
        limits.retries = retries;
        Rig rig(limits);
        const JobId id = rig.engine.fetch(PeerAddress{A, ModulePort});
        rig.runUntilIdle();
        std::vector<Millis> expected;
        for (int i = 0; i <= retries; ++i)
            expected.push_back(i * FetchLimit);
        EXPECT_EQ(rig.sendTimes(A, FetchRequestCode), expected) << "retries " << retries;
        EXPECT_EQ(rig.now, (retries + 1) * FetchLimit);
        EXPECT_EQ(rig.engine.outcome(id).reason, Reason::NoReply);
        EXPECT_EQ(describe(rig.engine.outcome(id)), "no reply to the fetch");
        EXPECT_EQ(rig.engine.outcome(id).requestsSent, retries + 1);
    }
}

TEST(FleetFetch, ALateReplyToTheFirstRequestStillCountsAndItsEchoIsDropped) {
    Rig rig;
    const JobId id = rig.engine.fetch(PeerAddress{A, ModulePort});
    rig.responder = [&](const Outgoing& o) {
        // Answers the first request and stays silent on the retry. The reply comes at 1500, after
        // the retry at 1000, and is accepted, because a record does not say which request it
        // answers.
        if (rig.sendTimes(A, FetchRequestCode).size() == 1 && o.to == A)
            rig.replyLater(1500, A, bytesOf(recordOf(4))); // answers the first, late
    };
    rig.runUntilIdle();
    EXPECT_EQ(rig.engine.outcome(id).result, Result::Fetched);
    EXPECT_EQ(rig.now, 1500);
    EXPECT_EQ(rig.sendTimes(A, FetchRequestCode).size(), 2U);
    // The same answer again, after the fetch ended, answers nothing.
    rig.deliver(A, bytesOf(recordOf(4)));
    // The job is over, so nobody is waiting for this address and the copy is counted as a stray.
    EXPECT_EQ(rig.engine.traffic().strays, 1U);
}

// --- store and read-back ---------------------------------------------------------------------

TEST(FleetStore, OnlyTheAckOfItsModuleCounts) {
    Rig rig;
    WriteOptions noVerify;
    noVerify.verify = false;
    // The store goes to the port named by the caller. The comparison with makeStoreRequest below
    // covers the whole datagram, not just its code.
    const JobId id = rig.engine.write(PeerAddress{A, 4000}, recordOf(2), noVerify);
    rig.step();
    ASSERT_EQ(rig.sent.size(), 1U);
    const Outgoing& store = rig.sent[0].second;
    EXPECT_EQ(store.to, A);
    EXPECT_EQ(store.port, 4000);
    EXPECT_EQ(store.length, StoreRequestSize);
    EXPECT_EQ(store.bytes, makeStoreRequest(recordOf(2)));
    rig.deliver(B, Ack);                                        // another module's
    rig.deliver(A, bytesOf(recordOf(2)));                       // a late config reply: not an ack
    rig.deliver(A, std::vector<std::uint8_t>{StoreAckCode, 0}); // two bytes: not an ack
    EXPECT_EQ(rig.engine.state(id), JobState::InFlight);
    rig.deliver(A, Ack);
    EXPECT_EQ(rig.engine.outcome(id).result, Result::Written);
}

// Three stores one limit apart, then a full limit of waiting after the last, so the job ends at 3
// * StoreLimit. With verification off there is no read-back to correct the verdict.
TEST(FleetStore, ResendsAfterEachStoreLimitThenNotAcknowledged) {
    Rig rig;
    WriteOptions noVerify;
    noVerify.verify = false;
    const JobId id = rig.engine.write(PeerAddress{A, ModulePort}, recordOf(2), noVerify);
    rig.runUntilIdle();
    EXPECT_EQ(rig.sendTimes(A, StoreRequestCode),
              (std::vector<Millis>{0, StoreLimit, 2 * StoreLimit}));
    EXPECT_EQ(rig.now, 3 * StoreLimit);
    EXPECT_EQ(describe(rig.engine.outcome(id)), "not acknowledged");
}

// A module that acknowledges every store and answers fetches with what it holds.
struct ModuleModel {
    // Where the module answers at present. serve changes it when the module moves, so a request to
    // the old address gets no answer from then on.
    Ipv4 at;
    ModuleConfig holds;
    // When false, the module acknowledges a store and goes on holding its old record, which a
    // read-back alone can reveal.
    bool keepsStores = true;
    Ipv4 movesTo{}; // after a store, answers fetches only here (when set)
    Millis delay = 5;
};

// The responder refers to both rig and m, so m has to live as long as the rig is run. It replaces
// any responder set before; a test that wants to add to it has to keep a copy of the old one.
void serve(Rig& rig, ModuleModel& m) {
    rig.responder = [&rig, &m](const Outgoing& o) {
        // The all-zero address stands for a module that does not move.
        const bool moved = m.movesTo != Ipv4{};
        if (o.bytes[0] == StoreRequestCode && o.to == m.at) {
            // The store datagram is the code byte followed by the record, so the copy starts at
            // the second byte.
            if (m.keepsStores)
                std::copy(o.bytes.begin() + 1, o.bytes.end(), m.holds.bytes.begin());
            // The acknowledgement is scheduled before the address changes below, so it comes from
            // the address the store was sent to.
            rig.replyLater(m.delay, m.at, Ack);
            if (moved)
                m.at = m.movesTo;
        } else if (o.bytes[0] == FetchRequestCode && o.to == m.at) {
            rig.replyLater(m.delay, m.at, bytesOf(m.holds));
        }
    };
}

// The model answers after 5 ms: store at 0, acknowledgement at 5, fetch in the step at that same
// moment, record at 10. The job ends there and does not wait for a limit.
TEST(FleetWrite, ReadsBackAndComparesEveryByte) {
    Rig rig;
    ModuleModel m{A, recordOf(1)};
    serve(rig, m);
    WriteOptions verify;
    verify.readBackAt = A;
    const JobId id = rig.engine.write(PeerAddress{A, ModulePort}, recordOf(2), verify);
    rig.runUntilIdle();
    EXPECT_EQ(rig.engine.outcome(id).result, Result::Written);
    EXPECT_EQ(rig.engine.outcome(id).record.bytes, recordOf(2).bytes);
    EXPECT_EQ(rig.sendTimes(A, StoreRequestCode), (std::vector<Millis>{0}));
    EXPECT_EQ(rig.sendTimes(A, FetchRequestCode), (std::vector<Millis>{5}));
    EXPECT_EQ(rig.now, 10);
}

// The acknowledgement is genuine, so the comparison is what exposes the module. The outcome
// carries the record that was read and not the one wanted, which lets a caller show what the
// module really holds.
TEST(FleetWrite, AModuleThatIgnoresTheStoreDiffersOnReadBack) {
    Rig rig;
    ModuleModel m{A, recordOf(1)};
    m.keepsStores = false;
    serve(rig, m);
    WriteOptions verify;
    verify.readBackAt = A;
    const JobId id = rig.engine.write(PeerAddress{A, ModulePort}, recordOf(2), verify);
    rig.runUntilIdle();
    const JobOutcome& o = rig.engine.outcome(id);
    EXPECT_EQ(o.reason, Reason::ReadBackDiffers);
    EXPECT_EQ(describe(o), "read-back differs");
    EXPECT_EQ(o.record.bytes, recordOf(1).bytes); // what the module holds
}

// At 6 a record arrives from the right address with the right length but the old contents. It
// cannot be told from a true read-back, so the job stays open instead of failing, and the matching
// record at 8 completes it.
TEST(FleetWrite, AStaleReplyBeforeTheReadBackDoesNotFailIt) {
    Rig rig;
    WriteOptions verify;
    verify.readBackAt = A;
    const JobId id = rig.engine.write(PeerAddress{A, ModulePort}, recordOf(2), verify);
    rig.step();
    rig.now = 5;
    rig.deliver(A, Ack);
    rig.step(); // the read-back fetch
    ASSERT_EQ(rig.sendTimes(A, FetchRequestCode), (std::vector<Millis>{5}));
    rig.now = 6;
    rig.deliver(A, bytesOf(recordOf(1))); // a late answer to a fetch before the store
    rig.deliver(A, Ack);                  // a late second acknowledgement
    EXPECT_EQ(rig.engine.state(id), JobState::InFlight);
    rig.now = 8;
    rig.deliver(A, bytesOf(recordOf(2)));
    EXPECT_EQ(rig.engine.outcome(id).result, Result::Written);
}

TEST(FleetWrite, AMovedModuleIsAskedAtItsNewAddressForTheSettleTime) {
    // -1 is a module that stays silent at its new address; 2500 is one that answers requests from
    // that time on.
    for (Millis answersAfter : {Millis{-1}, Millis{2500}}) {
        Limits limits;
        limits.settle = 5000;
        Rig rig(limits);
        WriteOptions verify;
        verify.readBackAt = B;
        const JobId id = rig.engine.write(PeerAddress{A, ModulePort}, recordOf(2), verify);
        rig.responder = [&](const Outgoing& o) {
            if (o.bytes[0] == StoreRequestCode)
                rig.replyLater(5, A, Ack);
            if (o.bytes[0] == FetchRequestCode && o.to == B && answersAfter >= 0 &&
                rig.now >= answersAfter)
                rig.replyLater(5, B, bytesOf(recordOf(2)));
        };
        rig.runUntilIdle();
        EXPECT_TRUE(rig.sendTimes(A, FetchRequestCode).empty());
        // The settle time and not the retry count governs here: five fetches a second apart, from
        // the acknowledgement at 5 until 5005. In the other run the fetches at 5, 1005 and 2005
        // come too early, and the one at 3005 is answered at 3010.
        if (answersAfter < 0) {
            EXPECT_EQ(rig.sendTimes(B, FetchRequestCode),
                      (std::vector<Millis>{5, 1005, 2005, 3005, 4005}));
            EXPECT_EQ(rig.now, 5 + 5000);
            // Stored and acknowledged: not a failure like the others, a state of its own.
            EXPECT_EQ(rig.engine.outcome(id).result, Result::NotYetSeen);
            EXPECT_EQ(describe(rig.engine.outcome(id)),
                      "stored and acknowledged, not yet seen at the new address");
        } else {
            EXPECT_EQ(rig.engine.outcome(id).result, Result::Written);
            EXPECT_EQ(rig.engine.outcome(id).peer.address, B);
            EXPECT_EQ(rig.now, 3010);
        }
    }
}

// The module was not told to move, so the ordinary retries apply and not the settle time: three
// fetches, and then a failure that names the read-back and not the store.
TEST(FleetWrite, AnUnmovedSilentReadBackRetriesThenSaysSo) {
    Rig rig;
    WriteOptions verify;
    verify.readBackAt = A;
    const JobId id = rig.engine.write(PeerAddress{A, ModulePort}, recordOf(2), verify);
    rig.responder = [&](const Outgoing& o) {
        if (o.bytes[0] == StoreRequestCode)
            rig.replyLater(5, A, Ack);
    };
    rig.runUntilIdle();
    EXPECT_EQ(rig.sendTimes(A, FetchRequestCode), (std::vector<Millis>{5, 1005, 2005}));
    EXPECT_EQ(describe(rig.engine.outcome(id)), "no reply to the read-back");
}

// --- one exchange per address, and the parallel limit ----------------------------------------

TEST(FleetQueue, ExchangesWithOneAddressFollowEachOther) {
    Rig rig;
    const JobId first = rig.engine.fetch(PeerAddress{A, ModulePort});
    // A second job for A has to wait, although the job for B submitted after it may start. Replies
    // carry no request number, so two open fetches at one address could not be told apart.
    const JobId second = rig.engine.fetch(PeerAddress{A, ModulePort});
    const JobId other = rig.engine.fetch(PeerAddress{B, ModulePort});
    rig.step();
    EXPECT_EQ(rig.sendTimes(A, FetchRequestCode).size(), 1U);
    EXPECT_EQ(rig.sendTimes(B, FetchRequestCode).size(), 1U);
    EXPECT_EQ(rig.engine.state(second), JobState::Queued);
    rig.now = 10;
    rig.deliver(A, bytesOf(recordOf(1)));
    EXPECT_EQ(rig.engine.outcome(first).result, Result::Fetched);
    EXPECT_EQ(rig.engine.state(second), JobState::Queued) << "the one reply answers one fetch";
    // The reply freed the address, but the next request goes out with the next step and not from
    // within receive.
    rig.step();
    EXPECT_EQ(rig.sendTimes(A, FetchRequestCode), (std::vector<Millis>{0, 10}));
    rig.now = 20;
    rig.deliver(A, bytesOf(recordOf(2)));
    EXPECT_EQ(rig.engine.outcome(second).record.bytes, recordOf(2).bytes);
    EXPECT_EQ(rig.engine.state(other), JobState::InFlight);
}

TEST(FleetQueue, NoMoreThanParallelInFlightAtAnyMoment) {
    for (int parallel : {1, 4, 64}) {
        Limits limits;
        limits.parallel = parallel;
        limits.retries = 0;
        Rig rig(limits);
        for (std::uint32_t n = 0; n < 100; ++n)
            rig.engine.fetch(PeerAddress{host(n), ModulePort});
        // Every third module stays silent; the others answer after 3 ms.
        rig.responder = [&](const Outgoing& o) {
            // Numbers 0, 3 and so on up to 99 are silent, which is 34 of the 100, so 66 are
            // fetched. The silent ones hold their slot for a full limit, which makes the others
            // queue behind them.
            if (o.to[3] % 3 != 0)
                rig.replyLater(3, o.to, bytesOf(recordOf(o.to[3])));
        };
        std::size_t most = 0;
        // Sampled after each step, when free slots have just been filled, so the highest number of
        // open jobs is seen.
        rig.afterStep = [&] {
            std::size_t open = 0;
            for (JobId id = 0; id < rig.engine.jobCount(); ++id)
                open += rig.engine.state(id) == JobState::InFlight ? 1U : 0U;
            most = std::max(most, open);
        };
        rig.runUntilIdle();
        // Equality and not just an upper bound: an engine that left slots empty while jobs were
        // waiting would fail here too.
        EXPECT_EQ(most, static_cast<std::size_t>(std::min(parallel, 100))) << parallel;
        EXPECT_EQ(rig.sent.size(), 100U) << "one request each, no retries asked for";
        int fetched = 0;
        for (JobId id = 0; id < 100; ++id)
            fetched += rig.engine.outcome(id).result == Result::Fetched ? 1 : 0;
        EXPECT_EQ(fetched, 66);
        std::vector<JobId> done;
        rig.engine.takeCompletions(done);
        EXPECT_EQ(done.size(), 100U);
    }
}

// --- the search -----------------------------------------------------------------------------

SearchPlan planFor(std::vector<Ipv4> targets) {
    // Fills in the targets and leaves the rest of the plan at its defaults. A test that needs
    // rounds, expect, maxWait or capacity sets it on the result.
    SearchPlan plan;
    for (const Ipv4& t : targets)
        plan.targets.push_back(PeerAddress{t, ModulePort});
    return plan;
}

// With a timer for each target, the first would fall quiet at 3100, after the reply at 100. The
// single timer lets the reply at 2000 keep the whole search open until 5000.
TEST(FleetSearch, OneQuietTimerForAllTargets) {
    Rig rig;
    ASSERT_TRUE(rig.engine.startSearch(planFor({{10, 0, 0, 255}, {10, 0, 3, 255}})));
    rig.replyLater(100, A, summaryBytes(1, A), 1);
    rig.replyLater(2000, C, summaryBytes(3, C), 2);
    // From a module, but not a search reply, so it must not be listed and must not restart the
    // timer 500 ms after the last true reply.
    rig.replyLater(2500, B, std::vector<std::uint8_t>(48, 1)); // not a search reply
    rig.runUntilIdle();
    EXPECT_EQ(rig.sendTimes({10, 0, 0, 255}, SearchRequestCode), (std::vector<Millis>{0}));
    EXPECT_EQ(rig.sendTimes({10, 0, 3, 255}, SearchRequestCode), (std::vector<Millis>{0}));
    EXPECT_EQ(rig.now, 2000 + SearchQuiet) << "3 s after the last search reply, once";
    const SearchStatus& st = rig.engine.searchStatus();
    EXPECT_TRUE(st.done);
    EXPECT_EQ(st.endedAt, 5000);
    EXPECT_EQ(st.lastReplyAt, 2000);
    ASSERT_EQ(rig.engine.searchReplies().size(), 2U);
    const SearchReply& second = rig.engine.searchReplies()[1];
    EXPECT_EQ(second.sender.address, C);
    EXPECT_EQ(second.interfaceIndex, 2U);
    EXPECT_EQ(second.at, 2000);
    // The summary is kept byte for byte as it arrived.
    EXPECT_EQ(std::vector<std::uint8_t>(second.summary.bytes.begin(), second.summary.bytes.end()),
              summaryBytes(3, C));
}

TEST(FleetSearch, NoReplyEndsAfterTheQuietTime) {
    Rig rig;
    rig.engine.startSearch(planFor({{10, 0, 0, 255}}));
    rig.runUntilIdle();
    EXPECT_EQ(rig.now, SearchQuiet);
    EXPECT_TRUE(rig.engine.searchReplies().empty());
}

TEST(FleetSearch, MaxWaitBoundsAStreamOfReplies) {
    Rig rig;
    SearchPlan plan = planFor({{10, 0, 0, 255}});
    plan.maxWait = 4000;
    rig.engine.startSearch(plan);
    // Sends 39 replies, from 500 to 19500, so the search would not fall quiet by itself before
    // 22500. The run stops at 4000, and maxWaitReached tells this end from an ordinary quiet one.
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
    // The step sends the broadcasts first, so the deliveries below reach a search that is already
    // waiting for replies.
    rig.step();
    rig.deliver(A, summaryBytes(1, A), 1);
    rig.deliver(A, summaryBytes(1, A), 1); // the same reply to the second broadcast
    rig.deliver(A, summaryBytes(2, A), 1); // another MAC at the same address
    // Kept as a reply of its own, because it shows a second way to reach the module, but not
    // counted as another module: three replies, two MACs.
    rig.deliver(A, summaryBytes(1, A), 2); // the same module heard on another interface
    EXPECT_EQ(rig.engine.searchReplies().size(), 3U);
    EXPECT_EQ(rig.engine.searchStatus().duplicateCopies, 1U);
    EXPECT_EQ(rig.engine.searchStatus().distinctMacs, 2U);
}

// A round starts when the one before has fallen quiet: 0, then 50 + 3000 = 3050, then 3100 + 3000
// = 6100. The last round gets its own quiet time as well, hence the end at 9150.
TEST(FleetSearch, RoundsSendAgainWhenTheLastFellQuiet) {
    Rig rig;
    SearchPlan plan = planFor({{10, 0, 0, 255}});
    plan.rounds = 3;
    rig.engine.startSearch(plan);
    rig.responder = [&](const Outgoing& o) {
        if (o.bytes[0] == SearchRequestCode)
            rig.replyLater(50, A, summaryBytes(1, A));
    };
    rig.runUntilIdle();
    EXPECT_EQ(rig.sendTimes({10, 0, 0, 255}, SearchRequestCode),
              (std::vector<Millis>{0, 3050, 6100}));
    EXPECT_EQ(rig.now, 9150);
    EXPECT_EQ(rig.engine.searchStatus().roundsRun, 3);
    EXPECT_EQ(rig.engine.searchReplies().size(), 1U);
    // The replies of later rounds are compared with those of earlier ones: three arrive, one is
    // kept and two are copies.
    EXPECT_EQ(rig.engine.searchStatus().duplicateCopies, 2U);
}

TEST(FleetSearch, ExpectEndsAsSoonAsEnoughModulesAnswered) {
    Rig rig;
    SearchPlan plan = planFor({{10, 0, 0, 255}});
    // Ends the search once two different modules have answered. The copy at 20 leaves the count at
    // 1, so the end comes at 30.
    plan.expect = 2;
    rig.engine.startSearch(plan);
    rig.replyLater(10, A, summaryBytes(1, A));
    rig.replyLater(20, A, summaryBytes(1, A)); // the same module again does not count
    rig.replyLater(30, B, summaryBytes(2, B));
    rig.replyLater(40, C, summaryBytes(3, C));
    rig.runUntilIdle();
    EXPECT_EQ(rig.now, 30);
    EXPECT_TRUE(rig.engine.searchStatus().expectMet);
    EXPECT_EQ(rig.engine.searchReplies().size(), 2U);
}

TEST(FleetSearch, ASearchReplyOutsideASearchIsAStray) {
    Rig rig;
    // No search was started, so there is no list for this reply to join. It must neither open a
    // search nor leave the engine busy.
    rig.deliver(A, summaryBytes(1, A));
    EXPECT_EQ(rig.engine.traffic().strays, 1U);
    EXPECT_TRUE(rig.engine.idle());
}

TEST(FleetSearch, RepliesPastTheCapacityAreCountedNotKept) {
    Rig rig;
    SearchPlan plan = planFor({{10, 0, 0, 255}});
    // The room for replies is 3. The two that do not fit are still counted, so a caller can tell
    // that the list is incomplete.
    plan.capacity = 3;
    rig.engine.startSearch(plan);
    rig.step();
    for (std::uint8_t n = 0; n < 5; ++n)
        rig.deliver(host(n), summaryBytes(n, host(n)));
    EXPECT_EQ(rig.engine.searchReplies().size(), 3U);
    EXPECT_EQ(rig.engine.searchStatus().dropped, 2U);
}

// --- the sweep ------------------------------------------------------------------------------

SweepPlan sweepOf(std::uint32_t count, int rate) {
    // The addresses are host(0) upwards without gaps, so at 1000 a second host(n) is asked at n
    // milliseconds. Several tests below work out their times from that.
    SweepPlan plan;
    for (std::uint32_t n = 0; n < count; ++n)
        plan.addresses.push_back(host(n));
    plan.rate = rate;
    return plan;
}

TEST(FleetSweep, PacedAtTheRateAndEndsAFetchLimitAfterTheLastRequest) {
    struct Case {
        std::uint32_t count;
        int rate;
        Millis lastRequest;
    };
    // The last index is count - 1, so the last request is due at (count - 1) * 1000 / rate: 9,
    // then 4 * 500 = 2000, then 4095 / 2 rounded down to 2047.
    for (const Case& c : {Case{10, 1000, 9}, Case{5, 2, 2000}, Case{4096, 2000, 2047}}) {
        Limits limits;
        limits.parallel = 1; // does not bound the sweep
        Rig rig(limits);
        rig.engine.startSweep(sweepOf(c.count, c.rate));
        rig.runUntilIdle();
        ASSERT_EQ(rig.sent.size(), c.count);
        for (std::size_t i = 0; i < rig.sent.size(); ++i) {
            // Times are worked out from the index and not from the previous request, so the
            // rounding does not add up over a long list.
            EXPECT_EQ(rig.sent[i].first, static_cast<Millis>(i) * 1000 / c.rate) << i;
            EXPECT_EQ(rig.sent[i].second.bytes[0], FetchRequestCode);
        }
        EXPECT_EQ(rig.engine.sweepStatus().lastRequestAt, c.lastRequest);
        EXPECT_EQ(rig.now, c.lastRequest + FetchLimit);
        EXPECT_EQ(rig.engine.sweepStatus().endedAt, c.lastRequest + FetchLimit);
    }
}

TEST(FleetSweep, RepliesAreMatchedBySourceAndKeptWhole) {
    Rig rig;
    rig.engine.startSweep(sweepOf(100, 1000));
    rig.responder = [&](const Outgoing& o) {
        const std::uint8_t n = o.to[3];
        // 10 is not a multiple of 4, so the short reply and the whole records come from different
        // addresses.
        if (n == 10)
            rig.replyLater(2, o.to, std::vector<std::uint8_t>(20, 1)); // a short one
        else if (n % 4 == 0)
            rig.replyLater(900, o.to, bytesOf(recordOf(n)));
    };
    // host(99) is asked at 99 ms, so at 0 the sweep has not asked it yet and the record must not
    // be credited to it. Being in the list is not enough; the request has to be out.
    rig.replyLater(0, host(99), bytesOf(recordOf(99)));  // before its request: a stray
    rig.replyLater(5, host(500), bytesOf(recordOf(50))); // not in the list
    rig.runUntilIdle();
    const auto& replies = rig.engine.sweepReplies();
    std::set<std::uint8_t> whole;
    for (const SweepReply& r : replies) {
        if (r.length == ConfigSize) {
            // The seed is the last octet, so each record names the address it must be filed under.
            // A reply credited to the wrong address would fail here.
            EXPECT_EQ(r.record.bytes, recordOf(r.address[3]).bytes);
            whole.insert(r.address[3]);
        } else {
            EXPECT_EQ(r.address, host(10));
            EXPECT_EQ(r.length, 20U);
        }
    }
    EXPECT_EQ(whole.size(), 25U); // the multiples of 4 below 100
    EXPECT_EQ(replies.size(), 26U);
    // The early record and the one from outside the list. The short reply is not among them: it
    // came from an address already asked, and is kept with its length.
    EXPECT_EQ(rig.engine.traffic().strays, 2U);
    EXPECT_EQ(rig.now, 99 + FetchLimit);
}

TEST(FleetSweep, TwoModulesAtOneAddressAreBothKeptAndCopiesOnce) {
    Rig rig;
    SweepPlan plan = sweepOf(3, 1000);
    // The second round brings the same two records from host(1) again. Both modules stay in the
    // list and the repeats are left out.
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

TEST(FleetSweep, RunsBesideASearchAndTheLaterEndEndsBoth) {
    Rig rig;
    rig.engine.startSearch(planFor({{10, 0, 0, 255}}));
    rig.engine.startSweep(sweepOf(4, 2)); // last request at 1500, ends at 2500
    rig.responder = [&](const Outgoing& o) {
        if (o.bytes[0] == FetchRequestCode) {
            // Two datagrams from one address at nearly the same time, each with its own taker: the
            // summary goes to the search and the record to the sweep.
            rig.replyLater(1, o.to, summaryBytes(o.to[3], o.to)); // answers the search too
            rig.replyLater(2, o.to, bytesOf(recordOf(o.to[3])));
        }
    };
    rig.runUntilIdle();
    EXPECT_EQ(rig.engine.sweepStatus().endedAt, 2500);
    // The search was started with a broadcast, but replies that the sweep's requests draw restart
    // its timer as well, the last of them at 1501.
    EXPECT_EQ(rig.engine.searchStatus().endedAt, 1501 + SearchQuiet);
    EXPECT_EQ(rig.now, 4501);
    EXPECT_EQ(rig.engine.searchReplies().size(), 4U);
    EXPECT_EQ(rig.engine.sweepReplies().size(), 4U);
    for (const SweepReply& r : rig.engine.sweepReplies())
        EXPECT_EQ(r.length, ConfigSize) << "a search reply never lands in the sweep";
}

// The sweep still listens to host(1) after its reply at 2, because a second module may answer
// there. The job can have the address only when the sweep ends at 1002, one limit after its last
// request at 2.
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

TEST(FleetSweep, AnAddressHeldByAJobIsSweptAfterIt) {
    Rig rig;
    const JobId id = rig.engine.fetch(PeerAddress{host(0), ModulePort});
    rig.step(); // the job holds host(0)
    rig.engine.startSweep(sweepOf(3, 1000));
    // The sweep is running, but host(0) belongs to the job, so this step must not send it a second
    // request while the first is unanswered.
    rig.now = 1;
    rig.step();
    EXPECT_TRUE(rig.sendTimes(host(0), FetchRequestCode) == std::vector<Millis>{0});
    // Arrives while the job holds the address, so it completes the job and does not show up among
    // the sweep's replies.
    rig.deliver(host(0), bytesOf(recordOf(7)));
    EXPECT_EQ(rig.engine.outcome(id).result, Result::Fetched);
    rig.runUntilIdle();
    // One request from the job and one from the sweep after the job let go. The second gets no
    // answer, which is why the sweep ends with an empty list.
    EXPECT_EQ(rig.sendTimes(host(0), FetchRequestCode).size(), 2U);
    EXPECT_EQ(rig.engine.sweepStatus().requestsSent, 3U);
    EXPECT_TRUE(rig.engine.sweepReplies().empty()) << "the job's reply is not the sweep's";
}

// --- the broadcast targets ------------------------------------------------------------------

TEST(FleetTargets, TheConventionAndTheRealBroadcastWhenNotSlash24) {
    struct Case {
        Ipv4 address, mask;
        std::vector<Ipv4> targets;
    };
    // The convention sets the last octet to 255 whatever the mask; the real broadcast sets the
    // host bits. With /24 the two are the same and go in once. With /30 the host bits of 6 give 4
    // | 3 = 7. A /31 or /32 has no broadcast of its own, so the convention stands alone.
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
        addSearchTargets(c.address, c.mask, out);
        std::vector<Ipv4> got;
        for (const PeerAddress& p : out) {
            got.push_back(p.address);
            EXPECT_EQ(p.port, ModulePort);
        }
        // Compared as lists, so the order counts too: the conventional target comes before the
        // real broadcast.
        EXPECT_EQ(got, c.targets);
    }
    std::vector<PeerAddress> twice;
    addSearchTargets({192, 168, 7, 33}, {255, 255, 255, 0}, twice);
    addSearchTargets({192, 168, 7, 34}, {255, 255, 255, 0}, twice);
    EXPECT_EQ(twice.size(), 1U);
}

// --- honest results of a store ----------------------------------------------------------------

TEST(FleetWrite, ALostAcknowledgementIsJudgedByTheReadBack) {
    struct Case {
        const char* what;
        bool keepsStores;
        bool verify;
        Result result;
        const char* words;
        std::size_t readBacks;
    };
    // In all three cases no store is acknowledged, so three stores go out first. A matching
    // read-back then turns the silence into Written with a note. One that differs is asked three
    // times and still reported as not acknowledged, since that is where the trouble began.
    const Case cases[] = {
        {"holds the record", true, true, Result::Written,
         "the acknowledgement was lost; the record read back is the one stored", 1},
        {"ignored the store", false, true, Result::Failed, "not acknowledged", 3},
        {"--no-verify: nothing to judge by", true, false, Result::Failed, "not acknowledged", 0},
    };
    for (const Case& c : cases) {
        Rig rig;
        // Used here as plain storage for the record; serve would send the acknowledgements that
        // this test withholds.
        ModuleModel m{A, recordOf(1)};
        m.keepsStores = c.keepsStores;
        WriteOptions options;
        options.verify = c.verify;
        const JobId id = rig.engine.write(PeerAddress{A, ModulePort}, recordOf(2), options);
        // Takes every store it keeps, answers fetches, and never acknowledges.
        rig.responder = [&](const Outgoing& o) {
            if (o.bytes[0] == StoreRequestCode && m.keepsStores)
                std::copy(o.bytes.begin() + 1, o.bytes.end(), m.holds.bytes.begin());
            if (o.bytes[0] == FetchRequestCode)
                rig.replyLater(5, A, bytesOf(m.holds));
        };
        rig.runUntilIdle();
        const JobOutcome& o = rig.engine.outcome(id);
        EXPECT_EQ(o.result, c.result) << c.what;
        EXPECT_EQ(describe(o), c.words) << c.what;
        EXPECT_EQ(rig.sendTimes(A, StoreRequestCode).size(), 3U) << c.what;
        // Fatal on a mismatch, because the check below reads the first element and the list could
        // be empty.
        ASSERT_EQ(rig.sendTimes(A, FetchRequestCode).size(), c.readBacks) << c.what;
        if (c.readBacks > 0) {
            EXPECT_EQ(rig.sendTimes(A, FetchRequestCode)[0], 3 * StoreLimit)
                << c.what << ": read back once the last store limit has passed";
        }
    }
}

TEST(FleetWrite, ADifferingReadBackIsAskedAgainBeforeItFails) {
    // The first read-back draws a stale reply (an answer to a fetch before the store), and
    // its true reply is lost: the one asked again must decide.
    Rig rig;
    const JobId id = rig.engine.write(PeerAddress{A, ModulePort}, recordOf(2), WriteOptions{});
    int readBacks = 0;
    // Store at 0, acknowledgement at 5, first read-back at 5, stale record at 7. The difference
    // makes the engine ask again at 7, without waiting for the limit at 1005, and the second
    // answer settles it.
    rig.responder = [&](const Outgoing& o) {
        if (o.bytes[0] == StoreRequestCode)
            rig.replyLater(5, A, Ack);
        // The counter goes up once per fetch: for a store the first comparison fails and the
        // increment is skipped, and the branch below does not touch it again.
        if (o.bytes[0] == FetchRequestCode && ++readBacks == 1)
            rig.replyLater(2, A, bytesOf(recordOf(1))); // stale; its own reply is lost
        else if (o.bytes[0] == FetchRequestCode)
            rig.replyLater(5, A, bytesOf(recordOf(2)));
    };
    rig.runUntilIdle();
    EXPECT_EQ(rig.engine.outcome(id).result, Result::Written);
    EXPECT_EQ(rig.sendTimes(A, FetchRequestCode), (std::vector<Millis>{5, 7}))
        << "asked again at once, not after the limit";
}

TEST(FleetWrite, OnlyTheReservedBytesDifferingStillDiffers) {
    // A module that keeps everything of a store but the three reserved bytes.
    Rig rig;
    ModuleModel m{A, recordOf(1)};
    serve(rig, m);
    // A copy of the responder that serve installed. The new one calls the copy; calling
    // rig.responder would make it call itself without end.
    const auto keep = rig.responder;
    rig.responder = [&, keep](const Outgoing& o) {
        // Saved before the model takes the store, so that the old reserved bytes can be put back
        // over the new ones afterwards.
        const auto reserved = m.holds.bytes;
        keep(o);
        if (o.bytes[0] == StoreRequestCode)
            std::copy(reserved.begin() + cfg::reserved, reserved.begin() + cfg::reserved + 3,
                      m.holds.bytes.begin() + cfg::reserved);
    };
    ModuleConfig wanted = recordOf(1);
    // The wanted record differs from the one held in a single bit of the last reserved byte. After
    // the store the module therefore holds recordOf(1) unchanged, and a comparison that left out
    // the reserved bytes would wrongly report Written.
    wanted.bytes[cfg::reserved + 2] ^= 0x01;
    const JobId id = rig.engine.write(PeerAddress{A, ModulePort}, wanted, WriteOptions{});
    rig.runUntilIdle();
    const JobOutcome& o = rig.engine.outcome(id);
    EXPECT_EQ(o.reason, Reason::ReadBackDiffers);
    EXPECT_EQ(o.record.bytes, recordOf(1).bytes);
    EXPECT_EQ(rig.sendTimes(A, FetchRequestCode).size(), 3U) << "once and each retry";
}

TEST(FleetWrite, AReadBackReplyOfTheWrongLengthIsNamed) {
    struct Case {
        std::size_t length;
        Reason reason;
        const char* words;
    };
    // The same length rule as for a plain fetch, but with reasons of their own, so the words make
    // clear that the store was sent and the read-back is what went wrong.
    const Case cases[] = {
        {47, Reason::ReadBackShort, "short reply to the read-back: 47 bytes"},
        {0, Reason::ReadBackShort, "short reply to the read-back: 0 bytes"},
        {49, Reason::ReadBackLong, "read-back reply longer than a record: 49 bytes"},
    };
    for (const Case& c : cases) {
        Rig rig;
        const JobId id = rig.engine.write(PeerAddress{A, ModulePort}, recordOf(2), WriteOptions{});
        // Anything that is not a store is a read-back here, and each one gets the same wrong
        // length, so asking again cannot help.
        rig.responder = [&](const Outgoing& o) {
            if (o.bytes[0] == StoreRequestCode)
                rig.replyLater(5, A, Ack);
            else
                rig.replyLater(5, A, std::vector<std::uint8_t>(c.length, 0x33));
        };
        rig.runUntilIdle();
        const JobOutcome& o = rig.engine.outcome(id);
        EXPECT_EQ(o.result, Result::Failed) << c.length;
        EXPECT_EQ(o.reason, c.reason) << c.length;
        EXPECT_EQ(describe(o), c.words);
    }
}

// The two bytes from port 4001 do not count as an acknowledgement, yet they show where the module
// answers from. The job stays open, and the resend at StoreLimit goes to 4001 instead of the 4000
// given at the start.
TEST(FleetStore, ARetryGoesToThePortTheModuleLastAnsweredFrom) {
    Rig rig;
    WriteOptions noVerify;
    noVerify.verify = false;
    rig.engine.write(PeerAddress{A, 4000}, recordOf(2), noVerify);
    rig.step();
    rig.now = 10;
    rig.deliver(A, std::vector<std::uint8_t>{StoreAckCode, 0}, 1, 4001); // not an ack
    rig.now = StoreLimit;
    rig.step();
    ASSERT_EQ(rig.sendTimes(A, StoreRequestCode), (std::vector<Millis>{0, StoreLimit}));
    EXPECT_EQ(rig.sent[0].second.port, 4000);
    EXPECT_EQ(rig.sent[1].second.port, 4001);
}

// The first store is acknowledged at 5, but its read-back needs B, which the second store holds
// until 50. If each job kept its old address while waiting for the other's, neither could go on;
// so A has to be free again by the time the second job wants to read back there.
TEST(FleetWrite, TwoModulesSwappingAddressesEachWaitForTheOthersAddress) {
    // A moves to B and B to A: the first read-back waits until the other store has ended
    // and its address is free, then both are read back where they went.
    Rig rig;
    ModuleModel first{A, recordOf(1)}, second{B, recordOf(2)};
    first.movesTo = B;
    second.movesTo = A;
    first.delay = 5;
    second.delay = 50;
    // Each module takes a new address once it has acknowledged its store.
    Millis firstMoves = NoWake, secondMoves = NoWake;
    // serve handles one module that moves at once. Here two modules share the responder, and each
    // moves only when its acknowledgement is due, so their places are worked out from the clock.
    rig.responder = [&](const Outgoing& o) {
        for (auto [m, movesAt] :
             {std::pair{&first, &firstMoves}, std::pair{&second, &secondMoves}}) {
            // Before its store a module's moving time is NoWake, which the clock does not reach,
            // so it answers at its old address.
            const Ipv4 at = rig.now >= *movesAt ? m->movesTo : m->at;
            if (o.to != at)
                continue;
            if (o.bytes[0] == StoreRequestCode) {
                std::copy(o.bytes.begin() + 1, o.bytes.end(), m->holds.bytes.begin());
                rig.replyLater(m->delay, at, Ack);
                *movesAt = rig.now + m->delay;
            } else {
                rig.replyLater(m->delay, at, bytesOf(m->holds));
            }
            // One datagram goes to one module. Between 5 and 50 both count as being at B, and
            // without the return both could answer the same request.
            return;
        }
    };
    WriteOptions toB, toA;
    toB.readBackAt = B;
    toA.readBackAt = A;
    const JobId one = rig.engine.write(PeerAddress{A, ModulePort}, recordOf(11), toB);
    const JobId two = rig.engine.write(PeerAddress{B, ModulePort}, recordOf(12), toA);
    rig.runUntilIdle();
    EXPECT_EQ(rig.engine.outcome(one).result, Result::Written);
    EXPECT_EQ(rig.engine.outcome(one).peer.address, B);
    EXPECT_EQ(rig.engine.outcome(two).result, Result::Written);
    EXPECT_EQ(rig.engine.outcome(two).peer.address, A);
    // The first read-back at B only once B's store was acknowledged (at 50).
    EXPECT_EQ(rig.sendTimes(B, FetchRequestCode), (std::vector<Millis>{50}));
    // The second job reads back at A as soon as its own acknowledgement arrives at 50, the same
    // moment at which B becomes free for the first.
    EXPECT_EQ(rig.sendTimes(A, FetchRequestCode), (std::vector<Millis>{50}));
}

// readBackAt is left at its default, the zero address, which here means the address of the store.
TEST(FleetWrite, WithoutAReadBackAddressItAsksWhereItStored) {
    Rig rig;
    ModuleModel m{A, recordOf(1)};
    serve(rig, m);
    const JobId id = rig.engine.write(PeerAddress{A, ModulePort}, recordOf(2), WriteOptions{});
    rig.runUntilIdle();
    EXPECT_EQ(rig.engine.outcome(id).result, Result::Written);
    EXPECT_EQ(rig.sendTimes(A, FetchRequestCode), (std::vector<Millis>{5}));
    EXPECT_TRUE(rig.sendTimes(Ipv4{}, FetchRequestCode).empty()) << "never to 0.0.0.0";
}

// --- refusals, the send budget, the stop ------------------------------------------------------

TEST(FleetSend, ARefusedSendEndsItsExchangeWithTheSystemsReason) {
    // Two refusals at different stages: the fetch cannot send its first request, while the write
    // has been acknowledged at B before its read-back to C is refused.
    Rig rig;
    const JobId fetch = rig.engine.fetch(PeerAddress{A, ModulePort});
    WriteOptions moves;
    moves.readBackAt = C;
    const JobId write = rig.engine.write(PeerAddress{B, ModulePort}, recordOf(2), moves);
    // Reports the refusal while the sent datagrams are being walked, in place of a reply. The
    // system's text is the same for both, so the differing words in the outcomes come from the
    // kind of refusal.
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
    // A store that was acknowledged is not turned into a failure because its read-back could not
    // be sent. The job ends as not yet seen, with the refusal added to the words, and does not
    // wait out the settle time.
    EXPECT_EQ(rig.engine.outcome(write).result, Result::NotYetSeen);
    EXPECT_EQ(describe(rig.engine.outcome(write)),
              "stored and acknowledged, not yet seen at the new address: not permitted to send "
              "to 10.0.0.7: Network is unreachable");
}

TEST(FleetSend, TheBudgetBoundsEveryStepAndTheRestFollowInOrder) {
    Rig rig;
    for (std::uint32_t n = 0; n < 10; ++n)
        rig.engine.fetch(PeerAddress{host(n), ModulePort});
    rig.engine.startSearch(planFor({{10, 0, 0, 255}, {10, 0, 3, 255}}));
    std::vector<Ipv4> order;
    for (int stepNo = 0; stepNo < 4; ++stepNo) {
        std::vector<Outgoing> out;
        // The third argument caps the datagrams of this step. While some are held back the wake
        // time is 0, the present moment, so that a caller goes on stepping instead of sleeping.
        const Millis wake = rig.engine.step(0, out, 3);
        ASSERT_LE(out.size(), 3U);
        for (const Outgoing& o : out)
            order.push_back(o.to);
        if (order.size() < 12) {
            EXPECT_EQ(wake, 0) << "more is due: call again now";
        }
    }
    // The broadcasts come first although the fetches were submitted before the search; the fetches
    // follow in submission order.
    std::vector<Ipv4> expected = {{10, 0, 0, 255}, {10, 0, 3, 255}};
    for (std::uint32_t n = 0; n < 10; ++n)
        expected.push_back(host(n));
    EXPECT_EQ(order, expected);
}

TEST(FleetStop, NothingNewStartsAndTheStoreInFlightEndsWithItsReadBack) {
    Limits limits;
    limits.parallel = 1;
    Rig rig(limits);
    ModuleModel m{A, recordOf(1)};
    serve(rig, m);
    rig.engine.startSearch(planFor({{10, 0, 0, 255}}));
    const JobId inFlight = rig.engine.write(PeerAddress{A, ModulePort}, recordOf(2), {});
    const JobId queued = rig.engine.write(PeerAddress{B, ModulePort}, recordOf(3), {});
    rig.step();
    // By now the search request and the store to A are out. The store still gets its
    // acknowledgement at 5 and its read-back by 10, because stopping halfway would leave open what
    // the module holds.
    rig.engine.stopStarting();
    // Submitted after the stop: it is still given an id, and is reported as not attempted like the
    // write that was queued.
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

TEST(FleetStop, NoWriteStartsOnceTheFailureLimitIsReached) {
    Limits limits;
    limits.parallel = 1;
    limits.retries = 0;
    // With one slot and no retries the jobs run one after another. The first two writes read back
    // a record other than the one written and fail, which reaches the limit of 2, so the last two
    // do not send a store.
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
    for (std::uint32_t n = 0; n < 4; ++n)
        writes.push_back(rig.engine.write(PeerAddress{host(n), ModulePort}, recordOf(1), {}));
    rig.runUntilIdle();
    EXPECT_EQ(rig.engine.outcome(fetch).result, Result::Fetched) << "a fetch is no failure";
    std::vector<Result> results;
    for (JobId id : writes)
        results.push_back(rig.engine.outcome(id).result);
    EXPECT_EQ(results, (std::vector<Result>{Result::Failed, Result::Failed, Result::NotAttempted,
                                            Result::NotAttempted}));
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
    // 100000 does not fit in two octets, so three are used; the last address, number 99999, is
    // 10.1.134.159.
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
    std::vector<Ipv4> outstanding; // sent, not answered yet, oldest first
    std::size_t answered = 0;
    std::uint32_t expectedNext = 0;
    bool inOrder = true;
    std::size_t mostInFlight = 0;
    const Millis now = 0; // time stands still: no limit passes, every reply is in time
    // A pass answers one request, so about 100001 passes finish the work. Four times the count
    // leaves room to spare and still ends the loop if the engine gets stuck.
    for (std::uint32_t guard = 0; guard < 4 * count && !engine.idle(); ++guard) {
        out.clear();
        // The budget of 1024 is far above the 64 slots, so the parallel limit is what holds
        // requests back.
        engine.step(now, out, 1024);
        for (const Outgoing& o : out) {
            outstanding.push_back(o.to);
            // The order is checked for the first 100000 requests. The repeated fetch of the last
            // address comes after them, because its address is taken until the fetch before it has
            // been answered.
            if (expectedNext < count)
                inOrder = inOrder && o.to == address(expectedNext++);
        }
        // Measured after the step and before this pass's reply, when the slots are at their
        // fullest.
        mostInFlight = std::max(mostInFlight, outstanding.size() - answered);
        if (answered < outstanding.size()) {
            // Answers the oldest open request, which frees one slot for the next pass.
            Incoming in;
            in.datagram =
                Datagram{record.data(), record.size(), outstanding[answered++], ModulePort};
            engine.receive(now, in);
        }
    }
    ASSERT_TRUE(engine.idle());
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(mostInFlight, 64U);
    EXPECT_EQ(engine.outcome(again).result, Result::Fetched);
    EXPECT_EQ(engine.outcome(count - 1).result, Result::Fetched);
    EXPECT_EQ(engine.traffic().sent, count + 1) << "no retries";
}

// The jobs for A are mixed with jobs for other addresses, so their ids have gaps and the others
// finish in between. Each waits for the one before: replies take 3 ms, which gives requests at 0,
// 3, 6 and 9.
TEST(FleetQueue, JobsWaitingForOneAddressGoInSubmissionOrder) {
    Rig rig;
    std::vector<JobId> atA;
    for (std::uint8_t n = 0; n < 4; ++n) {
        atA.push_back(rig.engine.fetch(PeerAddress{A, ModulePort}));
        rig.engine.fetch(PeerAddress{host(n), ModulePort});
    }
    std::vector<JobId> order;
    rig.responder = [&](const Outgoing& o) { rig.replyLater(3, o.to, bytesOf(recordOf(o.to[3]))); };
    rig.runUntilIdle();
    std::vector<JobId> done;
    rig.engine.takeCompletions(done);
    // Completions come in the order in which the jobs ended; keeping just those for A gives their
    // own order, to compare with the order of submission.
    for (JobId id : done)
        if (std::find(atA.begin(), atA.end(), id) != atA.end())
            order.push_back(id);
    EXPECT_EQ(order, atA);
    EXPECT_EQ(rig.sendTimes(A, FetchRequestCode), (std::vector<Millis>{0, 3, 6, 9}));
}

} // namespace
} // namespace e2r::fleet
