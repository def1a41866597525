/*
 * Paces one-byte fetch requests over a sorted key list and files the answers by key. start() lays
 * out the plan and only marks it requested; the next step() sets the clock, and each later one
 * sends what has fallen due. Datagrams enter through take(), which finds the key by binary search
 * and passes them to keep(), where the replies of one key form a chain through first_ and next_.
 * keys_, sent_ and first_ share one index, so the key list must not change while a sweep runs.
 */
#include "fleet/engine/sweep.hpp"

#include "fleet/engine/job_table.hpp"
#include "fleet/values/ipv4.hpp"

#include <algorithm>
#include <utility>

namespace e2r::fleet::exchange {

bool Sweep::start(SweepPlan plan) {
    if (requested_ || active_)
        return false;
    if (plan.rate < 1)
        plan.rate = 1;
    if (plan.rounds < 1)
        plan.rounds = 1;
    keys_.clear();
    keys_.reserve(plan.addresses.size());
    for (const Ipv4& a : plan.addresses)
        keys_.push_back(ipv4Number(a));
    std::sort(keys_.begin(), keys_.end());
    keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
    // Zero asks for a default room: 10 distinct addresses give 2 * 10 + 16 = 36 replies. Computed
    // after the duplicates are gone, which would inflate it.
    if (plan.capacity == 0)
        plan.capacity = 2 * keys_.size() + 16;
    plan_ = std::move(plan);
    status_ = SweepStatus{};
    status_.started = true;
    sent_.assign(keys_.size(), 0);
    first_.assign(keys_.size(), -1);
    replies_.clear();
    replies_.reserve(plan_.capacity);
    next_.clear();
    next_.reserve(plan_.capacity);
    deferred_.clear();
    deferred_.reserve(keys_.size());
    nextIndex_ = 0;
    round_ = 1;
    total_ = keys_.size() * static_cast<std::size_t>(plan_.rounds);
    sends_ = 0;
    requested_ = true;
    return true;
}

void Sweep::stop(Millis now) {
    if (requested_ || active_) {
        requested_ = false;
        active_ = false;
        status_.done = true;
        status_.endedAt = now;
    }
}

// keys_ outlives the sweep, so without the flags a finished sweep would still claim its addresses.
bool Sweep::covers(std::uint32_t key) const {
    return (active_ || requested_) && std::binary_search(keys_.begin(), keys_.end(), key);
}

std::int64_t Sweep::indexOf(std::uint32_t key) const {
    const auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
    if (it == keys_.end() || *it != key)
        return -1;
    return it - keys_.begin();
}

// True means the datagram was a reply, even when keep() then finds it a duplicate or has no room
// for it.
bool Sweep::take(std::uint32_t key, Millis now, const Incoming& in) {
    if (!active_ || isStoreAck(in.datagram.bytes, in.datagram.length))
        return false;
    const std::int64_t index = indexOf(key);
    if (index < 0 || sent_[static_cast<std::size_t>(index)] == 0)
        return false;
    keep(static_cast<std::size_t>(index), now, in);
    return true;
}

void Sweep::keep(std::size_t index, Millis now, const Incoming& in) {
    const Datagram& d = in.datagram;
    SweepReply reply;
    reply.address = d.senderAddress;
    reply.port = d.senderPort;
    reply.interfaceIndex = in.interfaceIndex;
    reply.at = now;
    reply.length = d.length;
    if (d.length == ConfigSize)
        std::copy(d.bytes, d.bytes + ConfigSize, reply.record.bytes.begin());
    // Several copies of one answer (rounds, retransmissions) are kept once.
    std::int32_t last = -1;
    for (std::int32_t r = first_[index]; r >= 0; r = next_[static_cast<std::size_t>(r)]) {
        const SweepReply& kept = replies_[static_cast<std::size_t>(r)];
        if (kept.length == reply.length && kept.record.bytes == reply.record.bytes &&
            kept.interfaceIndex == reply.interfaceIndex)
            return;
        last = r;
    }
    // Checked after the duplicate search, so `dropped` counts only replies that would have been
    // new.
    if (replies_.size() >= plan_.capacity) {
        ++status_.dropped;
        return;
    }
    const auto at = static_cast<std::int32_t>(replies_.size());
    replies_.push_back(reply);
    next_.push_back(-1);
    if (last < 0)
        first_[index] = at;
    else
        next_[static_cast<std::size_t>(last)] = at;
}

void Sweep::send(std::size_t index, Millis now, std::vector<Outgoing>& out) {
    Outgoing o;
    o.to = ipv4FromNumber(keys_[index]);
    o.bytes[0] = FetchRequestCode;
    o.length = 1;
    out.push_back(o);
    ++traffic_.sent;
    sent_[index] = 1;
    ++sends_;
    ++status_.requestsSent;
    status_.lastRequestAt = now;
}

// Counted from the start, not from the previous send, so a late step does not slow the sweep: at
// rate 50, slot 3 is due after 60 ms and slot 50 after 1000 ms.
Millis Sweep::dueOf(std::size_t slot) const {
    return start_ + static_cast<Millis>(slot) * 1000 / plan_.rate;
}

// The next key index to send to, or -1 when none may go now.
std::int64_t Sweep::nextIndex() {
    for (;;) {
        while (nextIndex_ < keys_.size()) {
            const std::size_t index = nextIndex_++;
            if (!jobs_.holds(keys_[index]))
                return static_cast<std::int64_t>(index);
            deferred_.push_back(index);
        }
        // Deferred keys are retried oldest first. A new round waits until none is left, so no key
        // gets its second request before another has had its first.
        for (std::size_t i = 0; i < deferred_.size(); ++i) {
            const std::size_t index = deferred_[i];
            if (!jobs_.holds(keys_[index])) {
                deferred_.erase(deferred_.begin() + static_cast<std::ptrdiff_t>(i));
                return static_cast<std::int64_t>(index);
            }
        }
        if (!deferred_.empty() || round_ >= plan_.rounds)
            return -1;
        ++round_;
        nextIndex_ = 0;
    }
}

Millis Sweep::step(Millis now, std::vector<Outgoing>& out, std::size_t& budget) {
    if (requested_) {
        requested_ = false;
        active_ = true;
        start_ = now;
    }
    if (!active_)
        return NoWake;
    while (sends_ < total_ && dueOf(sends_) <= now) {
        // Asked before nextIndex(), which removes the index it hands out: one taken without budget
        // would be lost.
        if (budget == 0)
            return now;
        const std::int64_t index = nextIndex();
        if (index < 0)
            return now + limits_.fetch; // behind a job: its end wakes the engine sooner
        send(static_cast<std::size_t>(index), now, out);
        --budget;
    }
    if (sends_ < total_)
        return dueOf(sends_);
    const Millis end = status_.lastRequestAt + limits_.fetch;
    // An empty list ends on its first step. Otherwise the last answers get the full limit: a last
    // request at 5000 with a fetch limit of 300 ends at 5300.
    if (total_ == 0 || now >= end) {
        active_ = false;
        status_.done = true;
        status_.endedAt = now;
        // Told last, when covers() already answers false for every address.
        jobs_.sweepEnded();
        return NoWake;
    }
    return end;
}

} // namespace e2r::fleet::exchange
