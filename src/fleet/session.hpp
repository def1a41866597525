// What every command that talks to modules shares: its options, the opened socket with the
// interfaces chosen, the scan (search and sweep merged into rows), fetching many records,
// and the verified write of many records (set, restore, apply).
#pragma once

#include "fleet/backup_file.hpp"
#include "fleet/engine.hpp"
#include "fleet/output/output.hpp"
#include "fleet/runner.hpp"
#include "fleet/scan_rows.hpp"
#include "fleet/writes/answer_log.hpp"
#include "fleet/writes/clash_check.hpp"
#include "fleet/writes/results.hpp"

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace e2r::fleet {

// Exit statuses.
inline constexpr int ExitOk = 0;
inline constexpr int ExitModuleProblem = 1; // a module failed, was not found, too few answered
inline constexpr int ExitUsage = 2;         // usage error, bad file, system failure

struct CommonOptions {
    std::vector<std::string> interfaces;
    bool json = false;
    bool csv = false;
    int retries = 2;
    int parallel = 64;
    double settle = 10;  // seconds: a module restarting at a new address, with room to spare
    int maxFailures = 0; // apply, restore: > 0: no store starts after this many failed
    Format format() const { return json ? Format::JsonArray : csv ? Format::Csv : Format::Table; }
};

struct ScanOptions {
    int rounds = 1;
    std::size_t expect = 0;
    std::vector<std::string> ranges;
    std::vector<std::string> hostsFiles;
    int rate = 1000;
    bool force = false;  // ranges wider than /16
    double maxWait = 10; // seconds
};

// Messages to standard error, prefixed with the program's name.
void sayError(const std::string& text);
void sayNote(const std::string& text);
void printOut(const std::string& text);

// The sweep's addresses from --range and --hosts; false (message written) on a bad one.
bool sweepAddresses(const ScanOptions& scan, std::vector<Ipv4>& out);

class Session {
  public:
    explicit Session(const CommonOptions& common);

    // Opens the socket and chooses the interfaces; on failure writes the cause (and the
    // remedy) and returns the exit status to end with.
    std::optional<int> open();

    Engine makeEngine() const;
    // False, with the reason said, when a scan has nothing to go on: no interface is up to
    // search on and no address to sweep.
    bool canScan(const std::vector<Ipv4>& sweep) const;
    // Runs the engine until idle, with a progress line on a terminal. `bound` (0: the
    // runner's own) cuts a run off whatever the engine says; a cut-off run sets `cutOff`.
    // A stop request (Ctrl+C, SIGTERM) lets what is in flight end and starts nothing new; a
    // second one ends the program at once, naming `journalPath` if set.
    // `onFinished`: called with each job as it finishes, in finishing order.
    void run(Engine& engine, const char* label, std::size_t jobs, Millis bound = 0,
             const std::function<void(JobId)>& onFinished = {});

    // 0, or the exit status of a stopped run: 130 (SIGINT) or 143 (SIGTERM).
    int stoppedStatus() const;
    // Says how many replies the kernel dropped, if any, and what to do; true when it did.
    bool reportDrops() const;
    // False, with the reason said, when an address given is the broadcast address of one
    // of the host's subnets: a request there would reach every module on it.
    bool canAsk(const std::vector<Ipv4>& addresses) const;

    std::string interfaceName(std::uint32_t index) const;
    std::vector<Subnet> interfaceSubnets(std::uint32_t index) const;

    const CommonOptions& common;
    Runner runner;
    std::vector<platform::InterfaceInfo> chosen;
    bool cutOff = false;         // a run ended at its time bound: its results are not all there
    std::size_t kernelDrops = 0; // replies the kernel dropped (Linux counts them)
    std::string journalPath;     // the journal written before the first store, if any
    bool storing = false;        // a run of stores is under way
    // Set (get, set): every record received is noted there.
    AnswerLog* answers = nullptr;
    // Set: called as datagrams arrive during run() (the server's live scan rows).
    std::function<void(const Engine&)> onReceived;
};

struct ScanResult {
    std::vector<ScanRow> rows;
    std::size_t distinctMacs = 0;
};
ScanResult scanPlant(Session& session, const ScanOptions& scan, const std::vector<Ipv4>& sweep);

// Fetches from every address at once: the records of those that answered, in the addresses'
// order, and each that did not named on standard error. False when one did not answer.
bool fetchRecords(Session& session, const std::vector<Ipv4>& addresses,
                  std::vector<ModuleConfig>& records);

// One module a verified write is for.
struct WriteTarget {
    std::optional<Mac> mac;      // the fetched record must carry it (restore, apply)
    std::optional<Ipv4> address; // none: not found
    std::string failure;         // set: the module ends failed with this reason, untouched
    // The fixed address the record to store names, where known before the fetch: the clash
    // check then refuses a move onto a held address before anything more is sent.
    std::optional<Ipv4> movesTo;
    // The record to store, given the one fetched.
    std::function<ModuleConfig(const ModuleConfig&)> desired;
    Reach reach; // how it was reached, for the journal (its `at` is `address`)
    // Why the run is refused, given the record fetched (a plan's value that may only keep
    // what the record holds); empty: not refused.
    std::function<std::string(const ModuleConfig&)> refusal;
};

struct WriteSettings {
    bool dryRun = false;
    bool verify = true;
    // Where the journal goes, a new file written before the first store; empty: a new
    // default name in the current folder.
    std::string journalPath;
    // Who answers where, for the clash check: the scan's holders; none (set, restore --to)
    // asks at each new address first.
    std::optional<std::vector<Holder>> holders;
    // Called once with each row (its target's index) as it becomes final, in the order the
    // rows end: those settled before any store (refused, unchanged, not found ...) when
    // the stores start or the run ends, each store's as it ends (the server's live events).
    std::function<void(std::size_t, const ResultRow&)> onRowDone;
};

struct WriteReport {
    std::vector<ResultRow> rows;
    int status = ExitOk;
};
WriteReport writeModules(Session& session, const std::vector<WriteTarget>& targets,
                         WriteSettings settings);

} // namespace e2r::fleet
