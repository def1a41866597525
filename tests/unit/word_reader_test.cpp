// Words from a line-buffered stream: white space is exactly bytes 9 to 13 and 32, what is
// left of a line waits for the next read, a word longer than 255 bytes keeps its first 255
// and loses the rest, and the end of the input leaves the word as it was.
#include "console/word_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace e2r {
namespace {

// Serves scripted chunks as a terminal hands over lines: one chunk per read at most, cut to
// the room the reader offers. An empty chunk is one read that reports the end of the input
// (Ctrl+D on a terminal); once the script is spent every read reports the end.
struct ScriptedSource {
    std::vector<std::string> chunks;
    std::size_t next = 0;
    std::size_t offset = 0; // into chunks[next], when the reader took it in parts
    int reads = 0;
};

std::size_t serve(void* context, std::uint8_t* into, std::size_t capacity) {
    auto& s = *static_cast<ScriptedSource*>(context);
    ++s.reads;
    if (s.next >= s.chunks.size())
        return 0;
    const std::string& chunk = s.chunks[s.next];
    const std::size_t n = std::min(capacity, chunk.size() - s.offset);
    std::copy_n(chunk.begin() + static_cast<std::ptrdiff_t>(s.offset), n, into);
    s.offset += n;
    if (s.offset == chunk.size()) {
        ++s.next;
        s.offset = 0;
    }
    return n;
}

std::string textOf(const InputWord& w) {
    return std::string(reinterpret_cast<const char*>(w.text.data()), w.length());
}

void fill(InputWord& w, const std::string& text) {
    w.text = {};
    std::copy(text.begin(), text.end(), w.text.begin());
}

const std::string word255(255, 'w');
const std::string word256 = std::string(255, 'l') + "X";
const std::string word1000 = std::string(255, 'm') + std::string(745, 'Y');
const std::string word5000 = std::string(255, 'h') + std::string(4745, 'Z'); // > the buffer

struct WordCase {
    const char* name;
    std::vector<std::string> chunks;
    // One entry per read: the word it takes, or nullopt where it must return false.
    std::vector<std::optional<std::string>> reads;
};

const WordCase wordCases[] = {
    {"TwoWordsOnOneLine", {"1.2.3.4 NAME\n"}, {"1.2.3.4", "NAME", std::nullopt}},
    {"WordSplitAcrossChunks", {"19", "2.168", ".1.5\n"}, {"192.168.1.5", std::nullopt}},
    {"BoundaryBetweenWords", {"abc", " def\n"}, {"abc", "def", std::nullopt}},
    {"BoundaryOnTheWhiteSpace", {"abc ", "def\n"}, {"abc", "def", std::nullopt}},
    {"AllSixWhiteSpaceBytes", {"\t\n\v\f\r word\t\v\f\rnext\n"}, {"word", "next", std::nullopt}},
    {"EmptyLinesAreSkipped", {"\n", "\n", "   \t\n", "X\n"}, {"X", std::nullopt}},
    {"OtherControlBytesAreWordBytes",
     {"a\x01"
      "b\x1c\x1f\x7f c\x85\xa0\xff\n"},
     {"a\x01"
      "b\x1c\x1f\x7f",
      "c\x85\xa0\xff", std::nullopt}},
    {"EndInsideAWord", {"abc"}, {"abc", std::nullopt, std::nullopt}},
    {"OnlyWhiteSpaceThenEnd", {" \t\r\n\n"}, {std::nullopt}},
    {"NoInputAtAll", {}, {std::nullopt, std::nullopt}},
    // On a terminal the operator can type on after Ctrl+D: each read tries again.
    {"InputGoesOnAfterAnEnd", {"one\n", "", "two\n"}, {"one", std::nullopt, "two", std::nullopt}},
    {"EndBetweenPartsOfAWord", {"ab", "", "cd\n"}, {"ab", "cd", std::nullopt}},
    {"Exactly255", {word255 + " next\n"}, {word255, "next", std::nullopt}},
    {"Exactly255AtTheEnd", {word255}, {word255, std::nullopt}},
    {"Longer256KeepsFirst255", {word256 + " next\n"}, {word256.substr(0, 255), "next"}},
    {"Long1000AcrossChunks",
     {word1000.substr(0, 100), word1000.substr(100, 300), word1000.substr(400) + "\tnext\n"},
     {word1000.substr(0, 255), "next", std::nullopt}},
    {"LongWordAtTheEnd", {word1000}, {word1000.substr(0, 255), std::nullopt}},
    {"LongerThanTheReadBuffer", {word5000 + "\nnext\n"}, {word5000.substr(0, 255), "next"}},
    {"ShortAfterLong", {word1000 + " ab\n"}, {word1000.substr(0, 255), "ab", std::nullopt}},
};

class WordRead : public ::testing::TestWithParam<WordCase> {};

TEST_P(WordRead, TakesTheScriptedWords) {
    const WordCase& k = GetParam();
    ScriptedSource source{k.chunks};
    WordReader reader;
    InputWord word;
    fill(word, "OLD.WORD");
    for (std::size_t i = 0; i < k.reads.size(); ++i) {
        const std::string before = textOf(word);
        const bool got = readWordFrom(reader, word, serve, &source);
        if (k.reads[i]) {
            ASSERT_TRUE(got) << "read " << i;
            EXPECT_EQ(textOf(word), *k.reads[i]) << "read " << i;
            EXPECT_EQ(word.text[k.reads[i]->size()], 0) << "read " << i;
        } else {
            EXPECT_FALSE(got) << "read " << i;
            EXPECT_EQ(textOf(word), before) << "read " << i << " changed the word";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Words, WordRead, ::testing::ValuesIn(wordCases),
                         [](const ::testing::TestParamInfo<WordCase>& testInfo) {
                             return std::string(testInfo.param.name);
                         });

TEST(WordReadPending, TheSecondWordOfALineNeedsNoFurtherRead) {
    ScriptedSource source{{"1.2.3.4 NAME\n", "later\n"}};
    WordReader reader;
    InputWord word;
    ASSERT_TRUE(readWordFrom(reader, word, serve, &source));
    const int readsAfterFirst = source.reads;
    ASSERT_TRUE(readWordFrom(reader, word, serve, &source));
    EXPECT_EQ(textOf(word), "NAME");
    EXPECT_EQ(source.reads, readsAfterFirst) << "the pending line was read again";
    ASSERT_TRUE(readWordFrom(reader, word, serve, &source));
    EXPECT_EQ(textOf(word), "later");
}

TEST(WordReadPending, AWordLongerThanTheBufferStillEndsAtItsOwnEnd) {
    // 5000 bytes cannot be held at once; the reader has to drop while it reads.
    ScriptedSource source{{word5000, " after\n"}};
    WordReader reader;
    InputWord word;
    ASSERT_TRUE(readWordFrom(reader, word, serve, &source));
    EXPECT_EQ(textOf(word), word5000.substr(0, 255));
    EXPECT_EQ(word.text[255], 0);
    ASSERT_TRUE(readWordFrom(reader, word, serve, &source));
    EXPECT_EQ(textOf(word), "after");
}

TEST(WordReadRefill, AShorterWordEndsAtItsOwnZeroByte) {
    ScriptedSource source{{"LONGWORD ab\n"}};
    WordReader reader;
    InputWord word;
    ASSERT_TRUE(readWordFrom(reader, word, serve, &source));
    ASSERT_TRUE(readWordFrom(reader, word, serve, &source));
    EXPECT_EQ(word.text[0], 'a');
    EXPECT_EQ(word.text[1], 'b');
    EXPECT_EQ(word.text[2], 0);
    EXPECT_EQ(word.length(), 2U);
}

} // namespace
} // namespace e2r
