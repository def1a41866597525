/*
 * Runs record fetches, writes with read-back, a search and a paced address sweep as one state
 * machine that reads no clock and opens no socket. The caller passes in the time and the datagrams
 * received; step appends the requests to send and returns the time at which it wants to run again.
 * Jobs, search and sweep draw on one send budget per step. Jobs and sweep also share the map of
 * held addresses, so that a reply can be matched to its asker by the sender's address. Ended jobs
 * gather in a list until takeCompletions empties it.
 */
#include "fleet/engine.hpp"

#include "fleet/engine/flat_key_set.hpp"

#include <algorithm>
#include <functional>
#include <queue>
#include <unordered_map>
#include <utility>

namespace e2r::fleet {

namespace {

using flat::FlatKeySet;
using flat::mix;
using flat::tableSizeFor;

std::uint32_t keyOf(const Ipv4& a) {
    return static_cast<std::uint32_t>(a[0]) << 24 | static_cast<std::uint32_t>(a[1]) << 16 |
           static_cast<std::uint32_t>(a[2]) << 8 | static_cast<std::uint32_t>(a[3]);
}

// Packs the six address bytes into the low 48 bits, the first one highest, so that distinct
// addresses give distinct keys.
std::uint64_t macKey(const ModuleSummary& s) {
    std::uint64_t k = 0;
    for (std::size_t i = 0; i < 6; ++i)
        k = k << 8 | s.bytes[sum::macAddress + i];
    return k;
}

enum class Kind : std::uint8_t { Fetch, Write };
// A fetch job stays in Fetch. A write starts in Store and moves on to ReadBack if it is to be
// verified.
enum class Phase : std::uint8_t { Fetch, Store, ReadBack };

struct Job {
    Kind kind = Kind::Fetch;
    Phase phase = Phase::Fetch;
    JobState state = JobState::Queued;
    PeerAddress target; // as submitted
    PeerAddress peer;   // the current exchange's module; its address is held while in flight
    // True exactly while `holders` maps peer.address to this job. The peer's address must
    // therefore not change before release has run, or the wrong entry would be erased.
    bool holding = false;
    bool moved = false;  // the read-back goes to another address than the store
    ModuleConfig record; // write: what is stored
    WriteOptions options;
    JobOutcome outcome;
    // Counts the first request too. Zero means that nothing has been asked in this phase, so a
    // datagram arriving now cannot be its answer.
    int sendsInPhase = 0;
    Millis deadline = 0;
    // When the read-back phase began: at the acknowledgement, or when waiting for one was given
    // up. The settle time of a moved module runs from here.
    Millis acknowledgedAt = 0;
    bool sendDue = false; // the phase's next request goes out at the next step
    bool sawDiffering = false;
    int differingReplies = 0; // read-back replies that were not the record stored
};

// Job ids in ascending order (submission order) first.
using IdHeap = std::priority_queue<JobId, std::vector<JobId>, std::greater<>>;

} // namespace

struct Engine::State {
    Limits limits;
    // A JobId is an index into this vector, which never shrinks, so ids stay valid. References to
    // a Job last only until the next submit, which may reallocate.
    std::vector<Job> jobs;
    // Queued jobs: never tried ones from queueHead of `queue` (submission order), and those
    // tried once that may start now in `retry`. A job whose address was held waits in
    // `waiting` under that address until it is released; one behind the sweep waits in
    // `sweepWaiting`. Each completion then looks at a few jobs, never the whole queue.
    std::vector<JobId> queue;
    // Entries before this index have been taken; they stay in the vector so that taking one costs
    // no shifting.
    std::size_t queueHead = 0;
    IdHeap retry;
    std::unordered_map<std::uint32_t, IdHeap> waiting;
    std::vector<JobId> sweepWaiting;
    // Jobs in state Queued, wherever they wait: `queue`, `retry`, `waiting` or `sweepWaiting`. The
    // engine is not idle before this reaches zero.
    std::size_t queued = 0;
    std::vector<JobId> active; // in flight
    std::vector<JobId> finished;
    // Set by events that may let a job start, such as a submit, a released address or the sweep's
    // end. Without it startJobs returns at once.
    bool queueChanged = false;
    bool stopping = false; // no new exchange starts
    int writeFailures = 0;
    std::unordered_map<std::uint32_t, JobId> holders; // module address -> job in flight there
    TrafficCounts traffic;

    // The search.
    bool searchRequested = false;
    bool searchActive = false;
    SearchPlan search;
    SearchStatus searchStatus;
    std::vector<SearchReply> searchReplies;
    std::vector<std::int32_t> searchSlots; // open addressing over searchReplies, -1 empty
    FlatKeySet searchMacs;
    std::size_t targetsSent = 0; // of the current round
    Millis searchStart = 0;
    // The later of the round's start and the last search reply; the quiet time is measured from
    // here.
    Millis quietFrom = 0;

    // The sweep.
    bool sweepRequested = false;
    bool sweepActive = false;
    SweepPlan sweep;
    SweepStatus sweepStatus;
    std::vector<std::uint32_t> sweepKeys; // sorted, distinct
    std::vector<std::uint8_t> sweepSent;  // per key: a request has gone there
    std::vector<std::int32_t> sweepFirst; // per key: its first kept reply, -1 none
    std::vector<std::int32_t> sweepNext;  // per kept reply: the next one of the same key
    std::vector<SweepReply> sweepReplies;
    std::vector<std::size_t> sweepDeferred; // key indices held by a job when their turn came
    std::size_t sweepNextIndex = 0;
    int sweepRound = 1;
    std::size_t sweepTotal = 0;
    std::size_t sweepSends = 0; // pacing slots used
    Millis sweepStart = 0;
    Millis lastNow = 0; // of the last step

    // --- jobs -----------------------------------------------------------------------------

    bool sweepBlocks(std::uint32_t key) const {
        // A sweep that is requested but not begun blocks as well, so no job slips in at its
        // addresses before the next step. The flags are needed because the keys remain after a
        // sweep has ended.
        return (sweepActive || sweepRequested) &&
               std::binary_search(sweepKeys.begin(), sweepKeys.end(), key);
    }

    // Takes the address for the job unless another job holds it or the sweep covers it. The job
    // must not hold a different address at that time, since `holding` tells of one only.
    bool tryHold(JobId id, const Ipv4& address) {
        const std::uint32_t key = keyOf(address);
        if (holders.count(key) != 0 || sweepBlocks(key))
            return false;
        holders.emplace(key, id);
        jobs[id].holding = true;
        return true;
    }

    // Frees the job's address and wakes a single waiter. If jobs 3, 5 and 8 wait for it, 3 moves
    // to `retry` while 5 and 8 stay until a later release. Waking all of them would only send the
    // others back to waiting.
    void release(Job& job) {
        if (job.holding) {
            const std::uint32_t key = keyOf(job.peer.address);
            holders.erase(key);
            // The first job that waited for this address may try again.
            const auto w = waiting.find(key);
            if (w != waiting.end()) {
                retry.push(w->second.top());
                w->second.pop();
                if (w->second.empty())
                    waiting.erase(w);
            }
        }
        job.holding = false;
        queueChanged = true;
    }

    // Ends a job that never sent anything. It is reported through `finished` like other ends;
    // taking the id out of the queues or `active` and correcting `queued` is left to the caller.
    void notAttempted(JobId id) {
        Job& job = jobs[id];
        job.state = JobState::Done;
        job.outcome.result = Result::NotAttempted;
        job.outcome.reason = Reason::None;
        finished.push_back(id);
    }

    // A read-back's end: after a lost acknowledgement only a record read back equal counts,
    // and a module not seen at its new address is a state of its own.
    void endReadBack(JobId id, Reason reason) {
        // With the acknowledgement lost, the reason passed in is dropped in favour of
        // NotAcknowledged. NotYetSeen is kept apart from Failed and so does not count towards the
        // failure limit.
        if (jobs[id].outcome.acknowledgementLost)
            finish(id, Result::Failed, Reason::NotAcknowledged);
        else if (reason == Reason::NotAtNewAddress ||
                 (reason == Reason::CannotSend && jobs[id].moved))
            finish(id, Result::NotYetSeen, reason);
        else
            finish(id, Result::Failed, reason);
    }

    // Ends a job in flight. The id must be in `active`, because the erase takes the result of find
    // without a check. Callers must not go on using the job as a running one afterwards, and a
    // loop over `active` has to allow for its shrinking.
    void finish(JobId id, Result result, Reason reason) {
        Job& job = jobs[id];
        release(job);
        job.state = JobState::Done;
        job.outcome.result = result;
        job.outcome.reason = reason;
        active.erase(std::find(active.begin(), active.end(), id));
        finished.push_back(id);
        // The counter is raised only when the earlier conditions hold: a failed write, with a
        // limit above zero. With maxFailures 3, the third failed write stops new starts; failed
        // fetches do not count.
        if (result == Result::Failed && job.kind == Kind::Write && limits.maxFailures > 0 &&
            ++writeFailures >= limits.maxFailures)
            stopStartingNow();
    }

    // Appends the phase's request and starts its deadline from this moment, so time spent waiting
    // for send budget does not shorten the wait for the answer.
    void request(Job& job, Millis now, std::vector<Outgoing>& out) {
        Outgoing o;
        o.to = job.peer.address;
        o.port = job.peer.port;
        if (job.phase == Phase::Store) {
            o.bytes = makeStoreRequest(job.record);
            o.length = StoreRequestSize;
        } else {
            // A read-back is sent as the same request as a fetch, so a late answer to an earlier
            // fetch can look like one to the read-back.
            o.bytes[0] = FetchRequestCode;
            o.length = 1;
        }
        out.push_back(o);
        ++traffic.sent;
        ++job.outcome.requestsSent;
        ++job.sendsInPhase;
        job.sendDue = false;
        job.deadline = now + (job.phase == Phase::Store ? limits.store : limits.fetch);
    }

    // Only marks the request as due; step sends it when the address is held and budget remains.
    // Since this overwrites the peer, an address held under the old one must be released first.
    void beginPhase(Job& job, Phase phase, PeerAddress peer) {
        job.phase = phase;
        job.peer = peer;
        job.sendsInPhase = 0;
        job.sendDue = true;
    }

    // The next queued job to try, in submission order; false when none is left.
    bool nextQueued(JobId& id) {
        // Merges two ascending sources by taking the smaller id: with 4 on top of `retry` and 7
        // next in `queue`, job 4 goes first, so a job that had to wait keeps its place.
        const bool fromQueue = queueHead < queue.size();
        if (retry.empty() && !fromQueue)
            return false;
        if (!retry.empty() && (!fromQueue || retry.top() < queue[queueHead])) {
            id = retry.top();
            retry.pop();
        } else {
            id = queue[queueHead++];
        }
        return true;
    }

    // Fills the free slots up to the parallel limit. A job that cannot start is parked where the
    // event that unblocks it will look, and is not examined again before that.
    void startJobs() {
        if (!queueChanged)
            return;
        queueChanged = false;
        // First the read-backs that wait for their new address: they already hold a slot.
        for (JobId id : active) {
            Job& job = jobs[id];
            if (!job.holding && tryHold(id, job.peer.address))
                job.sendDue = true;
        }
        const auto parallel = static_cast<std::size_t>(limits.parallel);
        JobId id = 0;
        while (active.size() < parallel && nextQueued(id)) {
            Job& job = jobs[id];
            if (job.state != JobState::Queued)
                continue;
            const std::uint32_t key = keyOf(job.target.address);
            // The holder is checked before the sweep because a release wakes `waiting`, while the
            // sweep's end wakes `sweepWaiting`. A job blocked by both passes through the two in
            // turn.
            if (holders.count(key) != 0) {
                waiting[key].push(id);
                continue;
            }
            if (sweepBlocks(key)) {
                sweepWaiting.push_back(id);
                continue;
            }
            // Cannot fail: both of its conditions were just tested, so the result is not looked
            // at.
            tryHold(id, job.target.address);
            --queued;
            job.state = JobState::InFlight;
            beginPhase(job, job.kind == Kind::Fetch ? Phase::Fetch : Phase::Store, job.target);
            active.push_back(id);
        }
    }

    // Ends what has not begun and lets jobs that have sent something run to their end, including a
    // write's read-back. It can be reached from finish, in the middle of step or receive, and a
    // second call does nothing.
    void stopStartingNow() {
        if (stopping)
            return;
        stopping = true;
        for (JobId id = 0; id < jobs.size(); ++id)
            if (jobs[id].state == JobState::Queued)
                notAttempted(id);
        queued = 0;
        queue.clear();
        queueHead = 0;
        retry = IdHeap{};
        waiting.clear();
        sweepWaiting.clear();
        // Started in this step but nothing sent yet: never attempted either.
        for (std::size_t i = 0; i < active.size();) {
            Job& job = jobs[active[i]];
            if (job.sendsInPhase == 0 && job.phase != Phase::ReadBack &&
                job.outcome.requestsSent == 0) {
                const JobId id = active[i];
                release(job);
                active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
                notAttempted(id);
            } else {
                ++i;
            }
        }
        // No time is passed in here, so the end of the search and the sweep is stamped with that
        // of the last step. Replies kept so far stay readable.
        searchRequested = false;
        if (searchActive)
            endSearch(lastNow);
        if (sweepRequested || sweepActive) {
            sweepRequested = false;
            sweepActive = false;
            sweepStatus.done = true;
            sweepStatus.endedAt = lastNow;
        }
    }

    // Ends the job at the refused address at once, without using up its retries. At most one job
    // holds an address, so the address is enough to find it.
    void sendFailed(const Outgoing& sent, Engine::Refusal refusal, const std::string& systemText) {
        const auto holder = holders.find(keyOf(sent.to));
        if (holder == holders.end())
            return; // the search's or the sweep's: their silence says enough
        const JobId id = holder->second;
        Job& job = jobs[id];
        // With nothing sent in this phase, or with another port, the refused request was not the
        // current one, and the job goes on.
        if (job.sendsInPhase == 0 || job.peer.port != sent.port)
            return;
        const Ipv4& a = sent.to;
        const std::string address = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." +
                                    std::to_string(a[2]) + "." + std::to_string(a[3]);
        job.outcome.sendError =
            (refusal == Engine::Refusal::NotPermitted ? "not permitted to send to " + address
                                                      : "no route to " + address) +
            ": " + systemText;
        job.outcome.peer = job.peer;
        if (job.phase == Phase::ReadBack)
            endReadBack(id, Reason::CannotSend);
        else
            finish(id, Result::Failed, Reason::CannotSend);
    }

    void expire(JobId id, Millis now) {
        Job& job = jobs[id];
        if (!job.holding) {
            // A read-back waiting for its new address to be free: the settle time runs.
            if (job.moved && now >= job.acknowledgedAt + limits.settle)
                endReadBack(id, Reason::NotAtNewAddress);
            return;
        }
        // While a request waits for budget, the deadline is still the previous request's and must
        // not count.
        if (job.sendDue || now < job.deadline)
            return;
        // The first send is counted, so retries 2 allows three requests: after the first and
        // second, 1 <= 2 and 2 <= 2 hold; after the third, 3 <= 2 fails.
        const bool retriesLeft = job.sendsInPhase <= limits.retries;
        switch (job.phase) {
        case Phase::Fetch:
            if (retriesLeft)
                job.sendDue = true;
            else
                finish(id, Result::Failed, Reason::NoReply);
            return;
        case Phase::Store:
            if (retriesLeft)
                job.sendDue = true;
            else if (job.options.verify)
                readBack(id, now, true); // the module may hold it: only the read-back tells
            else
                finish(id, Result::Failed, Reason::NotAcknowledged);
            return;
        case Phase::ReadBack:
            // At a new address the settle time decides, however many requests it takes, as the
            // module may need a while to appear there. At the same address the usual retries
            // apply.
            if (job.moved ? now < job.acknowledgedAt + limits.settle : retriesLeft)
                job.sendDue = true;
            else if (job.sawDiffering)
                endReadBack(id, Reason::ReadBackDiffers);
            else
                endReadBack(id, job.moved ? Reason::NotAtNewAddress : Reason::NoReadBack);
            return;
        }
    }

    void readBack(JobId id, Millis now, bool acknowledgementLost) {
        Job& job = jobs[id];
        job.acknowledgedAt = now;
        job.outcome.acknowledgementLost = acknowledgementLost;
        const Ipv4 at = job.options.readBackAt.value_or(job.peer.address);
        job.moved = at != job.peer.address;
        release(job);
        beginPhase(job, Phase::ReadBack, PeerAddress{at, ModulePort});
        // This can fail at an unchanged address too, if a sweep covering it was requested after
        // the store had started.
        if (!tryHold(id, job.peer.address))
            job.sendDue = false; // startJobs takes the address when it is free
    }

    // Without verification the acknowledgement alone makes the write count as written.
    void acknowledged(JobId id, Millis now) {
        if (!jobs[id].options.verify) {
            finish(id, Result::Written, Reason::None);
            return;
        }
        readBack(id, now, false);
    }

    // Takes a datagram from the address the job holds, after at least one request in this phase.
    // Datagrams that do not belong to the phase are counted and leave the job waiting; the others
    // end it, move it on or make it ask again.
    void takeForJob(JobId id, Millis now, const Incoming& in) {
        Job& job = jobs[id];
        const Datagram& d = in.datagram;
        if (job.phase == Phase::Store) {
            switch (takeAckDatagram(job.peer, d)) {
            case AckVerdict::Acknowledged:
                job.outcome.interfaceIndex = in.interfaceIndex;
                job.outcome.peer = job.peer;
                acknowledged(id, now);
                return;
            case AckVerdict::NotAck:
            case AckVerdict::Foreign:
                ++traffic.lateOrForeign; // e.g. a late reply to the fetch before this store
                return;
            }
            return;
        }
        if (isStoreAck(d.bytes, d.length)) {
            ++traffic.lateOrForeign; // a late acknowledgement of an earlier store request
            return;
        }
        // The reply is parsed into a scratch record, so the outcome's record is replaced only by
        // one received in full length.
        ModuleConfig scratch;
        switch (takeConfigDatagram(scratch, job.peer, d)) {
        case ConfigVerdict::Foreign:
            ++traffic.lateOrForeign;
            return;
        // Ends the job without a retry and keeps the length for the message describe builds.
        case ConfigVerdict::NotReceived:
            job.outcome.replyLength = d.length;
            if (job.phase == Phase::Fetch)
                finish(id, Result::Failed, Reason::LongReply);
            else
                endReadBack(id, Reason::ReadBackLong);
            return;
        case ConfigVerdict::Received:
            break;
        }
        job.outcome.peer = job.peer;
        job.outcome.interfaceIndex = in.interfaceIndex;
        if (d.length < ConfigSize) {
            // Never a record with a zero-filled tail: the fleet writes records back.
            job.outcome.replyLength = d.length;
            if (job.phase == Phase::Fetch)
                finish(id, Result::Failed, Reason::ShortReply);
            else
                endReadBack(id, Reason::ReadBackShort);
            return;
        }
        job.outcome.replyLength = d.length;
        // Kept before the comparison, so after a differing read-back the outcome shows what the
        // module returned.
        job.outcome.record = scratch;
        if (job.phase == Phase::Fetch) {
            finish(id, Result::Fetched, Reason::None);
        } else if (scratch.bytes == job.record.bytes) {
            finish(id, Result::Written, Reason::None);
        } else {
            // Perhaps a late reply to an earlier request, and the true one was lost: ask again
            // at once, as long as the retries last.
            job.sawDiffering = true;
            // Has its own count beside the deadline's: with retries 2, the third differing reply
            // ends the job, even at a new address with settle time left. Otherwise the next
            // request goes out without waiting for the deadline.
            if (++job.differingReplies > limits.retries)
                endReadBack(id, Reason::ReadBackDiffers);
            else
                job.sendDue = true;
        }
    }

    // Appends the job and returns its index as the id. After a stop the job still gets an id, but
    // is done at once as not attempted and appears among the completions.
    JobId submit(const Job& job) {
        jobs.push_back(job);
        const auto id = static_cast<JobId>(jobs.size() - 1);
        if (stopping) {
            notAttempted(id);
            return id;
        }
        queue.push_back(id);
        ++queued;
        queueChanged = true;
        return id;
    }

    // --- the search -------------------------------------------------------------------------

    void endSearch(Millis now) {
        searchActive = false;
        searchStatus.done = true;
        searchStatus.endedAt = now;
    }

    // Keeps one copy of each reply, told apart by summary bytes, sender address and interface; the
    // sender's port is not compared. Copies still restart the quiet time, because they show that
    // answers are still arriving.
    void takeSearchReply(Millis now, const Incoming& in) {
        const Datagram& d = in.datagram;
        ModuleSummary summary;
        // Reads SummarySize bytes without a check of its own, relying on receive having passed the
        // length through isSearchReply.
        std::copy(d.bytes, d.bytes + SummarySize, summary.bytes.begin());
        searchStatus.lastReplyAt = now;
        quietFrom = now;
        std::uint64_t h = keyOf(d.senderAddress);
        // The interface index is shifted above the 32 address bits so that the two do not overlap
        // before mixing.
        h = mix(h ^ (static_cast<std::uint64_t>(in.interfaceIndex) << 32));
        for (std::uint8_t b : summary.bytes)
            h = mix(h ^ b);
        // Masking reaches all slots only if their number is a power of two, and the probe ends
        // only if a slot is left empty. Both depend on the size from tableSizeFor and on the
        // capacity check below.
        const std::size_t mask = searchSlots.size() - 1;
        std::size_t at = h & mask;
        for (;; at = (at + 1) & mask) {
            const std::int32_t slot = searchSlots[at];
            if (slot < 0)
                break;
            const SearchReply& r = searchReplies[static_cast<std::size_t>(slot)];
            if (r.summary.bytes == summary.bytes && r.sender.address == d.senderAddress &&
                r.interfaceIndex == in.interfaceIndex) {
                ++searchStatus.duplicateCopies;
                return;
            }
        }
        // Tested after the probe, so a copy of a kept reply counts as a duplicate, not as dropped,
        // even when the table is full.
        if (searchReplies.size() >= search.capacity) {
            ++searchStatus.dropped;
            return;
        }
        searchSlots[at] = static_cast<std::int32_t>(searchReplies.size());
        searchReplies.push_back(SearchReply{summary, PeerAddress{d.senderAddress, d.senderPort},
                                            in.interfaceIndex, now, searchStatus.roundsRun});
        // Modules are counted by MAC, not by reply: one answering through two interfaces gives two
        // replies but one MAC. An `expect` of zero turns the early end off.
        searchMacs.insert(macKey(summary));
        searchStatus.distinctMacs = searchMacs.size();
        if (search.expect > 0 && searchStatus.distinctMacs >= search.expect) {
            searchStatus.expectMet = true;
            endSearch(now);
        }
    }

    void beginRound(Millis now) {
        ++searchStatus.roundsRun;
        targetsSent = 0;
        // Gives the new round a full quiet time of its own, even if no reply arrives in it.
        quietFrom = now;
    }

    Millis stepSearch(Millis now, std::vector<Outgoing>& out, std::size_t& budget) {
        if (searchRequested) {
            searchRequested = false;
            searchActive = true;
            searchStart = now;
            beginRound(now);
        }
        if (!searchActive)
            return NoWake;
        // The overall limit is tested before anything is sent, so no round can carry the search
        // past it.
        const Millis hardEnd = searchStart + search.maxWait;
        if (now >= hardEnd) {
            searchStatus.maxWaitReached = true;
            endSearch(now);
            return NoWake;
        }
        // Quiet counts only once all targets of the round have been sent. With quiet 300 and the
        // last reply at 1000, the round is over at 1300, and then the next one begins or the
        // search ends.
        if (targetsSent == search.targets.size() && now >= quietFrom + search.quiet) {
            if (searchStatus.roundsRun >= search.rounds) {
                endSearch(now);
                return NoWake;
            }
            beginRound(now);
        }
        for (; targetsSent < search.targets.size(); ++targetsSent) {
            // Returning `now` asks for another step at once; targetsSent keeps the place, so no
            // target is repeated or skipped.
            if (budget == 0)
                return now;
            --budget;
            Outgoing o;
            o.to = search.targets[targetsSent].address;
            o.port = search.targets[targetsSent].port;
            o.bytes[0] = SearchRequestCode;
            o.length = 1;
            out.push_back(o);
            ++traffic.sent;
        }
        return std::min(quietFrom + search.quiet, hardEnd);
    }

    // --- the sweep --------------------------------------------------------------------------

    std::int64_t sweepIndexOf(std::uint32_t key) const {
        const auto it = std::lower_bound(sweepKeys.begin(), sweepKeys.end(), key);
        if (it == sweepKeys.end() || *it != key)
            return -1;
        return it - sweepKeys.begin();
    }

    // Stores a reply under its key index. The replies of one key form a chain: sweepFirst gives
    // the first, sweepNext leads on, and -1 ends it, so one address may have several differing
    // answers.
    void takeSweepReply(std::size_t index, Millis now, const Incoming& in) {
        const Datagram& d = in.datagram;
        SweepReply reply;
        reply.address = d.senderAddress;
        reply.port = d.senderPort;
        reply.interfaceIndex = in.interfaceIndex;
        reply.at = now;
        reply.length = d.length;
        // Other lengths leave the record at its initial value, so such replies are compared by
        // length and interface alone.
        if (d.length == ConfigSize)
            std::copy(d.bytes, d.bytes + ConfigSize, reply.record.bytes.begin());
        // Several copies of one answer (rounds, retransmissions) are kept once.
        std::int32_t last = -1;
        for (std::int32_t r = sweepFirst[index]; r >= 0;
             r = sweepNext[static_cast<std::size_t>(r)]) {
            const SweepReply& kept = sweepReplies[static_cast<std::size_t>(r)];
            if (kept.length == reply.length && kept.record.bytes == reply.record.bytes &&
                kept.interfaceIndex == reply.interfaceIndex)
                return;
            last = r;
        }
        if (sweepReplies.size() >= sweep.capacity) {
            ++sweepStatus.dropped;
            return;
        }
        // The two vectors grow together: entry `at` of sweepNext belongs to reply `at`. The new
        // reply is linked behind the last one the walk reached, or becomes the key's first.
        const auto at = static_cast<std::int32_t>(sweepReplies.size());
        sweepReplies.push_back(reply);
        sweepNext.push_back(-1);
        if (last < 0)
            sweepFirst[index] = at;
        else
            sweepNext[static_cast<std::size_t>(last)] = at;
    }

    void sweepSend(std::size_t index, Millis now, std::vector<Outgoing>& out) {
        const std::uint32_t key = sweepKeys[index];
        Outgoing o;
        // Undoes keyOf; each cast keeps the low eight bits.
        o.to = Ipv4{static_cast<std::uint8_t>(key >> 24), static_cast<std::uint8_t>(key >> 16),
                    static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key)};
        o.bytes[0] = FetchRequestCode;
        o.length = 1;
        out.push_back(o);
        ++traffic.sent;
        // From now on receive accepts replies from this address; before that they are strays.
        sweepSent[index] = 1;
        ++sweepSends;
        ++sweepStatus.requestsSent;
        sweepStatus.lastRequestAt = now;
    }

    // Each slot's time is worked out from the sweep's start, so rounding does not add up. At rate
    // 50, slot 0 is due at the start and slot 5 after 5 * 1000 / 50 = 100.
    Millis dueOf(std::size_t slot) const {
        return sweepStart + static_cast<Millis>(slot) * 1000 / sweep.rate;
    }

    // The next key index to send to, or -1 when none may go now.
    std::int64_t nextSweepIndex() {
        // Goes through the round's remaining keys first, setting aside those a job holds, then
        // looks again at the ones set aside. A new round begins only when none are left, so a
        // round asks each key once.
        for (;;) {
            while (sweepNextIndex < sweepKeys.size()) {
                const std::size_t index = sweepNextIndex++;
                if (holders.count(sweepKeys[index]) == 0)
                    return static_cast<std::int64_t>(index);
                sweepDeferred.push_back(index);
            }
            for (std::size_t i = 0; i < sweepDeferred.size(); ++i) {
                const std::size_t index = sweepDeferred[i];
                if (holders.count(sweepKeys[index]) == 0) {
                    sweepDeferred.erase(sweepDeferred.begin() + static_cast<std::ptrdiff_t>(i));
                    return static_cast<std::int64_t>(index);
                }
            }
            if (!sweepDeferred.empty() || sweepRound >= sweep.rounds)
                return -1;
            ++sweepRound;
            sweepNextIndex = 0;
        }
    }

    Millis stepSweep(Millis now, std::vector<Outgoing>& out, std::size_t& budget) {
        if (sweepRequested) {
            sweepRequested = false;
            sweepActive = true;
            sweepStart = now;
        }
        if (!sweepActive)
            return NoWake;
        // Sends whatever has fallen due, so a step that comes late catches up as far as the budget
        // allows. A slot is used up only by an actual send.
        while (sweepSends < sweepTotal && dueOf(sweepSends) <= now) {
            if (budget == 0)
                return now;
            const std::int64_t index = nextSweepIndex();
            if (index < 0)
                return now + limits.fetch; // behind a job: its end wakes the engine sooner
            sweepSend(static_cast<std::size_t>(index), now, out);
            --budget;
        }
        if (sweepSends < sweepTotal)
            return dueOf(sweepSends);
        // After the last request its answer gets the normal fetch time. A sweep without addresses
        // has no last request and ends at once.
        const Millis end = sweepStatus.lastRequestAt + limits.fetch;
        if (sweepTotal == 0 || now >= end) {
            sweepActive = false;
            sweepStatus.done = true;
            sweepStatus.endedAt = now;
            queueChanged = true; // jobs at the sweep's addresses may start
            // The heap puts these jobs back in submission order among the others waiting to retry.
            for (JobId id : sweepWaiting)
                retry.push(id);
            sweepWaiting.clear();
            return NoWake;
        }
        return end;
    }

    // --- routing ----------------------------------------------------------------------------

    void receive(Millis now, const Incoming& in) {
        const Datagram& d = in.datagram;
        ++traffic.received;
        // Counted as received, then dropped, because the checks below would read the bytes.
        if (d.bytes == nullptr && d.length > 0)
            return;
        // Decided by length alone and before the job lookup, so such a datagram never reaches a
        // job, even when its sender's address is held.
        if (isSearchReply(d.length)) {
            if (searchActive)
                takeSearchReply(now, in);
            else
                ++traffic.strays;
            return;
        }
        const std::uint32_t key = keyOf(d.senderAddress);
        const auto holder = holders.find(key);
        if (holder != holders.end()) {
            Job& job = jobs[holder->second];
            // This is what keeps a late fetch reply from passing for a read-back whose request is
            // still unsent.
            if (job.sendsInPhase == 0) {
                ++traffic.lateOrForeign; // nothing asked yet in this phase
                return;
            }
            takeForJob(holder->second, now, in);
            return;
        }
        // The sweep takes only answers from addresses it has already asked; acknowledgements and
        // everything else end up as strays.
        if (sweepActive && !isStoreAck(d.bytes, d.length)) {
            const std::int64_t index = sweepIndexOf(key);
            if (index >= 0 && sweepSent[static_cast<std::size_t>(index)] != 0) {
                takeSweepReply(static_cast<std::size_t>(index), now, in);
                return;
            }
        }
        ++traffic.strays;
    }

    // Sweep, search and jobs draw on the budget in this order, so jobs get what the first two
    // leave. Expired jobs are handled before sending, so a repeat that falls due goes out in the
    // same step, budget permitting.
    Millis step(Millis now, std::vector<Outgoing>& out, std::size_t budget) {
        lastNow = now;
        Millis wake = NoWake;
        // The sweep first: its end frees the addresses that jobs there wait for.
        wake = std::min(wake, stepSweep(now, out, budget));
        wake = std::min(wake, stepSearch(now, out, budget));
        startJobs();
        // Copy: finishing a job changes `active`.
        for (std::size_t i = 0; i < active.size();) {
            // Ending a job erases it from `active` and shifts the next one to place i, so i
            // advances only if the same id is still there.
            const JobId id = active[i];
            expire(id, now);
            if (i < active.size() && active[i] == id)
                ++i;
        }
        // Runs again so that slots and addresses freed by expired jobs are filled before the sends
        // below.
        startJobs();
        for (JobId id : active) {
            Job& job = jobs[id];
            if (job.holding && job.sendDue) {
                if (budget == 0) {
                    wake = now; // the rest at the next step, in their order
                    continue;
                }
                --budget;
                request(job, now, out);
            }
            // The wake time is the earliest of the deadlines; a read-back still waiting for its
            // new address has none and wakes at the end of its settle time.
            if (job.holding)
                wake = std::min(wake, job.deadline);
            else if (job.moved)
                wake = std::min(wake, job.acknowledgedAt + limits.settle);
        }
        if (queueChanged)
            wake = now;
        return wake;
    }
};

Engine::Engine(Limits limits) : s_(std::make_unique<State>()) {
    // With no slot, queued jobs would never start, and a negative value would turn into a huge one
    // when cast to an unsigned size.
    if (limits.parallel < 1)
        limits.parallel = 1;
    if (limits.retries < 0)
        limits.retries = 0;
    s_->limits = limits;
}

Engine::~Engine() = default;

// Only queues the job; nothing is sent before a step. The outcome's peer is set here so that it
// names the module even if the job is never attempted.
JobId Engine::fetch(PeerAddress module) {
    Job job;
    job.kind = Kind::Fetch;
    job.target = module;
    job.peer = module;
    job.outcome.peer = module;
    return s_->submit(job);
}

// Queues a write in the same way, with its own copy of the record, which later serves both for
// sending and for comparing the read-back.
JobId Engine::write(PeerAddress module, const ModuleConfig& record, WriteOptions options) {
    Job job;
    job.kind = Kind::Write;
    job.target = module;
    job.peer = module;
    job.outcome.peer = module;
    job.record = record;
    job.options = options;
    return s_->submit(job);
}

// Returns false and changes nothing while a search is requested or running. Otherwise the previous
// search's replies and status are cleared, so they must be read before this call.
bool Engine::startSearch(SearchPlan plan) {
    State& s = *s_;
    if (s.searchRequested || s.searchActive)
        return false;
    if (plan.rounds < 1)
        plan.rounds = 1;
    // A capacity of zero would drop every reply.
    if (plan.capacity == 0)
        plan.capacity = 1;
    s.search = std::move(plan);
    s.searchStatus = SearchStatus{};
    s.searchStatus.started = true;
    s.searchReplies.clear();
    s.searchReplies.reserve(s.search.capacity);
    s.searchSlots.assign(tableSizeFor(s.search.capacity), -1);
    s.searchMacs.reset(s.search.capacity);
    s.searchRequested = true;
    return true;
}

// Prepares a sweep for the next step, or returns false while one is pending or running. Jobs
// already in flight at its addresses go on, and the sweep comes back to those addresses later.
bool Engine::startSweep(SweepPlan plan) {
    State& s = *s_;
    if (s.sweepRequested || s.sweepActive)
        return false;
    // dueOf divides by the rate, so it must not be zero.
    if (plan.rate < 1)
        plan.rate = 1;
    if (plan.rounds < 1)
        plan.rounds = 1;
    s.sweepKeys.clear();
    s.sweepKeys.reserve(plan.addresses.size());
    for (const Ipv4& a : plan.addresses)
        s.sweepKeys.push_back(keyOf(a));
    // Sorting serves the binary searches, and removing duplicates keeps an address listed twice
    // from being asked twice in a round.
    std::sort(s.sweepKeys.begin(), s.sweepKeys.end());
    s.sweepKeys.erase(std::unique(s.sweepKeys.begin(), s.sweepKeys.end()), s.sweepKeys.end());
    // By default there is room for two replies per address and some spare: 254 addresses give 2 *
    // 254 + 16 = 524.
    if (plan.capacity == 0)
        plan.capacity = 2 * s.sweepKeys.size() + 16;
    s.sweep = std::move(plan);
    s.sweepStatus = SweepStatus{};
    s.sweepStatus.started = true;
    s.sweepSent.assign(s.sweepKeys.size(), 0);
    s.sweepFirst.assign(s.sweepKeys.size(), -1);
    s.sweepReplies.clear();
    s.sweepReplies.reserve(s.sweep.capacity);
    s.sweepNext.clear();
    s.sweepNext.reserve(s.sweep.capacity);
    s.sweepDeferred.clear();
    s.sweepDeferred.reserve(s.sweepKeys.size());
    s.sweepNextIndex = 0;
    s.sweepRound = 1;
    // One pacing slot per address and round: 254 addresses in 2 rounds take 508.
    s.sweepTotal = s.sweepKeys.size() * static_cast<std::size_t>(s.sweep.rounds);
    s.sweepSends = 0;
    s.sweepRequested = true;
    return true;
}

void Engine::receive(Millis now, const Incoming& in) {
    s_->receive(now, in);
}

void Engine::sendFailed(const Outgoing& sent, Refusal refusal, const std::string& systemText) {
    s_->sendFailed(sent, refusal, systemText);
}

void Engine::stopStarting() {
    s_->stopStartingNow();
}

Millis Engine::step(Millis now, std::vector<Outgoing>& out, std::size_t sendBudget) {
    return s_->step(now, out, sendBudget);
}

// Completions not yet taken do not count, so a caller should still collect them after this turns
// true.
bool Engine::idle() const {
    const State& s = *s_;
    return s.queued == 0 && s.active.empty() && !s.searchRequested && !s.searchActive &&
           !s.sweepRequested && !s.sweepActive;
}

// Appends to `out` in the order in which the jobs ended and clears the list, so an id is handed
// over once.
void Engine::takeCompletions(std::vector<JobId>& out) {
    out.insert(out.end(), s_->finished.begin(), s_->finished.end());
    s_->finished.clear();
}

// `at` throws std::out_of_range for an id that was never given out.
JobState Engine::state(JobId id) const {
    return s_->jobs.at(id).state;
}
// The reference points into the job vector, so a later fetch or write may invalidate it.
const JobOutcome& Engine::outcome(JobId id) const {
    return s_->jobs.at(id).outcome;
}
std::size_t Engine::jobCount() const {
    return s_->jobs.size();
}
const std::vector<SearchReply>& Engine::searchReplies() const {
    return s_->searchReplies;
}
const SearchStatus& Engine::searchStatus() const {
    return s_->searchStatus;
}
const std::vector<SweepReply>& Engine::sweepReplies() const {
    return s_->sweepReplies;
}
const SweepStatus& Engine::sweepStatus() const {
    return s_->sweepStatus;
}
const TrafficCounts& Engine::traffic() const {
    return s_->traffic;
}
const Limits& Engine::limits() const {
    return s_->limits;
}

std::string describe(const JobOutcome& o) {
    // A job the run left before its end (the runner's time bound) has no reason yet.
    if (o.result == Result::Pending)
        return "not finished when the run ended";
    if (o.result == Result::NotAttempted)
        return "not attempted";
    if (o.result == Result::NotYetSeen) {
        const std::string state = "stored and acknowledged, not yet seen at the new address";
        return o.reason == Reason::CannotSend ? state + ": " + o.sendError : state;
    }
    // Tested before the switch because such a job has reason None, which would give an empty text.
    if (o.result == Result::Written && o.acknowledgementLost)
        return "the acknowledgement was lost; the record read back is the one stored";
    switch (o.reason) {
    case Reason::None:
        return "";
    case Reason::CannotSend:
        return o.sendError;
    case Reason::NoReply:
        return "no reply to the fetch";
    case Reason::ShortReply:
        return "short reply: " + std::to_string(o.replyLength) + " bytes";
    case Reason::LongReply:
        return "reply longer than a record: " + std::to_string(o.replyLength) + " bytes";
    case Reason::NotAcknowledged:
        return "not acknowledged";
    case Reason::NoReadBack:
        return "no reply to the read-back";
    case Reason::ReadBackDiffers:
        return "read-back differs";
    case Reason::NotAtNewAddress:
        return "not at its new address";
    case Reason::ReadBackShort:
        return "short reply to the read-back: " + std::to_string(o.replyLength) + " bytes";
    case Reason::ReadBackLong:
        return "read-back reply longer than a record: " + std::to_string(o.replyLength) + " bytes";
    }
    return "";
}

void addSearchTargets(const Ipv4& address, const Ipv4& mask, std::vector<PeerAddress>& out) {
    // Skips a target already in the list, so two interfaces in one network do not make the search
    // ask it twice.
    auto add = [&out](const Ipv4& a) {
        for (const PeerAddress& p : out)
            if (p.address == a && p.port == ModulePort)
                return;
        out.push_back(PeerAddress{a, ModulePort});
    };
    Ipv4 convention = address;
    convention[3] = 255;
    add(convention);
    const Ipv4 slash24{255, 255, 255, 0};
    // A /31 or /32 (a point-to-point link, a VPN) has no broadcast address of its own.
    const bool pointToPoint = mask[0] == 255 && mask[1] == 255 && mask[2] == 255 && mask[3] >= 254;
    // With a /24 mask the broadcast address is the one just added.
    if (mask != slash24 && !pointToPoint) {
        Ipv4 broadcast{};
        // Sets the host bits. The complement is computed as an int, so the cast cuts it back to
        // eight bits: for octet 20 and mask 240, ~240 becomes 15 and 20 | 15 is 31.
        for (std::size_t i = 0; i < 4; ++i)
            broadcast[i] =
                static_cast<std::uint8_t>(address[i] | static_cast<std::uint8_t>(~mask[i]));
        add(broadcast);
    }
}

} // namespace e2r::fleet
