// The start banner: a line feed, then eleven framed lines of 51 or 52 characters (591 with
// their line ends), the VEQ logo of '$' in lines 2 to 6 and the two lines of words.
#include "app/session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace e2r {
namespace {

constexpr std::size_t LogoFirst = 2, LogoLast = 6; // banner lines holding the logo
constexpr std::size_t LogoWidth = 35;

std::string blanks(std::size_t n) {
    return std::string(n, ' ');
}

// The eleven lines without their line ends; empty when the layout is not lines ending in
// "\r\n" behind a single line feed.
std::vector<std::string> bannerLines() {
    std::string_view text = bannerForTests();
    std::vector<std::string> lines;
    if (text.empty() || text.front() != '\n')
        return lines;
    text.remove_prefix(1);
    while (!text.empty()) {
        const std::size_t end = text.find("\r\n");
        if (end == std::string_view::npos)
            return {};
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end + 2);
    }
    return lines;
}

// The 35 logo columns of banner line n (1-based), between the two colons.
std::string logoRow(const std::vector<std::string>& lines, std::size_t n) {
    return lines[n - 1].substr(16, LogoWidth);
}

TEST(Banner, IsALineFeedThen591Characters) {
    const std::string_view text = bannerForTests();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.front(), '\n');
    EXPECT_EQ(text.size() - 1, 591U);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

TEST(Banner, HasElevenLinesOf51Or52Characters) {
    const auto lines = bannerLines();
    ASSERT_EQ(lines.size(), 11U);
    const std::size_t lengths[11] = {51, 52, 52, 52, 52, 52, 52, 52, 52, 51, 51};
    for (std::size_t i = 0; i < 11; ++i) {
        EXPECT_EQ(lines[i].size(), lengths[i]) << "line " << i + 1;
        EXPECT_EQ(lines[i].find_first_of("\r\n"), std::string::npos) << "line " << i + 1;
    }
}

TEST(Banner, FrameAndWordsAreExact) {
    const auto lines = bannerLines();
    ASSERT_EQ(lines.size(), 11U);
    EXPECT_EQ(lines[0], blanks(16) + "*" + std::string(33, '~') + "*");
    EXPECT_EQ(lines[6], blanks(15) + ":" + blanks(35) + ":");
    EXPECT_EQ(lines[7], blanks(15) + ":" + blanks(8) + "Ethernet to RS232" + blanks(10) + ":");
    EXPECT_EQ(lines[8], blanks(15) + ":" + blanks(6) + "Adapter Configuration" + blanks(8) + ":");
    EXPECT_EQ(lines[9], blanks(16) + "*" + blanks(33) + "*");
    EXPECT_EQ(lines[10], blanks(17) + std::string(33, '~') + " ");
    for (std::size_t n = LogoFirst; n <= LogoLast; ++n) {
        const std::string& line = lines[n - 1];
        ASSERT_EQ(line.size(), 52U);
        EXPECT_EQ(line.substr(0, 15), blanks(15)) << "line " << n;
        EXPECT_EQ(line[15], ':') << "line " << n;
        EXPECT_EQ(line[51], ':') << "line " << n;
    }
}

TEST(BannerLogo, IsDollarsInColumns5To31) {
    const auto lines = bannerLines();
    ASSERT_EQ(lines.size(), 11U);
    for (std::size_t n = LogoFirst; n <= LogoLast; ++n) {
        const std::string row = logoRow(lines, n);
        EXPECT_EQ(row.find_first_not_of(" $"), std::string::npos) << "line " << n;
        // Columns 1-4 and 32-35 are blank.
        EXPECT_EQ(row.substr(0, 4), blanks(4)) << "line " << n;
        EXPECT_EQ(row.substr(31, 4), blanks(4)) << "line " << n;
    }
}

TEST(BannerLogo, IsThreeLettersFiveLinesTallWithBlankColumnsBetween) {
    const auto lines = bannerLines();
    ASSERT_EQ(lines.size(), 11U);
    // A column is inked when any logo row has a '$' in it; letters are runs of inked columns.
    std::vector<bool> inked(LogoWidth, false);
    for (std::size_t n = LogoFirst; n <= LogoLast; ++n) {
        const std::string row = logoRow(lines, n);
        for (std::size_t col = 0; col < LogoWidth; ++col)
            if (row[col] == '$')
                inked[col] = true;
    }
    struct Run {
        std::size_t first, last; // 0-based columns
    };
    std::vector<Run> letters;
    for (std::size_t col = 0; col < LogoWidth; ++col) {
        if (!inked[col])
            continue;
        if (!letters.empty() && letters.back().last + 1 == col)
            letters.back().last = col;
        else
            letters.push_back({col, col});
    }
    ASSERT_EQ(letters.size(), 3U) << "V, E and Q, each separated by blank columns";
    // Each letter has ink in its top row (line 2) and its bottom row (line 6).
    for (const Run& letter : letters)
        for (std::size_t n : {LogoFirst, LogoLast}) {
            const std::string part =
                logoRow(lines, n).substr(letter.first, letter.last - letter.first + 1);
            EXPECT_NE(part.find('$'), std::string::npos)
                << "letter at column " << letter.first + 1 << ", line " << n;
        }
}

} // namespace
} // namespace e2r
