/*
 * Runs each fetch or store as a small state machine, driven by step() and by arriving datagrams.
 * submit() queues a job, startJobs() gives it a slot in active_ and its address in holders_, and
 * step() sends what is due, while expire() chooses on a timeout between another send, a read-back
 * and the end. Replies enter through take(), which finds the job by the address it holds. A job
 * that ran ends in finish(), which frees slot and address; takeCompletions() then hands out its
 * id. Ids are indexes into jobs_, which does not shrink.
 */
#include "fleet/engine/job_table.hpp"

#include "fleet/values/ipv4.hpp"

#include <algorithm>
#include <utility>

namespace e2r::fleet::exchange {

// Only references are kept, so all three must outlive the table.
JobTable::JobTable(const Limits& limits, TrafficCounts& traffic, JobNeighbours& neighbours)
    : limits_(limits), traffic_(traffic), neighbours_(neighbours) {}

JobId JobTable::fetch(PeerAddress module) {
    Job job;
    job.kind = Kind::Fetch;
    job.target = module;
    job.peer = module;
    job.outcome.peer = module;
    return submit(job);
}

// The job keeps its own copy of the record: request() sends it and takeForJob() compares the
// read-back with it.
JobId JobTable::write(PeerAddress module, const ModuleConfig& record, WriteOptions options) {
    Job job;
    job.kind = Kind::Write;
    job.target = module;
    job.peer = module;
    job.outcome.peer = module;
    job.record = record;
    job.options = options;
    return submit(job);
}

// Timeouts come before sends, so a retry that falls due now goes out in this same step.
Millis JobTable::step(Millis now, std::vector<Outgoing>& out, std::size_t& budget) {
    Millis wake = NoWake;
    startJobs();
    // By index: finishing a job changes `active_`.
    for (std::size_t i = 0; i < active_.size();) {
        const JobId id = active_[i];
        expire(id, now);
        // When expire() ends a job, the next one slides into its place, so the index stays. With
        // {4, 7, 9} and 7 ending at index 1, 9 is looked at next.
        if (i < active_.size() && active_[i] == id)
            ++i;
    }
    // Slots and addresses freed by the timeouts above are filled now, not one wake-up later.
    startJobs();
    for (JobId id : active_) {
        Job& job = jobs_[id];
        if (job.holding && job.sendDue) {
            if (budget == 0) {
                wake = now; // the rest at the next step, in their order
                continue;
            }
            --budget;
            request(job, now, out);
        }
        // A job that waits for its new address has no deadline, only the settle time: acknowledged
        // at 5000 with a settle of 3000, it wakes the table at 8000.
        if (job.holding)
            wake = std::min(wake, job.deadline);
        else if (job.moved)
            wake = std::min(wake, job.acknowledgedAt + limits_.settle);
    }
    if (queueChanged_)
        wake = now;
    return wake;
}

// The ids go back through retry_, lowest first, so they regain their place in submission order and
// are tested again before they start.
void JobTable::sweepEnded() {
    queueChanged_ = true; // jobs at the sweep's addresses may start
    for (JobId id : sweepWaiting_)
        retry_.push(id);
    sweepWaiting_.clear();
}

// Each ended id is handed over once, in the order the jobs ended; `out` is appended to, not
// cleared.
void JobTable::takeCompletions(std::vector<JobId>& out) {
    out.insert(out.end(), finished_.begin(), finished_.end());
    finished_.clear();
}

// Changes nothing on failure. The address must be the one in job.peer, because release() works out
// the key to erase from there.
bool JobTable::tryHold(JobId id, const Ipv4& address) {
    const std::uint32_t key = ipv4Number(address);
    if (holders_.count(key) != 0 || neighbours_.sweepCovers(key))
        return false;
    holders_.emplace(key, id);
    jobs_[id].holding = true;
    return true;
}

// Must run before job.peer is changed, or the old address would stay held and jobs waiting for it
// would not wake.
void JobTable::release(Job& job) {
    if (job.holding) {
        const std::uint32_t key = ipv4Number(job.peer.address);
        holders_.erase(key);
        // The first job that waited for this address may try again.
        const auto w = waiting_.find(key);
        // One waiting job is enough: with 3 and 8 waiting, 3 moves to retry_ and 8 stays until 3
        // releases the address in turn.
        if (w != waiting_.end()) {
            retry_.push(w->second.top());
            w->second.pop();
            if (w->second.empty())
                waiting_.erase(w);
        }
    }
    job.holding = false;
    queueChanged_ = true;
}

// Leaves active_, holders_ and queued_ alone; the caller settles those.
void JobTable::notAttempted(JobId id) {
    Job& job = jobs_[id];
    job.state = JobState::Done;
    job.outcome.result = Result::NotAttempted;
    job.outcome.reason = Reason::None;
    finished_.push_back(id);
}

// A read-back's end: after a lost acknowledgement only a record read back equal counts,
// and a module not seen at its new address is a state of its own.
void JobTable::endReadBack(JobId id, Reason reason) {
    // Tested first, so the given reason is dropped when the acknowledgement was lost. With an
    // acknowledgement, a moved job that stays silent ends NotYetSeen, which does not count towards
    // maxFailures.
    if (jobs_[id].outcome.acknowledgementLost)
        finish(id, Result::Failed, Reason::NotAcknowledged);
    else if (reason == Reason::NotAtNewAddress || (reason == Reason::CannotSend && jobs_[id].moved))
        finish(id, Result::NotYetSeen, reason);
    else
        finish(id, Result::Failed, reason);
}

// The id must be in active_, since erasing end() is undefined. The failure callback comes last
// because it re-enters this table through stopStarting(), which walks active_ itself.
void JobTable::finish(JobId id, Result result, Reason reason) {
    Job& job = jobs_[id];
    release(job);
    job.state = JobState::Done;
    job.outcome.result = result;
    job.outcome.reason = reason;
    active_.erase(std::find(active_.begin(), active_.end(), id));
    finished_.push_back(id);
    // With maxFailures 3 the third failed write stops the engine; 0 turns the limit off. Failed
    // fetches do not count.
    if (result == Result::Failed && job.kind == Kind::Write && limits_.maxFailures > 0 &&
        ++writeFailures_ >= limits_.maxFailures)
        neighbours_.failureLimitReached();
}

// A read-back sends the same one-byte request as a fetch and waits the same limit. The deadline
// runs from this send, so time spent waiting for budget is not counted.
void JobTable::request(Job& job, Millis now, std::vector<Outgoing>& out) {
    Outgoing o;
    o.to = job.peer.address;
    o.port = job.peer.port;
    if (job.phase == Phase::Store) {
        o.bytes = makeStoreRequest(job.record);
        o.length = StoreRequestSize;
    } else {
        o.bytes[0] = FetchRequestCode;
        o.length = 1;
    }
    out.push_back(o);
    ++traffic_.sent;
    ++job.outcome.requestsSent;
    // A count above zero is what lets take() and sendFailed() tie a datagram to this phase.
    ++job.sendsInPhase;
    job.sendDue = false;
    job.deadline = now + (job.phase == Phase::Store ? limits_.store : limits_.fetch);
}

// requestsSent is left as it is, so it counts over all phases of the job, while the retries begin
// afresh.
void JobTable::beginPhase(Job& job, Phase phase, PeerAddress peer) {
    job.phase = phase;
    job.peer = peer;
    job.sendsInPhase = 0;
    job.sendDue = true;
}

// The next queued job to try, in submission order; false when none is left.
bool JobTable::nextQueued(JobId& id) {
    const bool fromQueue = queueHead_ < queue_.size();
    if (retry_.empty() && !fromQueue)
        return false;
    // Both sources give ascending ids, so taking the smaller head merges them: with 2 in retry_
    // and 5 at the queue's head, 2 goes first.
    if (!retry_.empty() && (!fromQueue || retry_.top() < queue_[queueHead_])) {
        id = retry_.top();
        retry_.pop();
    } else {
        id = queue_[queueHead_++];
    }
    return true;
}

void JobTable::startJobs() {
    // Without a submission, a release or a sweep's end since the last pass, no job could start, so
    // the scan is skipped.
    if (!queueChanged_)
        return;
    queueChanged_ = false;
    // First the read-backs that wait for their new address: they already hold a slot.
    for (JobId id : active_) {
        Job& job = jobs_[id];
        if (!job.holding && tryHold(id, job.peer.address))
            job.sendDue = true;
    }
    // Needs a limit of at least 1, which the engine ensures: a negative one would become a huge
    // count here.
    const auto parallel = static_cast<std::size_t>(limits_.parallel);
    JobId id = 0;
    while (active_.size() < parallel && nextQueued(id)) {
        Job& job = jobs_[id];
        if (job.state != JobState::Queued)
            continue;
        const std::uint32_t key = ipv4Number(job.target.address);
        // A job parked here or behind the sweep uses no slot, so the loop goes on to later jobs at
        // other addresses.
        if (holders_.count(key) != 0) {
            waiting_[key].push(id);
            continue;
        }
        if (neighbours_.sweepCovers(key)) {
            sweepWaiting_.push_back(id);
            continue;
        }
        // Cannot fail: both of its conditions were tested just above.
        tryHold(id, job.target.address);
        --queued_;
        job.state = JobState::InFlight;
        beginPhase(job, job.kind == Kind::Fetch ? Phase::Fetch : Phase::Store, job.target);
        active_.push_back(id);
    }
}

// Exchanges already under way go on, with their retries and read-backs; only new ones are barred.
bool JobTable::stopStarting() {
    if (stopping_)
        return false;
    stopping_ = true;
    for (JobId id = 0; id < jobs_.size(); ++id)
        if (jobs_[id].state == JobState::Queued)
            notAttempted(id);
    // Every queued job has just ended, wherever it waited, so all the waiting places are emptied
    // together.
    queued_ = 0;
    queue_.clear();
    queueHead_ = 0;
    retry_ = IdHeap{};
    waiting_.clear();
    sweepWaiting_.clear();
    // Started in this step but nothing sent yet: never attempted either.
    for (std::size_t i = 0; i < active_.size();) {
        Job& job = jobs_[active_[i]];
        if (job.sendsInPhase == 0 && job.phase != Phase::ReadBack &&
            job.outcome.requestsSent == 0) {
            const JobId id = active_[i];
            // waiting_ is already empty, so this release cannot put an ended job back into retry_.
            release(job);
            active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
            notAttempted(id);
        } else {
            ++i;
        }
    }
    return true;
}

void JobTable::sendFailed(const Outgoing& sent, Engine::Refusal refusal,
                          const std::string& systemText) {
    const auto holder = holders_.find(ipv4Number(sent.to));
    if (holder == holders_.end())
        return; // the search's or the sweep's: their silence says enough
    const JobId id = holder->second;
    Job& job = jobs_[id];
    // Holding the address is not enough: the job must have sent in this phase, and to the same
    // port, for the refusal to be its own.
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
    // A refused send ends the job at once, whatever retries are left.
    if (job.phase == Phase::ReadBack)
        endReadBack(id, Reason::CannotSend);
    else
        finish(id, Result::Failed, Reason::CannotSend);
}

void JobTable::expire(JobId id, Millis now) {
    Job& job = jobs_[id];
    if (!job.holding) {
        // A read-back waiting for its new address to be free: the settle time runs.
        if (job.moved && now >= job.acknowledgedAt + limits_.settle)
            endReadBack(id, Reason::NotAtNewAddress);
        return;
    }
    // A request still waiting for budget has no running deadline; the stored one belongs to an
    // earlier send.
    if (job.sendDue || now < job.deadline)
        return;
    // The first send is not a retry: with retries 2, counts 1 and 2 allow another send and 3 does
    // not, so three requests go out in all.
    const bool retriesLeft = job.sendsInPhase <= limits_.retries;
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
        // A moved read-back ignores the retry count and asks until the settle time is over:
        // acknowledged at 10000 with a settle of 5000, it is re-sent until 15000.
        if (job.moved ? now < job.acknowledgedAt + limits_.settle : retriesLeft)
            job.sendDue = true;
        else if (job.sawDiffering)
            endReadBack(id, Reason::ReadBackDiffers);
        else
            endReadBack(id, job.moved ? Reason::NotAtNewAddress : Reason::NoReadBack);
        return;
    }
}

// After a lost acknowledgement, acknowledgedAt is the moment the store gave up, and the settle
// time runs from there. A readBackAt equal to the current address is not a move, so the ordinary
// retries apply.
void JobTable::readBack(JobId id, Millis now, bool acknowledgementLost) {
    Job& job = jobs_[id];
    job.acknowledgedAt = now;
    job.outcome.acknowledgementLost = acknowledgementLost;
    const Ipv4 at = job.options.readBackAt.value_or(job.peer.address);
    job.moved = at != job.peer.address;
    // Has to precede beginPhase(), which overwrites the peer whose address is held.
    release(job);
    beginPhase(job, Phase::ReadBack, PeerAddress{at, ModulePort});
    // Taken before startJobs() runs again, so a read-back at the same address goes ahead of the
    // jobs waiting for it. If the address is busy, the job keeps its slot and waits.
    if (!tryHold(id, job.peer.address))
        job.sendDue = false; // startJobs takes the address when it is free
}

void JobTable::acknowledged(JobId id, Millis now) {
    if (!jobs_[id].options.verify) {
        finish(id, Result::Written, Reason::None);
        return;
    }
    readBack(id, now, false);
}

// Returns true even for a datagram it only counts, so the caller does not offer it to the sweep or
// count it as a stray.
bool JobTable::take(std::uint32_t key, Millis now, const Incoming& in) {
    const auto holder = holders_.find(key);
    if (holder == holders_.end())
        return false;
    if (jobs_[holder->second].sendsInPhase == 0)
        ++traffic_.lateOrForeign; // nothing asked yet in this phase
    else
        takeForJob(holder->second, now, in);
    return true;
}

void JobTable::takeForJob(JobId id, Millis now, const Incoming& in) {
    Job& job = jobs_[id];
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
            ++traffic_.lateOrForeign; // e.g. a late reply to the fetch before this store
            return;
        }
        return;
    }
    if (isStoreAck(d.bytes, d.length)) {
        ++traffic_.lateOrForeign; // a late acknowledgement of an earlier store request
        return;
    }
    // Decoded aside, so the outcome's record changes only once a full-length record has come.
    ModuleConfig scratch;
    switch (takeConfigDatagram(scratch, job.peer, d)) {
    case ConfigVerdict::Foreign:
        ++traffic_.lateOrForeign;
        return;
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
    job.outcome.record = scratch;
    if (job.phase == Phase::Fetch) {
        finish(id, Result::Fetched, Reason::None);
    } else if (scratch.bytes == job.record.bytes) {
        finish(id, Result::Written, Reason::None);
    } else {
        // Perhaps a late reply to an earlier request, and the true one was lost: ask again
        // at once, as long as the retries last.
        job.sawDiffering = true;
        // With retries 2, the first two differing replies ask again and the third ends the job. If
        // silence follows instead, sawDiffering makes expire() report the difference.
        if (++job.differingReplies > limits_.retries)
            endReadBack(id, Reason::ReadBackDiffers);
        else
            job.sendDue = true;
    }
}

// Growing jobs_ can move its elements, so a reference from at() must not be kept across a
// submission.
JobId JobTable::submit(const Job& job) {
    jobs_.push_back(job);
    const auto id = static_cast<JobId>(jobs_.size() - 1);
    // After a stop the caller still gets a valid id, and the job shows up among the completions
    // like any other.
    if (stopping_) {
        notAttempted(id);
        return id;
    }
    queue_.push_back(id);
    ++queued_;
    queueChanged_ = true;
    return id;
}

} // namespace e2r::fleet::exchange
