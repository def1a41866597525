// The engine's sweep: a fetch request to each address of a list, paced at a rate, rounds of
// the whole list, each address after the job that holds it, and the replies matched by their
// source and kept once each in a room fixed when the sweep starts.
#pragma once

#include "fleet/engine/engine.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace e2r::fleet::exchange {

class JobTable;

class Sweep {
  public:
    Sweep(const Limits& limits, TrafficCounts& traffic, JobTable& jobs)
        : limits_(limits), traffic_(traffic), jobs_(jobs) {}

    // False while one is asked for or runs. It begins at the next step.
    bool start(SweepPlan plan);
    // Sends the requests due by the pacing (at most `budget`, which it lowers), skipping an
    // address a job holds until it is free, and ends a fetch limit after the last request,
    // when the jobs that waited for its addresses may start. Returns when to call again.
    Millis step(Millis now, std::vector<Outgoing>& out, std::size_t& budget);
    // A datagram from `key`: false when it is not a reply to a request of the sweep.
    bool take(std::uint32_t key, Millis now, const Incoming& in);
    void stop(Millis now); // ends now
    // It runs, or is about to, over this address.
    bool covers(std::uint32_t key) const;
    bool idle() const { return !requested_ && !active_; }

    const std::vector<SweepReply>& replies() const { return replies_; }
    const SweepStatus& status() const { return status_; }

  private:
    std::int64_t indexOf(std::uint32_t key) const;
    void keep(std::size_t index, Millis now, const Incoming& in);
    void send(std::size_t index, Millis now, std::vector<Outgoing>& out);
    Millis dueOf(std::size_t slot) const;
    std::int64_t nextIndex();

    const Limits& limits_;
    TrafficCounts& traffic_;
    JobTable& jobs_;
    bool requested_ = false;
    bool active_ = false;
    SweepPlan plan_;
    SweepStatus status_;
    std::vector<std::uint32_t> keys_; // sorted, distinct
    std::vector<std::uint8_t> sent_;  // per key: a request has gone there
    std::vector<std::int32_t> first_; // per key: its first kept reply, -1 none
    std::vector<std::int32_t> next_;  // per kept reply: the next one of the same key
    std::vector<SweepReply> replies_;
    std::vector<std::size_t> deferred_; // key indices held by a job when their turn came
    std::size_t nextIndex_ = 0;
    int round_ = 1;
    std::size_t total_ = 0;
    std::size_t sends_ = 0; // pacing slots used
    Millis start_ = 0;
};

} // namespace e2r::fleet::exchange
