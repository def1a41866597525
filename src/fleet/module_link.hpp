// What every run of exchanges a command makes shares, over an Exchanger: the engine's limits
// from the options, the progress line, the operator's stop requests, the replies the kernel
// dropped, the host's addresses and the disk the journal goes to. The fetches and the write
// pipeline take a link; a Session is one over the fleet's socket.
#pragma once

#include "fleet/engine/engine.hpp"
#include "fleet/exchanger.hpp"
#include "fleet/files/disk.hpp"
#include "fleet/options.hpp"
#include "fleet/values/scan_rows.hpp"
#include "fleet/writes/answer_log.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace e2r::fleet {

// What a run asks of the process it runs in: the process's own in a Session, none in tests.
struct ProcessFacts {
    std::function<int()> stopRequests; // how many stop requests arrived; none: never
    std::function<int()> stopSignal;   // the first request's signal, 0 while none came
    bool terminal = false;             // standard error is a terminal: a progress line
    // Ends the process at once with the status (a second stop request); none: std::_Exit.
    std::function<void(int)> stopNow;
};

// Blanks over the progress line.
void eraseProgressLine();

class ModuleLink {
  public:
    ModuleLink(const CommonOptions& common, Exchanger& exchanger, files::Disk& disk,
               ProcessFacts process = {});

    Engine makeEngine() const;
    // Runs the engine until idle, with a progress line on a terminal. `bound` (0: the
    // runner's own) cuts a run off whatever the engine says; a cut-off run sets `cutOff`.
    // A stop request (Ctrl+C, SIGTERM) lets what is in flight end and starts nothing new; a
    // second one ends the program at once, naming `journalPath` if set.
    // `onFinished`: called with each job as it finishes, in finishing order.
    void run(Engine& engine, const char* label, std::size_t jobs, Millis bound = 0,
             const std::function<void(JobId)>& onFinished = {});

    // A fetch from every address at once, in one run labelled `label`: each address's
    // outcome, in the addresses' order.
    std::vector<JobOutcome> fetchEach(const std::vector<Ipv4>& addresses, const char* label);

    // 0, or the exit status of a stopped run: 130 (SIGINT) or 143 (SIGTERM).
    int stoppedStatus() const;
    // Says how many replies the kernel dropped, if any, and what to do; true when it did.
    bool reportDrops() const;
    // False, with the reason said, when an address given is the broadcast address of one
    // of the host's subnets: a request there would reach every module on it.
    bool canAsk(const std::vector<Ipv4>& addresses) const;

    // Every IPv4 address of every interface of the host.
    const std::vector<platform::InterfaceInfo>& interfaces() const {
        return exchanger_.interfaces();
    }
    std::string interfaceName(std::uint32_t index) const;
    std::vector<Subnet> interfaceSubnets(std::uint32_t index) const;

    const CommonOptions& common;
    files::Disk& disk;           // where the journal goes
    bool cutOff = false;         // a run ended at its time bound: its results are not all there
    std::size_t kernelDrops = 0; // replies the kernel dropped (Linux counts them)
    std::string journalPath;     // the journal written before the first store, if any
    bool storing = false;        // a run of stores is under way
    // Set (get, set): every record received is noted there.
    AnswerLog* answers = nullptr;
    // Set: called as datagrams arrive during run() (the server's live scan rows).
    std::function<void(const Engine&)> onReceived;
    // Set (the server's Stop of one plan): true once a stop of this run alone is asked. It
    // counts as the operator's first stop request: nothing new starts, what is in flight
    // ends, and the run is stopped as by Ctrl+C (130); it never means "now".
    std::function<bool()> runStopAsked;

  private:
    Exchanger& exchanger_;
    ProcessFacts process_;
};

} // namespace e2r::fleet
