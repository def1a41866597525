// The engine's stores and read-backs in virtual time: the store request, a retry's port,
// every byte compared, a module moved to a new address and asked there for the settle time,
// a lost acknowledgement judged by the read-back, and modules swapping addresses.
#include "fleet_engine_rig.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace e2r::fleet::virtual_time {
namespace {

// With verification off, one acknowledgement ends the job, so the store datagram can be looked at
// alone. Its port must be the 4000 of the PeerAddress handed to write.
TEST(FleetStore, TheRequestCarriesTheRecordToTheModulesPort) {
    Rig rig;
    WriteOptions noVerify;
    noVerify.verify = false;
    const JobId id = rig.engine.write(PeerAddress{A, 4000}, recordOf(2), noVerify);
    rig.step();
    // An ASSERT, because a failed one leaves the test before sent[0] is read, where an EXPECT
    // would go on and index an empty container.
    ASSERT_EQ(rig.sent.size(), 1U);
    const Outgoing& store = rig.sent[0].second;
    EXPECT_EQ(store.to, A);
    EXPECT_EQ(store.port, 4000);
    EXPECT_EQ(store.length, StoreRequestSize);
    EXPECT_EQ(store.bytes, makeStoreRequest(recordOf(2)));
    // No step follows this delivery: the acknowledgement itself has to settle the job.
    rig.deliver(A, Ack);
    EXPECT_EQ(rig.engine.outcome(id).result, Result::Written);
}

// The times at the end trace the whole job: the store leaves at 0, its acknowledgement arrives at
// 5, the read-back leaves in that same millisecond, and its reply at 10 ends the job.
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

TEST(FleetWrite, AModuleThatIgnoresTheStoreDiffersOnReadBack) {
    Rig rig;
    ModuleModel m{A, recordOf(1)};
    // The model still acknowledges the store but goes on holding recordOf(1), so the
    // acknowledgement alone would let this write pass. The read-back is what turns it into a
    // failure.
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
    // Both datagrams come from the right address while the fetch sent at 5 is open, so the sender
    // cannot tell them from its answer. The old record must not fail the write at once, and the
    // acknowledgement must not be measured as a short record.
    EXPECT_EQ(rig.engine.state(id), JobState::InFlight);
    rig.now = 8;
    rig.deliver(A, bytesOf(recordOf(2)));
    EXPECT_EQ(rig.engine.outcome(id).result, Result::Written);
}

TEST(FleetWrite, AMovedModuleIsAskedAtItsNewAddressForTheSettleTime) {
    // -1 is a module that stays silent at B; 2500 is one that can be reached there from that time
    // on.
    for (Millis answersAfter : {Millis{-1}, Millis{2500}}) {
        Limits limits;
        limits.settle = 5000;
        Rig rig(limits);
        WriteOptions verify;
        verify.readBackAt = B;
        const JobId id = rig.engine.write(PeerAddress{A, ModulePort}, recordOf(2), verify);
        // The store is acknowledged from A, where it was sent, while fetches are answered at B
        // alone. The lambda holds answersAfter and rig by reference, so it may run only within
        // this pass of the loop, as it does in runUntilIdle.
        rig.responder = [&](const Outgoing& o) {
            if (o.bytes[0] == StoreRequestCode)
                rig.replyLater(5, A, Ack);
            if (o.bytes[0] == FetchRequestCode && o.to == B && answersAfter >= 0 &&
                rig.now >= answersAfter)
                rig.replyLater(5, B, bytesOf(recordOf(2)));
        };
        rig.runUntilIdle();
        // Holds for both runs: even when the new address stays silent, the engine does not fall
        // back to asking the old one.
        EXPECT_TRUE(rig.sendTimes(A, FetchRequestCode).empty());
        if (answersAfter < 0) {
            // The settle time counts from the acknowledgement at 5 and the fetches go out 1000 ms
            // apart. A sixth would fall at 5005, just when the time is over, so there are five.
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
            // The fetches at 5, 1005 and 2005 come before 2500 and get no answer. The one at 3005
            // does, and its reply takes 5 ms.
            EXPECT_EQ(rig.now, 3010);
        }
    }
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
    // A matching record settles the first row with one read-back. A differing one is asked for
    // three times, and the failure then names the missing acknowledgement, not the difference. In
    // the last row the module did keep the record, but with no read-back the engine has no proof
    // of it and reports a failure.
    const Case cases[] = {
        {"holds the record", true, true, Result::Written,
         "the acknowledgement was lost; the record read back is the one stored", 1},
        {"ignored the store", false, true, Result::Failed, "not acknowledged", 3},
        {"--no-verify: nothing to judge by", true, false, Result::Failed, "not acknowledged", 0},
    };
    for (const Case& c : cases) {
        Rig rig;
        ModuleModel m{A, recordOf(1)};
        m.keepsStores = c.keepsStores;
        WriteOptions options;
        options.verify = c.verify;
        const JobId id = rig.engine.write(PeerAddress{A, ModulePort}, recordOf(2), options);
        // Takes every store it keeps, answers fetches, and never acknowledges.
        rig.responder = [&](const Outgoing& o) {
            // Byte 0 is the request code, so the record starts at byte 1.
            if (o.bytes[0] == StoreRequestCode && m.keepsStores)
                std::copy(o.bytes.begin() + 1, o.bytes.end(), m.holds.bytes.begin());
            if (o.bytes[0] == FetchRequestCode)
                rig.replyLater(5, A, bytesOf(m.holds));
        };
        rig.runUntilIdle();
        const JobOutcome& o = rig.engine.outcome(id);
        EXPECT_EQ(o.result, c.result) << c.what;
        EXPECT_EQ(describe(o), c.words) << c.what;
        // Without an acknowledgement the store goes out once and twice more as a retry, whether or
        // not the module kept it.
        EXPECT_EQ(rig.sendTimes(A, StoreRequestCode).size(), 3U) << c.what;
        ASSERT_EQ(rig.sendTimes(A, FetchRequestCode).size(), c.readBacks) << c.what;
        if (c.readBacks > 0) {
            // The stores leave at 0, StoreLimit and 2 * StoreLimit, so the limit of the last one
            // runs out at 3 * StoreLimit. Until then an acknowledgement could still arrive.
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
    rig.responder = [&](const Outgoing& o) {
        if (o.bytes[0] == StoreRequestCode)
            rig.replyLater(5, A, Ack);
        // The && stops at the request code for a store, so readBacks counts fetches alone. The
        // first fetch gets the old record and a later one the new.
        if (o.bytes[0] == FetchRequestCode && ++readBacks == 1)
            rig.replyLater(2, A, bytesOf(recordOf(1))); // stale; its own reply is lost
        else if (o.bytes[0] == FetchRequestCode)
            rig.replyLater(5, A, bytesOf(recordOf(2)));
    };
    rig.runUntilIdle();
    EXPECT_EQ(rig.engine.outcome(id).result, Result::Written);
    // The stale reply takes 2 ms, so it arrives at 7, and the second fetch leaves in that same
    // millisecond.
    EXPECT_EQ(rig.sendTimes(A, FetchRequestCode), (std::vector<Millis>{5, 7}))
        << "asked again at once, not after the limit";
}

TEST(FleetWrite, OnlyTheReservedBytesDifferingStillDiffers) {
    // A module that keeps everything of a store but the three reserved bytes.
    Rig rig;
    ModuleModel m{A, recordOf(1)};
    serve(rig, m);
    // A copy of the responder that serve installed, taken before the next line replaces it; the
    // new one calls it for the normal behaviour.
    const auto keep = rig.responder;
    rig.responder = [&, keep](const Outgoing& o) {
        // Saved before keep runs, because keep writes the whole stored record over m.holds. The
        // three bytes are put back afterwards.
        const auto reserved = m.holds.bytes;
        keep(o);
        if (o.bytes[0] == StoreRequestCode)
            std::copy(reserved.begin() + cfg::reserved, reserved.begin() + cfg::reserved + 3,
                      m.holds.bytes.begin() + cfg::reserved);
    };
    ModuleConfig wanted = recordOf(1);
    // One bit in the last reserved byte is the sole difference from what the module holds. A
    // comparison that skipped the reserved bytes, or stopped one byte early, would report this
    // write as good.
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
    // A record has 48 bytes, so 47 and 49 are the nearest wrong lengths on either side. An empty
    // datagram is a reply of 0 bytes, not silence, and is reported as such.
    const Case cases[] = {
        {47, Reason::ReadBackShort, "short reply to the read-back: 47 bytes"},
        {0, Reason::ReadBackShort, "short reply to the read-back: 0 bytes"},
        {49, Reason::ReadBackLong, "read-back reply longer than a record: 49 bytes"},
    };
    for (const Case& c : cases) {
        Rig rig;
        const JobId id = rig.engine.write(PeerAddress{A, ModulePort}, recordOf(2), WriteOptions{});
        rig.responder = [&](const Outgoing& o) {
            // Every fetch draws the same wrong length, so asking again cannot rescue the job and
            // the last reason stands.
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

TEST(FleetStore, ARetryGoesToThePortTheModuleLastAnsweredFrom) {
    Rig rig;
    WriteOptions noVerify;
    noVerify.verify = false;
    rig.engine.write(PeerAddress{A, 4000}, recordOf(2), noVerify);
    rig.step();
    rig.now = 10;
    // Two bytes are too many for an acknowledgement although the first is its code, so the store
    // stays open. The engine still learns from this datagram that the module now sends from port
    // 4001.
    rig.deliver(A, std::vector<std::uint8_t>{StoreAckCode, 0}, 1, 4001); // not an ack
    // The retry is due one StoreLimit after the store sent at 0; the datagram at 10 does not put
    // it off.
    rig.now = StoreLimit;
    rig.step();
    ASSERT_EQ(rig.sendTimes(A, StoreRequestCode), (std::vector<Millis>{0, StoreLimit}));
    EXPECT_EQ(rig.sent[0].second.port, 4000);
    EXPECT_EQ(rig.sent[1].second.port, 4001);
}

TEST(FleetWrite, TwoModulesSwappingAddressesEachWaitForTheOthersAddress) {
    // A moves to B and B to A: the first read-back waits until the other store has ended
    // and its address is free, then both are read back where they went.
    Rig rig;
    ModuleModel first{A, recordOf(1)}, second{B, recordOf(2)};
    first.movesTo = B;
    second.movesTo = A;
    // The unequal delays make the first store end at 5 while the second module still sits at B
    // until 50. A read-back sent to B in between would reach the wrong module.
    first.delay = 5;
    second.delay = 50;
    // Each module takes a new address once it has acknowledged its store.
    Millis firstMoves = NoWake, secondMoves = NoWake;
    rig.responder = [&](const Outgoing& o) {
        // The pairs are copies but hold pointers, so a write through movesAt reaches firstMoves or
        // secondMoves.
        for (auto [m, movesAt] :
             {std::pair{&first, &firstMoves}, std::pair{&second, &secondMoves}}) {
            // NoWake has to lie beyond the times the test reaches, so a module stays at its old
            // address until its store sets a real time.
            const Ipv4 at = rig.now >= *movesAt ? m->movesTo : m->at;
            if (o.to != at)
                continue;
            if (o.bytes[0] == StoreRequestCode) {
                std::copy(o.bytes.begin() + 1, o.bytes.end(), m->holds.bytes.begin());
                // The acknowledgement leaves from the address held before the move, since at was
                // worked out before movesAt is set.
                rig.replyLater(m->delay, at, Ack);
                *movesAt = rig.now + m->delay;
            } else {
                rig.replyLater(m->delay, at, bytesOf(m->holds));
            }
            // One datagram reaches one module; without this return the second could answer it too.
            return;
        }
    };
    WriteOptions toB, toA;
    toB.readBackAt = B;
    toA.readBackAt = A;
    // Records 11 and 12 differ from each other, so a read-back answered by the wrong module would
    // not pass.
    const JobId one = rig.engine.write(PeerAddress{A, ModulePort}, recordOf(11), toB);
    const JobId two = rig.engine.write(PeerAddress{B, ModulePort}, recordOf(12), toA);
    rig.runUntilIdle();
    EXPECT_EQ(rig.engine.outcome(one).result, Result::Written);
    EXPECT_EQ(rig.engine.outcome(one).peer.address, B);
    EXPECT_EQ(rig.engine.outcome(two).result, Result::Written);
    EXPECT_EQ(rig.engine.outcome(two).peer.address, A);
    // The first read-back at B only once B's store was acknowledged (at 50).
    EXPECT_EQ(rig.sendTimes(B, FetchRequestCode), (std::vector<Millis>{50}));
    EXPECT_EQ(rig.sendTimes(A, FetchRequestCode), (std::vector<Millis>{50}));
}

TEST(FleetWrite, WithoutAReadBackAddressItAsksWhereItStored) {
    Rig rig;
    ModuleModel m{A, recordOf(1)};
    serve(rig, m);
    // Default options name no read-back address, so the engine must take the one it stored to and
    // not send to the empty address.
    const JobId id = rig.engine.write(PeerAddress{A, ModulePort}, recordOf(2), WriteOptions{});
    rig.runUntilIdle();
    EXPECT_EQ(rig.engine.outcome(id).result, Result::Written);
    EXPECT_EQ(rig.sendTimes(A, FetchRequestCode), (std::vector<Millis>{5}));
    EXPECT_TRUE(rig.sendTimes(Ipv4{}, FetchRequestCode).empty()) << "never to 0.0.0.0";
}

} // namespace
} // namespace e2r::fleet::virtual_time
