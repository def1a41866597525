/*
 * Numbers events from 1, keeps the newest of them up to a fixed capacity, and replays those after
 * a given id when a client reconnects.
 */
#include "fleet/web/event_history.hpp"

namespace e2r::fleet::web {

std::string eventText(const Event& event) {
    return "id: " + std::to_string(event.id) + "\nevent: " + event.name + "\ndata: " + event.data +
           "\n\n";
}

EventHistory::EventHistory(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

const Event& EventHistory::add(std::string name, std::string data) {
    if (kept_.size() == capacity_)
        kept_.pop_front();
    kept_.push_back(Event{next_++, std::move(name), std::move(data)});
    return kept_.back();
}

bool EventHistory::since(std::uint64_t lastId, std::vector<Event>& out) const {
    // With events 7 to 10 kept, 10 gives nothing and true. 6 gives all four and true; 5 gives the
    // same four but false, since 6 is gone. 11 was not issued yet and gives false.
    if (lastId >= next_ - 1)
        return lastId == next_ - 1;
    const std::uint64_t oldest = kept_.empty() ? next_ : kept_.front().id;
    for (const Event& e : kept_) {
        if (e.id > lastId)
            out.push_back(e);
    }
    return lastId + 1 >= oldest;
}

std::optional<std::uint64_t> parseEventId(const std::string& text) {
    // Nineteen digits fit in 64 bits, so the sum below cannot overflow.
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

} // namespace e2r::fleet::web
