// Fixed-room hashing for the engine: a 64-bit mixer, the table size for a number of
// entries, and a set of 64-bit keys that never allocates once made (the search's MACs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace e2r::fleet::flat {

inline std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

inline std::size_t tableSizeFor(std::size_t entries) {
    std::size_t size = 16;
    while (size < entries * 2)
        size *= 2;
    return size;
}

// An open-addressing set of 64-bit keys with room fixed at creation: inserting never
// allocates. Holds at most half its slots; insert reports false when full.
class FlatKeySet {
  public:
    void reset(std::size_t capacity) {
        slots_.assign(tableSizeFor(capacity), Empty);
        count_ = 0;
        limit_ = capacity;
    }
    // True when the key was new and went in.
    bool insert(std::uint64_t key) {
        if (slots_.empty())
            return false;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = mix(key) & mask;; at = (at + 1) & mask) {
            if (slots_[at] == key + 1)
                return false;
            if (slots_[at] == Empty) {
                if (count_ >= limit_)
                    return false;
                slots_[at] = key + 1;
                ++count_;
                return true;
            }
        }
    }
    std::size_t size() const { return count_; }

  private:
    static constexpr std::uint64_t Empty = 0; // keys are stored plus one; a MAC is 48 bits
    std::vector<std::uint64_t> slots_;
    std::size_t count_ = 0;
    std::size_t limit_ = 0;
};

} // namespace e2r::fleet::flat
