/*
 * Push and pop shift whole replies along one path of the heap and write the moving one once, where
 * its path ends.
 */
#include "schedule.hpp"

namespace e2r::sim {

namespace {

bool dueBefore(const PendingReply& a, const PendingReply& b) {
    return a.dueNs != b.dueNs ? a.dueNs < b.dueNs : a.order < b.order;
}

} // namespace

bool schedulePush(Schedule& s, std::uint64_t dueNs, const Reply& reply) {
    if (s.count == ScheduleCapacity)
        return false;
    // Taken after the capacity check, so a refused push uses up no order number.
    const PendingReply item{dueNs, s.nextOrder++, reply};
    std::size_t at = s.count++;
    while (at > 0) {
        std::size_t parent = (at - 1) / 2;
        if (!dueBefore(item, s.items[parent]))
            break;
        s.items[at] = s.items[parent];
        at = parent;
    }
    s.items[at] = item;
    return true;
}

const PendingReply& scheduleTop(const Schedule& s) {
    return s.items[0];
}

PendingReply schedulePop(Schedule& s) {
    PendingReply top = s.items[0];
    // The last reply refills the gap at the root: with due times 10, 30, 20, 40, popping 10 lifts
    // 20 to the root and puts 40 at index 2.
    PendingReply last = s.items[--s.count];
    std::size_t at = 0;
    while (true) {
        std::size_t child = 2 * at + 1;
        if (child >= s.count)
            break;
        // The earlier child must rise, or it would end up below a later one.
        if (child + 1 < s.count && dueBefore(s.items[child + 1], s.items[child]))
            ++child;
        if (!dueBefore(s.items[child], last))
            break;
        s.items[at] = s.items[child];
        at = child;
    }
    if (s.count > 0)
        s.items[at] = last;
    return top;
}

} // namespace e2r::sim
