// The junk: the generator's bytes, and the length and source of each datagram of a burst.
#include "junk.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace e2r::sim {
namespace {

TEST(SimJunk, GeneratorIsSplitmix64) {
    // The first outputs of splitmix64 seeded with 0, as its reference code gives them.
    JunkGenerator g{0};
    EXPECT_EQ(nextRandom(g), 0xE220A8397B1DCDAFULL);
    EXPECT_EQ(nextRandom(g), 0x6E789E6AA1B965F4ULL);
    EXPECT_EQ(nextRandom(g), 0x06C45D188009454FULL);
}

TEST(SimJunk, BytesAreDrawsLowByteFirstAndAShortTailTakesAWholeDraw) {
    JunkGenerator g{0};
    std::vector<std::uint8_t> bytes(13, 0xEE);
    fillRandom(g, bytes.data(), 5);
    fillRandom(g, bytes.data() + 5, 8);
    const std::vector<std::uint8_t> expected{
        0xAF, 0xCD, 0x1D, 0x7B, 0x39,                  // the first draw, its low five bytes
        0xF4, 0x65, 0xB9, 0xA1, 0x6A, 0x9E, 0x78, 0x6E // the second draw whole
    };
    EXPECT_EQ(bytes, expected);
    fillRandom(g, bytes.data(), 0);
    EXPECT_EQ(nextRandom(g), 0x06C45D188009454FULL) << "an empty datagram draws nothing";
}

TEST(SimJunk, TheSeedDecides) {
    auto draw = [](std::uint64_t seed) {
        JunkGenerator g{seed};
        std::vector<std::uint8_t> bytes(1500);
        fillRandom(g, bytes.data(), bytes.size());
        return bytes;
    };
    EXPECT_EQ(draw(7), draw(7));
    EXPECT_NE(draw(7), draw(8));
}

TEST(SimJunk, BurstLengthsRunZeroTo1500InTurn) {
    const std::pair<std::uint32_t, std::size_t> cases[] = {
        {0, 0}, {1, 1}, {1500, 1500}, {1501, 0}, {1502, 1}, {3003, 1}, {999999, 999999 % 1501}};
    for (const auto& [k, length] : cases)
        EXPECT_EQ(junkLength(k), length) << "datagram " << k;
}

TEST(SimJunk, SourcesTakeTurns) {
    auto m = std::make_unique<ModuleEntry>();
    std::string error;
    ASSERT_TRUE(
        parseModuleLine("ip=10.0.0.5 junk=9 junk-from=10.0.0.7,10.0.0.8,10.0.0.9", 1, *m, error));
    const Ipv4 expected[] = {
        {10, 0, 0, 7}, {10, 0, 0, 8}, {10, 0, 0, 9}, {10, 0, 0, 7}, {10, 0, 0, 8}};
    for (std::uint32_t k = 0; k < 5; ++k)
        EXPECT_EQ(junkSource(*m, k), expected[k]) << "datagram " << k;

    ASSERT_TRUE(parseModuleLine("ip=10.0.0.5 junk=9 reply-from=10.0.0.9", 1, *m, error));
    EXPECT_EQ(junkSource(*m, 0), (Ipv4{10, 0, 0, 5}));
    EXPECT_EQ(junkSource(*m, 1), (Ipv4{10, 0, 0, 5}));
}

} // namespace
} // namespace e2r::sim
