// The word reader over any byte stream, delivered in chunks of any size as a line-buffered
// standard input hands them over.
// Input: byte 0 picks the largest chunk (1 << (byte & 15), at most what the reader asks
// for), byte 1 seeds the chunk sizes below it; the rest is the stream. The stream ends for
// good after its last byte.
// Holds: the reader returns the stream's white-space delimited words in order, each cut to
// its first 255 bytes, zero-terminated within the 256-byte word and free of white space;
// then it returns false, and keeps returning false, leaving the word as it was. The source
// is only ever asked to fill the reader's own buffer; nothing is written around the word or
// the reader.
#include "console/word_reader.hpp"
#include "fuzz_support.hpp"

#include <vector>

namespace {

using Word = std::vector<std::uint8_t>;

// The reference: maximal runs of bytes other than the six white-space values.
std::vector<Word> wordsOf(const std::uint8_t* stream, std::size_t size) {
    std::vector<Word> words;
    bool inWord = false;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = stream[i];
        const bool white = b == 9 || b == 10 || b == 11 || b == 12 || b == 13 || b == 32;
        if (white) {
            inWord = false;
            continue;
        }
        if (!inWord)
            words.emplace_back();
        inWord = true;
        if (words.back().size() < e2r::WordCapacity)
            words.back().push_back(b);
    }
    return words;
}

struct ChunkedStream {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint32_t random;
    std::size_t largestChunk;
    const std::uint8_t* bufferBegin; // the reader's buffer, the only place it may be filled
    const std::uint8_t* bufferEnd;
};

std::size_t readChunk(void* context, std::uint8_t* into, std::size_t capacity) {
    auto& s = *static_cast<ChunkedStream*>(context);
    FUZZ_CHECK(capacity > 0, "the reader asked for zero bytes, which reads as the end");
    FUZZ_CHECK(into >= s.bufferBegin && capacity <= static_cast<std::size_t>(s.bufferEnd - into),
               "the reader offered room outside its own buffer");
    s.random = s.random * 1103515245U + 12345U;
    std::size_t n = 1 + (s.random >> 8) % s.largestChunk;
    if (n > capacity)
        n = capacity;
    if (n > s.size - s.at)
        n = s.size - s.at;
    for (std::size_t i = 0; i < n; ++i)
        into[i] = s.data[s.at + i];
    s.at += n;
    return n;
}

bool isWhite(std::uint8_t b) {
    return b == 9 || b == 10 || b == 11 || b == 12 || b == 13 || b == 32;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::InputCursor in{data, size};
    const std::uint8_t chunking = in.byte();
    const std::uint8_t seed = in.byte();
    const std::uint8_t* stream = data + in.at;
    const std::size_t streamSize = in.remaining();

    auto guardedReader = std::make_unique<fuzz::Guarded<e2r::WordReader>>();
    auto guardedWord = std::make_unique<fuzz::Guarded<e2r::InputWord>>();
    e2r::WordReader& reader = guardedReader->value;
    e2r::InputWord& word = guardedWord->value;
    // What an earlier, longer word left behind the terminator.
    for (std::size_t i = 0; i < word.text.size(); ++i)
        word.text[i] = static_cast<std::uint8_t>('a' + i % 26);
    word.text[word.text.size() - 1] = 0;

    ChunkedStream source{stream,
                         streamSize,
                         0,
                         seed,
                         std::size_t{1} << (chunking & 15U),
                         reader.buffer.data(),
                         reader.buffer.data() + reader.buffer.size()};
    const std::vector<Word> expected = wordsOf(stream, streamSize);

    auto readOnce = [&]() {
        const bool got = e2r::readWordFrom(reader, word, readChunk, &source);
        FUZZ_CHECK(guardedWord->guardsIntact(), "bytes around the input word were overwritten");
        FUZZ_CHECK(guardedReader->guardsIntact(), "bytes around the word reader were overwritten");
        FUZZ_CHECK(reader.start <= reader.end && reader.end <= reader.buffer.size(),
                   "the reader's pending bytes lie outside its buffer");
        return got;
    };

    for (const Word& want : expected) {
        FUZZ_CHECK(readOnce(), "the reader ended before the stream's last word");
        // A word may hold zero bytes of its own; the reference word's length decides.
        FUZZ_CHECK(want.size() < word.text.size() && word.text[want.size()] == 0,
                   "the word is not zero-terminated where the stream's word ends");
        for (std::size_t i = 0; i < want.size(); ++i) {
            FUZZ_CHECK(!isWhite(word.text[i]), "the word holds a white-space byte");
            FUZZ_CHECK(word.text[i] == want[i], "the word differs from the stream's word");
        }
    }
    for (int again = 0; again < 3; ++again) {
        const e2r::InputWord before = word;
        FUZZ_CHECK(!readOnce(), "the reader returned a word the stream does not hold");
        FUZZ_CHECK(fuzz::sameBytes(word.text, before.text),
                   "a read at the end of the input changed the word");
    }
    FUZZ_CHECK(source.at == source.size, "the reader ended before taking the whole stream");
    return 0;
}
