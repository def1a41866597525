/*
 * Runs batches of module exchanges for a command and turns the way they end into messages and an
 * exit status. run() connects the stop requests, the answer log and the progress line to the
 * exchanger as callbacks, then reads its statistics. fetchEach() builds an engine from the
 * options, queues its jobs and goes through run(). `kernelDrops` and `cutOff` carry over from one
 * run to the next, so they speak for the whole link. `storing` and `journalPath` must be set
 * before a run of stores, because an abandoned run picks its last message by them.
 */
#include "fleet/module_link.hpp"

#include "fleet/engine/interfaces.hpp"
#include "fleet/messages.hpp"
#include "fleet/values/address_lists.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace e2r::fleet {

// Blanks over the progress line: plain characters, which every console takes.
void eraseProgressLine() {
    // The width in the format sets how many columns are blanked, so a progress line has to fit in
    // 40 to vanish whole.
    std::fprintf(stderr, "\r%40s\r", "");
    std::fflush(stderr);
}

// The options, the exchanger and the disk are kept as references, so they must outlive the link;
// only the process facts are held by value.
ModuleLink::ModuleLink(const CommonOptions& options, Exchanger& exchanger, files::Disk& files,
                       ProcessFacts process)
    : common(options), disk(files), exchanger_(exchanger), process_(std::move(process)) {}

Engine ModuleLink::makeEngine() const {
    Limits limits;
    limits.retries = common.retries;
    limits.parallel = common.parallel;
    // Seconds become whole milliseconds, 1.5 giving 1500. Rounding keeps a product that falls just
    // under a whole number from losing one.
    limits.settle = static_cast<Millis>(std::llround(common.settle * 1000));
    limits.maxFailures = common.maxFailures;
    return Engine(limits);
}

void ModuleLink::run(Engine& engine, const char* label, std::size_t jobs, Millis bound,
                     const std::function<void(JobId)>& onFinished) {
    const bool progress = jobs > 0 && process_.terminal;
    std::size_t done = 0;
    RunOptions options;
    if (bound > 0)
        options.hardStop = bound;
    options.stopRequests = process_.stopRequests;
    // The process's own count wins when it is above 0. Otherwise a stop of this run alone counts
    // as 1, so it can never reach the second request that ends the program.
    if (runStopAsked)
        options.stopRequests = [this] {
            const int process = process_.stopRequests ? process_.stopRequests() : 0;
            return process > 0 ? process : runStopAsked() ? 1 : 0;
        };
    if (answers != nullptr)
        options.onReceive = [this](const Incoming& in) {
            answers->note(in.datagram.senderAddress, in.datagram.bytes, in.datagram.length);
        };
    options.onReceived = onReceived;
    if (progress || onFinished) {
        // The callback refers to locals of this call, `done` among them, so it is valid only while
        // run() lasts.
        options.onCompletion = [&](JobId id) {
            if (onFinished)
                onFinished(id);
            if (!progress)
                return;
            ++done;
            std::fprintf(stderr, "\r%s %zu/%zu", label, done, jobs);
            std::fflush(stderr);
        };
    }
    const RunStats stats = exchanger_.run(engine, options);
    if (progress) {
        eraseProgressLine();
        std::fflush(stderr);
    }
    kernelDrops += stats.kernelDrops;
    if (stats.abandoned) {
        // A second request: now, whatever is in flight.
        std::fflush(stdout);
        if (!storing)
            sayError("stopped at once; nothing was stored");
        else if (journalPath.empty())
            sayError("stopped at once, with stores in flight that may or may not have reached "
                     "their modules");
        else
            sayError("stopped at once, with stores in flight; e2r-fleet restore " + journalPath +
                     " takes back what was stored");
        if (process_.stopNow)
            process_.stopNow(stoppedStatus());
        // _Exit does not flush the standard streams, so all of them are flushed here first. This
        // point is also reached when `stopNow` returns.
        std::fflush(nullptr);
        std::_Exit(stoppedStatus());
    }
    if (stats.hardStopReached) {
        cutOff = true;
        sayError("the exchanges were cut off at the run's time bound");
    }
}

namespace {
// A run stopped from outside the process ends as one stopped by Ctrl+C does (SIGINT's number).
constexpr int AskedStopSignal = 2;
} // namespace

std::vector<JobOutcome> ModuleLink::fetchEach(const std::vector<Ipv4>& addresses,
                                              const char* label) {
    Engine engine = makeEngine();
    std::vector<JobId> jobs;
    for (const Ipv4& address : addresses)
        jobs.push_back(engine.fetch(PeerAddress{address, ModulePort}));
    run(engine, label, jobs.size());
    // Outcomes are read in the order the jobs were queued, not the order they finished, so entry i
    // belongs to address i.
    std::vector<JobOutcome> out;
    for (JobId job : jobs)
        out.push_back(engine.outcome(job));
    return out;
}

int ModuleLink::stoppedStatus() const {
    // A signal the process received takes precedence: SIGTERM (15) gives 143 even when a stop of
    // this run was asked as well.
    int signal = process_.stopSignal ? process_.stopSignal() : 0;
    if (signal == 0 && runStopAsked && runStopAsked())
        signal = AskedStopSignal;
    return signal == 0 ? 0 : 128 + signal;
}

bool ModuleLink::reportDrops() const {
    if (kernelDrops == 0)
        return false;
    sayError("the kernel dropped " + std::to_string(kernelDrops) +
             " replies: the receive buffer was full, so the listing may be incomplete");
    sayNote("Raise net.core.rmem_max (e2r-fleet doctor shows the buffer granted), or sweep at a "
            "lower --rate, and run it again.");
    return true;
}

// The subnets are worked out once for the whole list. The first address with a problem ends the
// check, and an empty list passes.
bool ModuleLink::canAsk(const std::vector<Ipv4>& addresses) const {
    const std::vector<Subnet> local = subnetsOf(interfaces());
    for (const Ipv4& address : addresses) {
        if (const auto why = localBroadcastProblem(address, local)) {
            sayError(*why);
            return false;
        }
    }
    return true;
}

std::string ModuleLink::interfaceName(std::uint32_t index) const {
    for (const platform::InterfaceInfo& i : interfaces()) {
        if (i.index == index)
            return i.name;
    }
    return "";
}

std::vector<Subnet> ModuleLink::interfaceSubnets(std::uint32_t index) const {
    std::vector<Subnet> out;
    for (const platform::InterfaceInfo& i : interfaces()) {
        // Index 0 matches no interface here. An interface with several addresses gives one subnet
        // for each.
        if (i.index == index && index != 0)
            out.push_back(subnetOf(i));
    }
    return out;
}

} // namespace e2r::fleet
