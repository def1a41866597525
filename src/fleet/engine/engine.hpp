// The fleet's exchange engine: many exchanges with many modules over one endpoint, as a pure
// state machine. Datagrams and the current time go in; datagrams to send and the time to
// wake come out. It performs no I/O and reads no clock, so it is tested in virtual time.
//
// The protocol carries no request identifiers: a reply is matched by its sender. Hence at
// most one exchange is in flight per module address, and every datagram is routed by its
// source address, through the protocol's reply rules, to the one exchange that may take it:
//   - a 26-byte datagram is a search reply (from anyone, while a search listens), never a
//     record or an acknowledgement;
//   - the 1-byte acknowledgement counts only for a store in flight to its sender;
//   - a configuration reply counts only for a fetch in flight to its sender, or for the
//     sweep's fetch to that address;
//   - everything else is a stray, counted and dropped.
//
// Usage: submit jobs (fetch, write), start a search and/or a sweep, then call step() and
// receive() as time passes (the runner does this over the socket) until idle(). Results are
// read from the engine afterwards, or as they complete through takeCompletions().
//
// Its rooms, in engine/: router.cpp (this interface, routing and step), job_table (the jobs),
// search, sweep, outcome_words.cpp (describe) and search_targets.cpp (addSearchTargets).
#pragma once

#include "fleet/values/ipv4.hpp"
#include "protocol/records.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace e2r::fleet {

using Millis = std::int64_t; // a point on the runner's steady clock, in milliseconds
inline constexpr Millis NoWake = std::numeric_limits<Millis>::max();

inline constexpr Millis FetchLimit = 1000;  // each fetch request waits this long for its reply
inline constexpr Millis StoreLimit = 3000;  // each store request waits this long for its ack
inline constexpr Millis SearchQuiet = 3000; // a search ends this long after its last reply
// A datagram lost on a busy network is a module missed: each round of a search sends its
// request this many times, SearchTryGap apart, well within the quiet time.
inline constexpr int SearchTries = 3;
inline constexpr Millis SearchTryGap = 400;
inline constexpr int SearchExtraTries = 3; // more tries while a repeat still finds modules

struct Limits {
    Millis fetch = FetchLimit;
    Millis store = StoreLimit;
    int retries = 2;   // re-sends after each limit has passed without an answer
    int parallel = 64; // fetch and write jobs in flight at once (the sweep is not counted)
    // Read-back at a new address: how long to keep asking there. A module that takes a new
    // address restarts its network side first; 10 s covers that with room for a slow one.
    Millis settle = 10000;
    // > 0: once this many writes failed, nothing new starts (as stopStarting()): a plant
    // whose modules die mid-run is not written to the end.
    int maxFailures = 0;
};

// One datagram to send.
struct Outgoing {
    Ipv4 to{};
    std::uint16_t port = ModulePort;
    std::size_t length = 0;
    std::array<std::uint8_t, StoreRequestSize> bytes{};
};

// A received datagram with the interface it arrived on (0: not known).
struct Incoming {
    Datagram datagram;
    std::uint32_t interfaceIndex = 0;
};

// --- jobs: one fetch, or one store with its read-back --------------------------------------

using JobId = std::uint32_t;

enum class JobState { Queued, InFlight, Done };

enum class Result {
    Pending, // not done yet
    Fetched, // fetch: the whole record arrived
    Written, // write: acknowledged (or read back equal after a lost acknowledgement), and
             // read back equal when a read-back was asked for
    Failed,  // see the reason
    // write: stored and acknowledged, but not (yet) seen at the new address the store gave
    // it: it may still be restarting there, or that address cannot be reached from here.
    NotYetSeen,
    NotAttempted, // a stop was asked before it started: nothing was sent for it
};

enum class Reason {
    None,
    NoReply,         // no reply to the fetch (after every retry)
    ShortReply,      // the module answered the fetch with fewer than 48 bytes
    LongReply,       // the module answered the fetch with more than 48 bytes
    NotAcknowledged, // no acknowledgement of the store (after every retry)
    NoReadBack,      // acknowledged, but no reply to the read-back fetch
    ReadBackDiffers, // acknowledged, but the record read back is not the one stored
    NotAtNewAddress, // acknowledged, but no reply at the new address within the settle time
    ReadBackShort,   // acknowledged, but the read-back reply was shorter than 48 bytes
    ReadBackLong,    // acknowledged, but the read-back reply was longer than 48 bytes
    CannotSend,      // the system refused to send to the module (no route, not permitted)
};

struct JobOutcome {
    Result result = Result::Pending;
    Reason reason = Reason::None;
    std::size_t replyLength = 0; // the offending reply's length for the Short/Long reasons
    ModuleConfig record;         // Fetched: the record; Written with verify: the record read back;
                                 // ReadBackDiffers: what was read back instead
    PeerAddress peer;            // the module's address and the port it last answered from
    std::uint32_t interfaceIndex = 0; // where its last reply arrived
    int requestsSent = 0;             // fetch and store requests, read-back included
    // Written: no acknowledgement came (after every retry), but the read-back found the
    // record stored.
    bool acknowledgementLost = false;
    std::string sendError; // CannotSend: the system's reason, e.g. "no route to 10.9.9.9: ..."
};

// The reason in words, e.g. "no reply to the fetch", "short reply: 20 bytes".
std::string describe(const JobOutcome& outcome);

struct WriteOptions {
    bool verify = true; // fetch again after the acknowledgement and compare all 48 bytes
    // Where the read-back fetch goes. None, or the store's own address: asked with the
    // fetch's retries. Another address (the store moves the module): asked there once every
    // fetch limit until `settle` has passed after the acknowledgement.
    std::optional<Ipv4> readBackAt;
};

// --- the search ----------------------------------------------------------------------------

struct SearchPlan {
    std::vector<PeerAddress> targets; // every broadcast address, all sent at once per try
    int rounds = 1;                   // each round sends again once the last one fell quiet
    // Within a round: the request goes to every target `tries` times, `tryGap` apart, and
    // then once more (at most `extraTries` times) whenever a repeat brought a MAC not heard
    // before it. A try falls within the quiet time: none is sent once the round fell quiet.
    int tries = SearchTries;
    Millis tryGap = SearchTryGap;
    int extraTries = SearchExtraTries;
    Millis quiet = SearchQuiet;   // a round ends this long after its last search reply
    Millis maxWait = 10000;       // the whole search ends at most this long after start
    std::size_t expect = 0;       // > 0: end as soon as this many distinct MACs answered
    std::size_t capacity = 65536; // distinct replies kept; later ones are counted only
};

struct SearchReply {
    ModuleSummary summary;
    PeerAddress sender;
    std::uint32_t interfaceIndex = 0;
    Millis at = 0; // arrival time of its first copy
    int round = 0; // 1-based round of its first copy
};

struct SearchStatus {
    bool started = false;
    bool done = false;
    bool expectMet = false; // ended because `expect` distinct MACs answered
    bool maxWaitReached = false;
    int roundsRun = 0;
    int triesSent = 0; // of every round
    std::size_t distinctMacs = 0;
    std::size_t duplicateCopies = 0; // replies equal to one already kept (same bytes, sender
                                     // address and interface): a module answers every try
    std::size_t dropped = 0;         // distinct replies beyond `capacity`
    Millis lastReplyAt = -1;         // -1: none
    Millis endedAt = -1;
};

// --- the sweep -----------------------------------------------------------------------------

struct SweepPlan {
    std::vector<Ipv4> addresses; // duplicates are sent to once
    int rate = 1000;             // requests a second
    int rounds = 1;              // the whole list again, right after the last request
    std::size_t capacity = 0;    // replies kept; 0: twice the number of addresses
};

struct SweepReply {
    Ipv4 address{};         // the address the request went to (and the reply came from)
    std::uint16_t port = 0; // the port it came from
    std::uint32_t interfaceIndex = 0;
    Millis at = 0;
    std::size_t length = 0; // ConfigSize: `record` is whole; otherwise it holds nothing
    ModuleConfig record;
};

struct SweepStatus {
    bool started = false;
    bool done = false;
    std::size_t requestsSent = 0;
    std::size_t dropped = 0; // replies beyond the capacity
    Millis lastRequestAt = -1;
    Millis endedAt = -1;
};

// --- what went by -------------------------------------------------------------------------

struct TrafficCounts {
    std::size_t received = 0;
    std::size_t strays = 0;        // matched no exchange
    std::size_t lateOrForeign = 0; // from a module address, but no exchange there could take it
    std::size_t sent = 0;
};

class Engine {
  public:
    explicit Engine(Limits limits = {});

    // Jobs wait in submission order for a free slot (Limits::parallel) and a free address.
    JobId fetch(PeerAddress module);
    JobId write(PeerAddress module, const ModuleConfig& record, WriteOptions options);

    // One search and one sweep at a time; starting one while the last runs replaces nothing
    // and returns false. Both start at the next step().
    bool startSearch(SearchPlan plan);
    bool startSweep(SweepPlan plan);

    // Feeds one datagram that arrived at `now`. The bytes are copied where kept.
    void receive(Millis now, const Incoming& in);

    // The system refused to send `sent`: no route to it, or not permitted, in the system's
    // words. The exchange it belongs to ends now with "no route to ADDR: WORDS" ("not
    // permitted to send to ADDR: WORDS") instead of waiting for a reply; a refused request
    // of the search or the sweep is left to its silence (and costs no allocation).
    enum class Refusal { NoRoute, NotPermitted };
    void sendFailed(const Outgoing& sent, Refusal refusal, const std::string& systemText);

    // Starts no new exchange from now on: queued jobs end NotAttempted, the search and the
    // sweep end; exchanges in flight (a store with its acknowledgement and read-back) go on
    // to their own end.
    void stopStarting();

    // Advances to `now`: starts what may start, re-sends and ends what has timed out, and
    // paces the sweep. Appends what to send to `out` (the caller sends it and clears it) and
    // returns when to call again at the latest (NoWake when idle). At most `sendBudget`
    // datagrams are appended (jobs, search and sweep together); when more are due it
    // returns `now`, and the rest go out at the next steps in their order.
    Millis step(Millis now, std::vector<Outgoing>& out, std::size_t sendBudget = 256);

    // Nothing queued, in flight, searching or sweeping.
    bool idle() const;

    // Jobs finished since the last call, in the order they finished.
    void takeCompletions(std::vector<JobId>& out);

    JobState state(JobId id) const;
    const JobOutcome& outcome(JobId id) const;
    std::size_t jobCount() const;

    const std::vector<SearchReply>& searchReplies() const;
    const SearchStatus& searchStatus() const;
    const std::vector<SweepReply>& sweepReplies() const;
    const SweepStatus& sweepStatus() const;
    const TrafficCounts& traffic() const;
    const Limits& limits() const;

    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

  private:
    struct State;
    std::unique_ptr<State> s_;
};

// The broadcast targets of a search on the interface's subnet: a.b.c.255 (the modules'
// convention, of the interface's own address) and, when the mask is not /24, the subnet's
// own broadcast address too (once, when they differ; not for a /31 or /32, which have none).
// Appends to `out`, skipping addresses already there.
void addSearchTargets(const Subnet& subnet, std::vector<PeerAddress>& out);

} // namespace e2r::fleet
