#include "fleet/run_bound.hpp"

#include <gtest/gtest.h>

namespace {

using e2r::fleet::scanRunBound;

constexpr std::int64_t Fetch = 1000;
constexpr std::int64_t Floor = 15 * 60 * 1000;

TEST(ScanRunBound, AnOrdinaryScanKeepsTheRunnersOwnBound) {
    EXPECT_EQ(scanRunBound(1, 10, 0, 1000, Fetch, Floor), Floor);
    EXPECT_EQ(scanRunBound(3, 10, 4096, 2000, Fetch, Floor), Floor);
}

TEST(ScanRunBound, ALongSearchOrSweepAskedForIsNotCutShort) {
    // --max-wait 3600: one hour of search, a fetch limit and a minute of room.
    EXPECT_EQ(scanRunBound(1, 3600, 0, 1000, Fetch, Floor), 3600 * 1000 + Fetch + 60'000);
    // A /12 at the default rate: 1,048,576 requests take 1,048.576 s, twice with two rounds.
    EXPECT_EQ(scanRunBound(2, 10, 1u << 20, 1000, Fetch, Floor),
              2 * 10'000 + 2 * 1'048'576 + Fetch + 60'000);
}

} // namespace
