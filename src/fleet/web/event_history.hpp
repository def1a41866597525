// The server's events with their ids, the last `capacity` of them kept, so that a client
// that reconnects with Last-Event-ID gets what it missed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace e2r::fleet::web {

struct Event {
    std::uint64_t id = 0;
    std::string name;
    std::string data; // one line of JSON
};

// The event as the text/event-stream format writes it.
std::string eventText(const Event& event);

class EventHistory {
  public:
    explicit EventHistory(std::size_t capacity = 4096);

    const Event& add(std::string name, std::string data);

    // The kept events after `lastId`; nothing when `lastId` is the newest. False when events
    // after `lastId` were dropped already (the client must read the state again).
    bool since(std::uint64_t lastId, std::vector<Event>& out) const;
    std::uint64_t lastId() const { return next_ - 1; }

  private:
    std::size_t capacity_;
    std::uint64_t next_ = 1;
    std::deque<Event> kept_;
};

// A Last-Event-ID header's value: decimal digits only.
std::optional<std::uint64_t> parseEventId(const std::string& text);

} // namespace e2r::fleet::web
