#include "fleet/engine/search.hpp"

#include "fleet/values/ipv4.hpp"

#include <algorithm>
#include <utility>

namespace e2r::fleet::exchange {

namespace {

std::uint64_t macKey(const ModuleSummary& s) {
    std::uint64_t k = 0;
    for (std::size_t i = 0; i < 6; ++i)
        k = k << 8 | s.bytes[sum::macAddress + i];
    return k;
}

} // namespace

bool Search::start(SearchPlan plan) {
    if (requested_ || active_)
        return false;
    if (plan.rounds < 1)
        plan.rounds = 1;
    if (plan.tries < 1)
        plan.tries = 1;
    if (plan.extraTries < 0)
        plan.extraTries = 0;
    if (plan.tryGap < 1)
        plan.tryGap = 1;
    if (plan.capacity == 0)
        plan.capacity = 1;
    plan_ = std::move(plan);
    status_ = SearchStatus{};
    status_.started = true;
    replies_.clear();
    replies_.reserve(plan_.capacity);
    slots_.assign(flat::tableSizeFor(plan_.capacity), -1);
    macs_.reset(plan_.capacity);
    requested_ = true;
    return true;
}

void Search::end(Millis now) {
    active_ = false;
    status_.done = true;
    status_.endedAt = now;
}

// A search asked for but not yet begun is dropped without being marked done.
void Search::stop(Millis now) {
    requested_ = false;
    if (active_)
        end(now);
}

// The caller has checked the length, so SummarySize bytes can be copied.
void Search::take(Millis now, const Incoming& in) {
    const Datagram& d = in.datagram;
    ModuleSummary summary;
    std::copy(d.bytes, d.bytes + SummarySize, summary.bytes.begin());
    status_.lastReplyAt = now;
    // Duplicates restart the quiet time too.
    quietFrom_ = now;
    std::uint64_t h = ipv4Number(d.senderAddress);
    h = flat::mix(h ^ (static_cast<std::uint64_t>(in.interfaceIndex) << 32));
    for (std::uint8_t b : summary.bytes)
        h = flat::mix(h ^ b);
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = h & mask;
    for (;; at = (at + 1) & mask) {
        const std::int32_t slot = slots_[at];
        if (slot < 0)
            break;
        const SearchReply& r = replies_[static_cast<std::size_t>(slot)];
        if (r.summary.bytes == summary.bytes && r.sender.address == d.senderAddress &&
            r.interfaceIndex == in.interfaceIndex) {
            ++status_.duplicateCopies;
            return;
        }
    }
    // Tested after the duplicates, so a full room still recognises copies. A dropped reply's MAC
    // is not counted towards `expect`.
    if (replies_.size() >= plan_.capacity) {
        ++status_.dropped;
        return;
    }
    slots_[at] = static_cast<std::int32_t>(replies_.size());
    replies_.push_back(SearchReply{summary, PeerAddress{d.senderAddress, d.senderPort},
                                   in.interfaceIndex, now, status_.roundsRun});
    macs_.insert(macKey(summary));
    status_.distinctMacs = macs_.size();
    // One module heard on two interfaces gives two replies but one MAC, so it counts once here.
    if (plan_.expect > 0 && status_.distinctMacs >= plan_.expect) {
        status_.expectMet = true;
        end(now);
    }
}

void Search::beginRound(Millis now) {
    ++status_.roundsRun;
    triesInRound_ = 0;
    triesOver_ = false;
    quietFrom_ = now;
    beginTry(now);
}

void Search::beginTry(Millis now) {
    ++triesInRound_;
    ++status_.triesSent;
    targetsSent_ = 0;
    lastTryAt_ = now;
    macsBeforeTry_ = status_.distinctMacs;
}

Millis Search::nextTryAt() const {
    return triesOver_ ? NoWake : lastTryAt_ + plan_.tryGap;
}

// Once a try's gap has passed: the planned tries go on, and a repeat that still brought a
// new MAC says the network loses datagrams, so one more goes (a first try always brings the
// plant: it says nothing of loss). A MAC heard later, in the quiet time, is a slow module.
void Search::judgeLastTry(Millis now) {
    if (triesOver_ || now < lastTryAt_ + plan_.tryGap)
        return;
    if (triesInRound_ < plan_.tries)
        return;
    const bool repeatFound = triesInRound_ >= 2 && status_.distinctMacs > macsBeforeTry_;
    if (!repeatFound || triesInRound_ >= plan_.tries + plan_.extraTries)
        triesOver_ = true;
}

Millis Search::step(Millis now, std::vector<Outgoing>& out, std::size_t& budget) {
    if (requested_) {
        requested_ = false;
        active_ = true;
        start_ = now;
        beginRound(now);
    }
    if (!active_)
        return NoWake;
    const Millis hardEnd = start_ + plan_.maxWait;
    if (now >= hardEnd) {
        status_.maxWaitReached = true;
        end(now);
        return NoWake;
    }
    for (;;) {
        for (; targetsSent_ < plan_.targets.size(); ++targetsSent_) {
            if (budget == 0)
                return now;
            --budget;
            Outgoing o;
            o.to = plan_.targets[targetsSent_].address;
            o.port = plan_.targets[targetsSent_].port;
            o.bytes[0] = SearchRequestCode;
            o.length = 1;
            out.push_back(o);
            ++traffic_.sent;
        }
        const Millis quietEnd = quietFrom_ + plan_.quiet;
        judgeLastTry(now);
        const Millis tryAt = nextTryAt();
        if (tryAt <= now && tryAt < quietEnd) {
            beginTry(now);
            continue;
        }
        if (now >= quietEnd) {
            if (status_.roundsRun >= plan_.rounds) {
                end(now);
                return NoWake;
            }
            beginRound(now);
            continue;
        }
        return std::min({tryAt, quietEnd, hardEnd});
    }
}

} // namespace e2r::fleet::exchange
