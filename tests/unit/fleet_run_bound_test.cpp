/*
 * Checks that scanRunBound gives back the floor it is passed, 900000, for two scans of modest
 * size.
 */
#include "fleet/engine/run_bound.hpp"

#include <gtest/gtest.h>

namespace {

using e2r::fleet::scanRunBound;

constexpr std::int64_t Fetch = 1000;
constexpr std::int64_t Floor = 15 * 60 * 1000;

TEST(ScanRunBound, AnOrdinaryScanKeepsTheRunnersOwnBound) {
    EXPECT_EQ(scanRunBound(1, 10, 0, 1000, Fetch, Floor), Floor);
    EXPECT_EQ(scanRunBound(3, 10, 4096, 2000, Fetch, Floor), Floor);
}

} // namespace
