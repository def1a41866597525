// Turns the bytes a terminal sends into key codes, one byte at a time. Printable keys give
// their byte; keys without a character (arrows, function keys ...) give the two codes of
// the PC BIOS extended keyboard, a prefix 0 or 224 and a second code. Pure: no terminal,
// no clock. The caller says when "a short moment" has passed with no byte after a partial
// sequence, so that a lone Escape can be told from the start of a sequence.
// Every sequence it knows, and what each gives, stands in one table (key_decoder.cpp); the
// codes of the extended keys come from extended_keys.*.
#pragma once

#include "console/extended_keys.hpp"

#include <array>
#include <cstdint>

namespace e2r {

struct DecodeStep {
    KeyCodes keys;
    bool consumed = true; // false: the byte ended a broken sequence; feed it again
};

struct KeyDecoder {
    enum class State : std::uint8_t { Ground, Escape, Csi, Ss3, LinuxFunction };
    State state = State::Ground;
    std::array<std::uint8_t, 12> params{}; // parameter bytes of the sequence so far
    std::uint8_t paramLength = 0;
    bool overflow = false; // more parameter bytes than room: the sequence is skipped
};

// The time after which a partial sequence is taken as ended.
inline constexpr int EscapeMomentMilliseconds = 50;

DecodeStep decodeByte(KeyDecoder& d, std::uint8_t byte);
// No byte followed within the moment: a lone Escape gives 27; a partial sequence is
// dropped whole (ESC [ and ESC O alone give their two characters).
KeyCodes decodeMomentPassed(KeyDecoder& d);
inline bool decoderHoldsPartial(const KeyDecoder& d) {
    return d.state != KeyDecoder::State::Ground;
}

} // namespace e2r
