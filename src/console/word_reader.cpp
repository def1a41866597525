#include "console/word_reader.hpp"

namespace e2r {

std::size_t InputWord::length() const {
    std::size_t n = 0;
    while (n < WordCapacity && text[n] != 0)
        ++n;
    return n;
}

namespace {

// Makes at least one byte available; false at the end of the input.
bool refill(WordReader& r, ReadSource source, void* context) {
    if (r.start < r.end)
        return true;
    r.start = r.end = 0;
    r.end = source(context, r.buffer.data(), r.buffer.size());
    if (r.end > r.buffer.size())
        r.end = 0; // a source that claims more than it was given is taken as ended
    return r.end > 0;
}

} // namespace

bool readWordFrom(WordReader& r, InputWord& word, ReadSource source, void* context) {
    for (;;) {
        if (!refill(r, source, context))
            return false;
        if (!isWhiteSpace(r.buffer[r.start]))
            break;
        ++r.start;
    }
    std::size_t length = 0;
    // The white space that ends the word stays pending with the rest of its line.
    while (refill(r, source, context) && !isWhiteSpace(r.buffer[r.start])) {
        if (length < WordCapacity)
            word.text[length++] = r.buffer[r.start];
        ++r.start;
    }
    word.text[length] = 0;
    return true;
}

} // namespace e2r
