// The schedule of delayed replies: earliest first, replies due at the same moment in the
// order they were put in, and a full schedule refusing more.
#include "schedule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace e2r::sim {
namespace {

Reply replyNumbered(std::size_t n) {
    Reply r{};
    r.module = n; // tells the replies apart
    return r;
}

// Pops everything: the (due time, number) of each reply in the order they come out.
std::vector<std::pair<std::uint64_t, std::size_t>> drain(Schedule& s) {
    std::vector<std::pair<std::uint64_t, std::size_t>> out;
    while (s.count > 0) {
        const std::uint64_t topDue = scheduleTop(s).dueNs;
        const PendingReply p = schedulePop(s);
        EXPECT_EQ(p.dueNs, topDue);
        out.emplace_back(p.dueNs, p.reply.module);
    }
    return out;
}

// The order a correct schedule gives: by due time, ties in the order of pushing.
std::vector<std::pair<std::uint64_t, std::size_t>>
expectedOrder(const std::vector<std::uint64_t>& dues) {
    std::vector<std::pair<std::uint64_t, std::size_t>> out;
    for (std::size_t i = 0; i < dues.size(); ++i)
        out.emplace_back(dues[i], i);
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

TEST(SimSchedule, EarliestFirstAndTiesInArrivalOrder) {
    const std::vector<std::vector<std::uint64_t>> cases = {
        {},
        {5},
        {3, 1, 2},
        {7, 7, 7, 7},             // all at one moment
        {1, 2, 3, 4, 5, 6, 7, 8}, // already in order
        {8, 7, 6, 5, 4, 3, 2, 1}, // reversed
        {4, 1, 4, 1, 4, 1, 0, 9}, // ties among others
        {100, 50, 100, 50, 25, 100, 25, 50, 0},
    };
    auto s = std::make_unique<Schedule>();
    for (const auto& dues : cases) {
        for (std::size_t i = 0; i < dues.size(); ++i)
            ASSERT_TRUE(schedulePush(*s, dues[i], replyNumbered(i)));
        EXPECT_EQ(s->count, dues.size());
        EXPECT_EQ(drain(*s), expectedOrder(dues)) << dues.size() << " replies";
    }
}

TEST(SimSchedule, ManyRepliesWithRepeatedDueTimes) {
    std::vector<std::uint64_t> dues;
    for (std::uint64_t i = 0; i < 5000; ++i)
        dues.push_back((i * 7919) % 97); // a scramble with about 50 replies per moment
    auto s = std::make_unique<Schedule>();
    for (std::size_t i = 0; i < dues.size(); ++i)
        ASSERT_TRUE(schedulePush(*s, dues[i], replyNumbered(i)));
    EXPECT_EQ(drain(*s), expectedOrder(dues));
}

TEST(SimSchedule, PushesBetweenPopsKeepTheOrder) {
    auto s = std::make_unique<Schedule>();
    ASSERT_TRUE(schedulePush(*s, 30, replyNumbered(0)));
    ASSERT_TRUE(schedulePush(*s, 10, replyNumbered(1)));
    EXPECT_EQ(schedulePop(*s).reply.module, 1u);
    ASSERT_TRUE(schedulePush(*s, 30, replyNumbered(2))); // due with 0, pushed after it
    ASSERT_TRUE(schedulePush(*s, 20, replyNumbered(3)));
    ASSERT_TRUE(schedulePush(*s, 5, replyNumbered(4)));
    EXPECT_EQ(drain(*s), (std::vector<std::pair<std::uint64_t, std::size_t>>{
                             {5, 4}, {20, 3}, {30, 0}, {30, 2}}));
}

TEST(SimSchedule, KeepsTheWholeReply) {
    auto s = std::make_unique<Schedule>();
    Reply r{};
    r.module = 7;
    r.kind = RequestKind::Store;
    r.to = Endpoint{Ipv4{10, 0, 0, 33}, 1022};
    r.from = Endpoint{Ipv4{10, 0, 0, 9}, 5000};
    r.copies = 3;
    r.size = 1500;
    r.junkFirst = true;
    for (std::size_t i = 0; i < ConfigSize; ++i)
        r.snapshot[i] = static_cast<std::uint8_t>(0xA0 + i);
    ASSERT_TRUE(schedulePush(*s, 9, r));
    ASSERT_TRUE(schedulePush(*s, 1, replyNumbered(1)));
    EXPECT_EQ(schedulePop(*s).reply.module, 1u);
    const Reply got = schedulePop(*s).reply;
    EXPECT_EQ(got.module, r.module);
    EXPECT_EQ(got.kind, r.kind);
    EXPECT_EQ(got.to.address, r.to.address);
    EXPECT_EQ(got.to.port, r.to.port);
    EXPECT_EQ(got.from.address, r.from.address);
    EXPECT_EQ(got.from.port, r.from.port);
    EXPECT_EQ(got.copies, r.copies);
    EXPECT_EQ(got.size, r.size);
    EXPECT_EQ(got.junkFirst, r.junkFirst);
    EXPECT_EQ(got.snapshot, r.snapshot);
}

TEST(SimSchedule, FullRefusesAndKeepsWhatItHas) {
    auto s = std::make_unique<Schedule>();
    for (std::size_t i = 0; i < ScheduleCapacity; ++i)
        ASSERT_TRUE(schedulePush(*s, ScheduleCapacity - i, replyNumbered(i)));
    EXPECT_FALSE(schedulePush(*s, 0, replyNumbered(ScheduleCapacity)));
    EXPECT_EQ(s->count, ScheduleCapacity);
    EXPECT_EQ(scheduleTop(*s).reply.module, ScheduleCapacity - 1); // the refused one is not in
    EXPECT_EQ(schedulePop(*s).dueNs, 1u);
    EXPECT_TRUE(schedulePush(*s, 0, replyNumbered(ScheduleCapacity))); // room again
    std::uint64_t previous = 0;
    std::size_t popped = 0;
    while (s->count > 0) {
        const std::uint64_t due = schedulePop(*s).dueNs;
        EXPECT_GE(due, previous);
        previous = due;
        ++popped;
    }
    EXPECT_EQ(popped, ScheduleCapacity);
}

} // namespace
} // namespace e2r::sim
