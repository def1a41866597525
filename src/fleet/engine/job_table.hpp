// The engine's jobs: fetches and stores with their read-backs, queued in submission order,
// at most one exchange in flight per module address (its holder), each request re-sent
// after its limit as the retries last, and a read-back at a new address asked for the settle
// time.
#pragma once

#include "fleet/engine/engine.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

namespace e2r::fleet::exchange {

enum class Kind : std::uint8_t { Fetch, Write };
enum class Phase : std::uint8_t { Fetch, Store, ReadBack };

struct Job {
    Kind kind = Kind::Fetch;
    Phase phase = Phase::Fetch;
    JobState state = JobState::Queued;
    PeerAddress target; // as submitted
    PeerAddress peer;   // the current exchange's module; its address is held while in flight
    bool holding = false;
    bool moved = false;  // the read-back goes to another address than the store
    ModuleConfig record; // write: what is stored
    WriteOptions options;
    JobOutcome outcome;
    int sendsInPhase = 0;
    Millis deadline = 0;
    Millis acknowledgedAt = 0;
    bool sendDue = false; // the phase's next request goes out at the next step
    bool sawDiffering = false;
    int differingReplies = 0; // read-back replies that were not the record stored
};

// What the job table asks of the rest of the engine.
class JobNeighbours {
  public:
    // A sweep runs, or is about to, over this address: no job may start there yet.
    virtual bool sweepCovers(std::uint32_t key) const = 0;
    // Limits::maxFailures writes failed: nothing new may start, anywhere in the engine.
    virtual void failureLimitReached() = 0;

  protected:
    ~JobNeighbours() = default;
};

class JobTable {
  public:
    JobTable(const Limits& limits, TrafficCounts& traffic, JobNeighbours& neighbours);

    JobId fetch(PeerAddress module);
    JobId write(PeerAddress module, const ModuleConfig& record, WriteOptions options);

    // Starts what may start, ends or re-sends what has timed out, and appends the requests
    // due (at most `budget`, which it lowers). Returns when to call again at the latest.
    Millis step(Millis now, std::vector<Outgoing>& out, std::size_t& budget);

    // A datagram from `key`: false when no job holds that address. A job there takes it
    // or counts it as late or foreign.
    bool take(std::uint32_t key, Millis now, const Incoming& in);

    void sendFailed(const Outgoing& sent, Engine::Refusal refusal, const std::string& systemText);

    // Queued jobs end NotAttempted, and so do those started but not sent to yet. False when
    // the table had stopped before.
    bool stopStarting();

    // The sweep has ended: the jobs that waited for its addresses may start.
    void sweepEnded();

    bool holds(std::uint32_t key) const { return holders_.count(key) != 0; }
    bool idle() const { return queued_ == 0 && active_.empty(); }
    void takeCompletions(std::vector<JobId>& out);
    const Job& at(JobId id) const { return jobs_.at(id); }
    std::size_t count() const { return jobs_.size(); }

  private:
    // Job ids in ascending order (submission order) first.
    using IdHeap = std::priority_queue<JobId, std::vector<JobId>, std::greater<>>;

    JobId submit(const Job& job);
    bool tryHold(JobId id, const Ipv4& address);
    void release(Job& job);
    void notAttempted(JobId id);
    void endReadBack(JobId id, Reason reason);
    void finish(JobId id, Result result, Reason reason);
    void request(Job& job, Millis now, std::vector<Outgoing>& out);
    void beginPhase(Job& job, Phase phase, PeerAddress peer);
    bool nextQueued(JobId& id);
    void startJobs();
    void expire(JobId id, Millis now);
    void readBack(JobId id, Millis now, bool acknowledgementLost);
    void acknowledged(JobId id, Millis now);
    void takeForJob(JobId id, Millis now, const Incoming& in);

    const Limits& limits_;
    TrafficCounts& traffic_;
    JobNeighbours& neighbours_;
    std::vector<Job> jobs_;
    // Queued jobs: never tried ones from queueHead_ of `queue_` (submission order), and those
    // tried once that may start now in `retry_`. A job whose address was held waits in
    // `waiting_` under that address until it is released; one behind the sweep waits in
    // `sweepWaiting_`. Each completion then looks at a few jobs, never the whole queue.
    std::vector<JobId> queue_;
    std::size_t queueHead_ = 0;
    IdHeap retry_;
    std::unordered_map<std::uint32_t, IdHeap> waiting_;
    std::vector<JobId> sweepWaiting_;
    std::size_t queued_ = 0;
    std::vector<JobId> active_; // in flight
    std::vector<JobId> finished_;
    bool queueChanged_ = false;
    bool stopping_ = false; // no new exchange starts
    int writeFailures_ = 0;
    std::unordered_map<std::uint32_t, JobId> holders_; // module address -> job in flight there
};

} // namespace e2r::fleet::exchange
