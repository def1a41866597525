// The engine's front: it routes each datagram by its sender to the one exchange that may
// take it (the search, the job holding that address, or the sweep) and steps the three in
// the order that frees addresses soonest.
#include "fleet/engine/engine.hpp"

#include "fleet/engine/job_table.hpp"
#include "fleet/engine/search.hpp"
#include "fleet/engine/sweep.hpp"
#include "fleet/values/ipv4.hpp"

#include <algorithm>
#include <utility>

namespace e2r::fleet {

struct Engine::State final : exchange::JobNeighbours {
    explicit State(const Limits& l) : limits(l) {}

    Limits limits;
    TrafficCounts traffic;
    // The order of members matters: limits and traffic come first because the exchanges keep
    // references to them. The table receives *this before search and sweep are built, which works
    // because its constructor only stores the reference.
    exchange::JobTable jobs{limits, traffic, *this};
    exchange::Search search{traffic};
    exchange::Sweep sweep{limits, traffic, jobs};
    // Stopping takes no time of its own, so the search and the sweep are ended at this one.
    Millis lastNow = 0; // of the last step

    bool sweepCovers(std::uint32_t key) const override { return sweep.covers(key); }
    // Arrives from inside the table's finish(), so the table is entered again while it is still
    // ending a job.
    void failureLimitReached() override { stopStarting(); }

    void stopStarting() {
        // False means an earlier call has done all this, so search and sweep are stopped once
        // only.
        if (!jobs.stopStarting())
            return;
        search.stop(lastNow);
        sweep.stop(lastNow);
    }

    void receive(Millis now, const Incoming& in) {
        const Datagram& d = in.datagram;
        ++traffic.received;
        // Counted as received, but dropped before anything reads the bytes.
        if (d.bytes == nullptr && d.length > 0)
            return;
        // Length alone decides, before the sender is looked up: a datagram of this size does not
        // reach a job, even from an address that a job holds.
        if (isSearchReply(d.length)) {
            if (search.listening())
                search.take(now, in);
            else
                ++traffic.strays;
            return;
        }
        const std::uint32_t key = ipv4Number(d.senderAddress);
        // The sweep is asked only when no job holds the address.
        if (jobs.take(key, now, in) || sweep.take(key, now, in))
            return;
        ++traffic.strays;
    }

    Millis step(Millis now, std::vector<Outgoing>& out, std::size_t budget) {
        // Set before the exchanges run, because a write failing inside jobs.step() may stop the
        // search and the sweep with this time.
        lastNow = now;
        Millis wake = NoWake;
        // The sweep first: its end frees the addresses that jobs there wait for.
        wake = std::min(wake, sweep.step(now, out, budget));
        // Jobs send from what the search leaves of the budget: if 10 remain and the search sends
        // 3, they have 7.
        wake = std::min(wake, search.step(now, out, budget));
        return std::min(wake, jobs.step(now, out, budget));
    }
};

namespace {

// With parallel at 0 no queued job would ever start, and idle() would stay false.
Limits sane(Limits limits) {
    if (limits.parallel < 1)
        limits.parallel = 1;
    if (limits.retries < 0)
        limits.retries = 0;
    return limits;
}

} // namespace

Engine::Engine(Limits limits) : s_(std::make_unique<State>(sane(limits))) {}

// Defined here, where State is complete, as deleting it requires.
Engine::~Engine() = default;

JobId Engine::fetch(PeerAddress module) {
    return s_->jobs.fetch(module);
}

JobId Engine::write(PeerAddress module, const ModuleConfig& record, WriteOptions options) {
    return s_->jobs.write(module, record, std::move(options));
}

bool Engine::startSearch(SearchPlan plan) {
    return s_->search.start(std::move(plan));
}

bool Engine::startSweep(SweepPlan plan) {
    return s_->sweep.start(std::move(plan));
}

void Engine::receive(Millis now, const Incoming& in) {
    s_->receive(now, in);
}

void Engine::sendFailed(const Outgoing& sent, Refusal refusal, const std::string& systemText) {
    s_->jobs.sendFailed(sent, refusal, systemText);
}

void Engine::stopStarting() {
    s_->stopStarting();
}

Millis Engine::step(Millis now, std::vector<Outgoing>& out, std::size_t sendBudget) {
    return s_->step(now, out, sendBudget);
}

// Can be true while ended jobs still wait to be collected by takeCompletions().
bool Engine::idle() const {
    return s_->jobs.idle() && s_->search.idle() && s_->sweep.idle();
}

void Engine::takeCompletions(std::vector<JobId>& out) {
    s_->jobs.takeCompletions(out);
}

// An id that was not handed out throws std::out_of_range, here and in outcome().
JobState Engine::state(JobId id) const {
    return s_->jobs.at(id).state;
}
// The reference lasts only until the next fetch() or write(), which may move the stored jobs.
const JobOutcome& Engine::outcome(JobId id) const {
    return s_->jobs.at(id).outcome;
}
std::size_t Engine::jobCount() const {
    return s_->jobs.count();
}
const std::vector<SearchReply>& Engine::searchReplies() const {
    return s_->search.replies();
}
const SearchStatus& Engine::searchStatus() const {
    return s_->search.status();
}
const std::vector<SweepReply>& Engine::sweepReplies() const {
    return s_->sweep.replies();
}
const SweepStatus& Engine::sweepStatus() const {
    return s_->sweep.status();
}
const TrafficCounts& Engine::traffic() const {
    return s_->traffic;
}
const Limits& Engine::limits() const {
    return s_->limits;
}

} // namespace e2r::fleet
