// Words typed at prompts, taken from a line-buffered byte stream (standard input).
// What is left of a line after a word stays pending for the next word read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace e2r {

inline constexpr std::size_t WordCapacity = 255;

// One typed word and the zero byte behind it; every read refills it from its start.
struct InputWord {
    std::array<std::uint8_t, WordCapacity + 1> text{};
    std::size_t length() const;
};

inline bool isWhiteSpace(std::uint8_t b) {
    return b == ' ' || (b >= 9 && b <= 13);
}

// Bytes read from the stream and not yet taken.
struct WordReader {
    std::array<std::uint8_t, 4096> buffer{};
    std::size_t start = 0;
    std::size_t end = 0;
};

// Fills `into` with up to `capacity` bytes; returns how many, 0 at the end of the input.
using ReadSource = std::size_t (*)(void* context, std::uint8_t* into, std::size_t capacity);

// Takes the next white-space delimited word. A word longer than the InputWord keeps its
// first 255 bytes and the rest of it is read and dropped. Returns false, leaving the word
// as it was, when the input ends before a word begins.
bool readWordFrom(WordReader& reader, InputWord& word, ReadSource source, void* context);

} // namespace e2r
