// The replies that wait for their delay: a binary min-heap on (due time, arrival order) in
// fixed storage, so nothing is allocated while the simulator runs.
#pragma once

#include "module_answer.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace e2r::sim {

inline constexpr std::size_t ScheduleCapacity = 32768;

struct PendingReply {
    std::uint64_t dueNs = 0;
    std::uint64_t order = 0; // keeps replies due at the same moment in arrival order
    Reply reply{};
};

struct Schedule {
    std::array<PendingReply, ScheduleCapacity> items{};
    std::size_t count = 0;
    std::uint64_t nextOrder = 0;
};

// False when the schedule is full; the reply is then not kept.
bool schedulePush(Schedule& s, std::uint64_t dueNs, const Reply& reply);

// The earliest reply; only when count > 0.
const PendingReply& scheduleTop(const Schedule& s);

// Takes the earliest reply out; only when count > 0.
PendingReply schedulePop(Schedule& s);

} // namespace e2r::sim
