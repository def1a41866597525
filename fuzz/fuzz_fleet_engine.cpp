// The fleet's exchange engine under arbitrary traffic and time: jobs, a search and a sweep
// over a few module addresses, with datagrams of every length 0..64 from those addresses and
// others, in any order, at any time.
// Input: byte 0 the retries (0..3), byte 1 the parallel limit (1..4); then operations, one
// byte each with its arguments: submit a fetch or a write (with a record, a read-back address
// and whether to verify), start a search or a sweep, let time pass, deliver a datagram (as
// datagram_stream.hpp lays it out, around one of the module addresses), or step.
// Holds throughout: no more jobs in flight than the limit; a busy engine names a wake time
// not before now, and an idle one none; every datagram sent is a request of the protocol;
// a fetched record is a 48-byte datagram its module sent, a write succeeds only after its
// module's acknowledgement (and, verified, the stored record read back from the read-back
// address); a short or long reply was received from the module; search replies are 26-byte
// datagrams and sweep replies come from swept addresses; every job is reported done once;
// and once the input ends the engine comes to rest within bounded time.
#include "datagram_stream.hpp"
#include "fleet/engine/engine.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

namespace {

using namespace e2r;
using namespace e2r::fleet;

constexpr std::size_t Modules = 6;

Ipv4 moduleAddress(std::size_t i) {
    return Ipv4{10, 9, 0, static_cast<std::uint8_t>(1 + i % Modules)};
}

struct Model {
    Model(Engine& e, Limits l) : engine(e), limits(l) {}
    Engine& engine;
    Limits limits;
    Millis now = 0;
    std::vector<Outgoing> out;
    // What came in, to judge what the engine concluded.
    std::set<std::pair<std::uint32_t, std::vector<std::uint8_t>>> received; // (address, bytes)
    std::set<std::uint32_t> ackedBy;
    std::set<std::pair<std::uint32_t, std::size_t>> lengthsFrom;
    struct Submitted {
        Ipv4 at;
        bool write;
        ModuleConfig record;
        WriteOptions options;
    };
    std::vector<Submitted> jobs;
    std::vector<int> reported;
    std::set<std::uint32_t> swept;
    std::set<std::vector<std::uint8_t>> storeRequests;

    static std::uint32_t key(const Ipv4& a) {
        return static_cast<std::uint32_t>(a[0]) << 24 | static_cast<std::uint32_t>(a[1]) << 16 |
               static_cast<std::uint32_t>(a[2]) << 8 | a[3];
    }

    Millis step() {
        out.clear();
        const Millis wake = engine.step(now, out);
        if (engine.idle())
            FUZZ_CHECK(wake == NoWake, "an idle engine asks to be woken");
        else
            FUZZ_CHECK(wake != NoWake && wake >= now, "a busy engine names no wake time ahead");
        for (const Outgoing& o : out) {
            const std::uint8_t code = o.bytes[0];
            FUZZ_CHECK((o.length == 1 && (code == FetchRequestCode || code == SearchRequestCode)) ||
                           (o.length == StoreRequestSize && code == StoreRequestCode),
                       "a datagram that is no request of the protocol");
            if (code == StoreRequestCode)
                FUZZ_CHECK(storeRequests.count(std::vector<std::uint8_t>(
                               o.bytes.begin(), o.bytes.begin() + StoreRequestSize)) != 0,
                           "a store of a record nobody submitted");
        }
        std::size_t inFlight = 0;
        for (JobId id = 0; id < engine.jobCount(); ++id)
            inFlight += engine.state(id) == JobState::InFlight ? 1U : 0U;
        FUZZ_CHECK(inFlight <= static_cast<std::size_t>(limits.parallel),
                   "more jobs in flight than the parallel limit");
        checkCompletions();
        return wake;
    }

    void checkCompletions() {
        std::vector<JobId> done;
        engine.takeCompletions(done);
        for (JobId id : done) {
            FUZZ_CHECK(id < jobs.size(), "a completion of an unknown job");
            FUZZ_CHECK(reported[id] == 0, "a job reported done twice");
            reported[id] = 1;
            FUZZ_CHECK(engine.state(id) == JobState::Done, "reported done but not done");
            checkOutcome(id);
        }
    }

    void checkOutcome(JobId id) {
        const Submitted& j = jobs[id];
        const JobOutcome& o = engine.outcome(id);
        const std::uint32_t at = key(j.at);
        const std::vector<std::uint8_t> record(o.record.bytes.begin(), o.record.bytes.end());
        switch (o.result) {
        case Result::Pending:
            FUZZ_CHECK(false, "a finished job without a result");
            break;
        case Result::Fetched:
            FUZZ_CHECK(!j.write, "a write that ended as a fetch");
            FUZZ_CHECK(received.count({at, record}) != 0, "a fetched record its module never sent");
            break;
        case Result::Written:
            FUZZ_CHECK(j.write, "a fetch that ended as a write");
            // Without an acknowledgement only a read-back of the record stored may say so.
            FUZZ_CHECK(ackedBy.count(at) != 0 || (o.acknowledgementLost && j.options.verify),
                       "written without its module's acknowledgement or a read-back");
            if (j.options.verify) {
                FUZZ_CHECK(o.record.bytes == j.record.bytes, "verified but not the record stored");
                FUZZ_CHECK(received.count({key(j.options.readBackAt.value_or(j.at)), record}) != 0,
                           "verified by a record the read-back address never sent");
            }
            break;
        case Result::NotYetSeen:
            FUZZ_CHECK(j.write, "a fetch that ended as a write");
            FUZZ_CHECK(ackedBy.count(at) != 0, "stored without its module's acknowledgement");
            FUZZ_CHECK(j.options.readBackAt.value_or(j.at) != j.at,
                       "not yet seen at a new address it was not moved to");
            break;
        case Result::NotAttempted:
            FUZZ_CHECK(false, "not attempted, though no stop was asked");
            break;
        case Result::Failed:
            if (o.reason == Reason::ShortReply || o.reason == Reason::LongReply) {
                FUZZ_CHECK(lengthsFrom.count({at, o.replyLength}) != 0,
                           "a short or long reply that never came");
                FUZZ_CHECK(o.reason == Reason::ShortReply ? o.replyLength < ConfigSize
                                                          : o.replyLength > ConfigSize,
                           "a reply length that does not fit its reason");
            }
            FUZZ_CHECK(!describe(o).empty(), "a failure without words");
            break;
        }
    }

    void deliver(const fuzz::ReceivedDatagram& r) {
        const Datagram& d = r.datagram;
        const std::uint32_t from = key(d.senderAddress);
        received.insert({from, std::vector<std::uint8_t>(d.bytes, d.bytes + d.length)});
        lengthsFrom.insert({from, d.length});
        if (isStoreAck(d.bytes, d.length))
            ackedBy.insert(from);
        const std::size_t searchBefore = engine.searchReplies().size();
        const std::size_t sweepBefore = engine.sweepReplies().size();
        engine.receive(now, Incoming{d, 1});
        if (engine.searchReplies().size() != searchBefore)
            FUZZ_CHECK(d.length == SummarySize, "a search reply that is not 26 bytes");
        if (engine.sweepReplies().size() != sweepBefore) {
            FUZZ_CHECK(swept.count(from) != 0, "a sweep reply from an address not swept");
            FUZZ_CHECK(d.length != SummarySize && !isStoreAck(d.bytes, d.length),
                       "a search reply or an acknowledgement taken as a sweep reply");
        }
        checkCompletions();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::InputCursor in{data, size};
    Limits limits;
    limits.retries = in.byte() % 4;
    limits.parallel = 1 + in.byte() % 4;
    limits.settle = 2500;
    Engine engine(limits);
    Model m(engine, engine.limits());

    for (int op = 0; op < 400 && !in.atEnd(); ++op) {
        const std::uint8_t code = in.byte();
        switch (code % 8) {
        case 0: {
            const Ipv4 at = moduleAddress(in.byte());
            engine.fetch(PeerAddress{at, ModulePort});
            m.jobs.push_back({at, false, {}, {}});
            m.reported.push_back(0);
            break;
        }
        case 1: {
            const std::uint8_t how = in.byte();
            const Ipv4 at = moduleAddress(how);
            ModuleConfig record;
            const std::uint8_t seed = in.byte();
            for (std::size_t i = 0; i < ConfigSize; ++i)
                record.bytes[i] = static_cast<std::uint8_t>(seed + i);
            WriteOptions options;
            options.verify = (how & 0x80) == 0;
            options.readBackAt = (how & 0x40) != 0 ? moduleAddress(how >> 3) : at;
            engine.write(PeerAddress{at, ModulePort}, record, options);
            const auto request = makeStoreRequest(record);
            m.storeRequests.insert(std::vector<std::uint8_t>(request.begin(), request.end()));
            m.jobs.push_back({at, true, record, options});
            m.reported.push_back(0);
            break;
        }
        case 2: {
            const std::uint8_t how = in.byte();
            SearchPlan plan;
            plan.targets.push_back(PeerAddress{{10, 9, 0, 255}, ModulePort});
            if ((how & 1) != 0)
                plan.targets.push_back(PeerAddress{{10, 9, 3, 255}, ModulePort});
            plan.rounds = 1 + (how >> 1) % 3;
            plan.expect = (how >> 3) % 4;
            plan.maxWait = 1000 + 1000 * ((how >> 5) % 8);
            plan.capacity = 1 + in.byte() % 8;
            engine.startSearch(plan);
            break;
        }
        case 3: {
            const std::uint8_t which = in.byte();
            SweepPlan plan;
            for (std::size_t i = 0; i < Modules; ++i)
                if ((which >> i) & 1U)
                    plan.addresses.push_back(moduleAddress(i));
            plan.rate = 1 + in.byte() * 20;
            plan.rounds = 1 + (which >> 6) % 2;
            plan.capacity = in.byte() % 6;
            if (engine.startSweep(plan))
                for (const Ipv4& a : plan.addresses)
                    m.swept.insert(Model::key(a));
            break;
        }
        case 4:
            m.now += static_cast<Millis>(in.byte()) * 25;
            m.step();
            break;
        case 5:
        case 6: {
            const Ipv4 around = moduleAddress(in.byte());
            const fuzz::ReceivedDatagram r = fuzz::nextDatagram(in, around);
            m.deliver(r);
            break;
        }
        default:
            m.step();
            break;
        }
    }

    // No more traffic: the engine comes to rest by its own timers.
    for (int i = 0; i < 100000 && !engine.idle(); ++i) {
        const Millis wake = m.step();
        if (!engine.idle())
            m.now = wake;
    }
    FUZZ_CHECK(engine.idle(), "the engine never came to rest without traffic");
    for (JobId id = 0; id < engine.jobCount(); ++id)
        FUZZ_CHECK(m.reported[id] == 1, "a job never reported done");
    const SearchStatus& s = engine.searchStatus();
    FUZZ_CHECK(s.distinctMacs <= engine.searchReplies().size(),
               "more distinct MACs than replies kept");
    return 0;
}
