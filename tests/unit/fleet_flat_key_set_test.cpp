// The engine's fixed-room key set: each key once, no more than its room, and keys that
// collide in the table (the same low bits after mixing) kept apart.
#include "fleet/engine/flat_key_set.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace e2r::fleet::flat {
namespace {

TEST(FlatKeySet, TakesEachKeyOnceUpToItsRoom) {
    FlatKeySet set;
    EXPECT_FALSE(set.insert(1)) << "no room before reset";
    set.reset(3);
    EXPECT_TRUE(set.insert(0)) << "zero is a key like any other";
    EXPECT_FALSE(set.insert(0));
    EXPECT_TRUE(set.insert(0xFFFFFFFFFFFFULL)); // the largest MAC
    EXPECT_TRUE(set.insert(7));
    EXPECT_FALSE(set.insert(8)) << "full";
    EXPECT_FALSE(set.insert(7)) << "a key already in stays in";
    EXPECT_EQ(set.size(), 3U);
    set.reset(2);
    EXPECT_EQ(set.size(), 0U);
    EXPECT_TRUE(set.insert(7));
}

TEST(FlatKeySet, ManyKeysInTheirMinimumTable) {
    // 1000 keys in a table of 2048 slots: probing must find every key and every gap.
    FlatKeySet set;
    set.reset(1000);
    for (std::uint64_t k = 0; k < 1000; ++k)
        ASSERT_TRUE(set.insert(k * 0x10000ULL)) << k;
    for (std::uint64_t k = 0; k < 1000; ++k)
        ASSERT_FALSE(set.insert(k * 0x10000ULL)) << k;
    EXPECT_EQ(set.size(), 1000U);
    EXPECT_EQ(tableSizeFor(1000), 2048U);
    EXPECT_EQ(tableSizeFor(0), 16U);
}

} // namespace
} // namespace e2r::fleet::flat
