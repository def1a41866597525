// The engine's search: every broadcast target at once per try, several tries a round, one
// quiet timer for all of them, rounds, the bound on the whole wait, `expect`, and the replies
// kept once each in a room fixed when the search starts.
#pragma once

#include "fleet/engine/engine.hpp"
#include "fleet/engine/flat_key_set.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace e2r::fleet::exchange {

class Search {
  public:
    explicit Search(TrafficCounts& traffic) : traffic_(traffic) {}

    // False while one is asked for or runs. It begins at the next step.
    bool start(SearchPlan plan);
    // Sends the round's requests (at most `budget`, which it lowers) and ends the search when
    // it fell quiet, met `expect` or reached its bound. Returns when to call again.
    Millis step(Millis now, std::vector<Outgoing>& out, std::size_t& budget);
    bool listening() const { return active_; }
    // A 26-byte search reply that arrived while listening.
    void take(Millis now, const Incoming& in);
    void stop(Millis now); // no new round; a running search ends now
    bool idle() const { return !requested_ && !active_; }

    const std::vector<SearchReply>& replies() const { return replies_; }
    const SearchStatus& status() const { return status_; }

  private:
    void end(Millis now);
    void beginRound(Millis now);
    void beginTry(Millis now);
    Millis nextTryAt() const; // NoWake: no more tries this round
    void judgeLastTry(Millis now);

    TrafficCounts& traffic_;
    bool requested_ = false;
    bool active_ = false;
    SearchPlan plan_;
    SearchStatus status_;
    std::vector<SearchReply> replies_;
    std::vector<std::int32_t> slots_; // open addressing over replies_, -1 empty
    flat::FlatKeySet macs_;
    std::size_t targetsSent_ = 0; // of the current try
    int triesInRound_ = 0;
    Millis lastTryAt_ = 0;
    std::size_t macsBeforeTry_ = 0; // distinct MACs when the last try was sent
    bool triesOver_ = false;        // no more tries this round
    Millis start_ = 0;
    Millis quietFrom_ = 0;
};

} // namespace e2r::fleet::exchange
