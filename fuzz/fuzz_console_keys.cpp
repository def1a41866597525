// The Windows console's key events, any run of them, through the pure mapping that turns
// them into key codes.
// Input: groups of eight bytes, one event each: flags (bit 0 key down; bits 1 to 5 Shift,
// left Ctrl, right Ctrl, left Alt, right Alt; bit 6 NumLock; bit 7 an enhanced key), the
// repeat count, the virtual-key code, the character (one UTF-16 unit) and the scan code,
// the last three little-endian.
// Holds: an event reports codes exactly when it left some pending; one press gives at most
// eight codes, and the codes pending are that press as many times as the repeat count says
// (0 counts as 1); an event with codes of its own gives those, a character outside the
// surrogate range its bytes in the code page, and an event that is no key nothing; and at
// every point a plain key still gives exactly its character, so no run of events swallows
// the keys after it.
#include "console/console_keys.hpp"
#include "fuzz_support.hpp"

#include <memory>
#include <vector>

namespace {

using e2r::ConsoleKeyEvent;
using e2r::ConsoleKeyReader;

// A code page of the target's own: UTF-8, so that every character has bytes and the two
// halves of a pair show as one four-byte character.
std::size_t utf8(const std::uint16_t* units, std::size_t count, std::uint8_t* bytes,
                 std::size_t capacity) {
    std::uint32_t c = units[0];
    if (count == 2)
        c = 0x10000 + ((units[0] - 0xD800U) << 10) + (units[1] - 0xDC00U);
    std::uint8_t out[4];
    std::size_t n = 0;
    if (c < 0x80) {
        out[n++] = static_cast<std::uint8_t>(c);
    } else if (c < 0x800) {
        out[n++] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
        out[n++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out[n++] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
        out[n++] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
        out[n++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    } else {
        out[n++] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
        out[n++] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
        out[n++] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
        out[n++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    }
    std::size_t written = 0;
    for (; written < n && written < capacity; ++written)
        bytes[written] = out[written];
    return written;
}

ConsoleKeyEvent eventFrom(fuzz::InputCursor& in) {
    const std::uint8_t flags = in.byte();
    ConsoleKeyEvent e;
    e.keyDown = (flags & 0x01) != 0;
    constexpr std::uint32_t states[] = {0x10, 0x08, 0x04, 0x02, 0x01, 0x20, 0x100};
    for (std::size_t bit = 0; bit < std::size(states); ++bit)
        if ((flags >> (bit + 1)) & 1U)
            e.controlKeyState |= states[bit];
    e.repeatCount = in.byte();
    e.virtualKeyCode = in.littleEndian16();
    e.unicodeChar = in.littleEndian16();
    e.virtualScanCode = in.littleEndian16();
    return e;
}

bool isSurrogate(std::uint16_t unit) {
    return unit >= 0xD800 && unit <= 0xDFFF;
}

std::vector<std::uint8_t> handOut(ConsoleKeyReader& r) {
    std::vector<std::uint8_t> codes;
    while (e2r::consoleCodePending(r))
        codes.push_back(e2r::nextConsoleCode(r));
    return codes;
}

// Whatever came before, the key x still gives exactly x.
void checkRecovers(const ConsoleKeyReader& now) {
    ConsoleKeyReader r = now;
    ConsoleKeyEvent x;
    x.keyDown = true;
    x.virtualKeyCode = 'X';
    x.unicodeChar = 'x';
    FUZZ_CHECK(e2r::takeConsoleKeyEvent(r, x, utf8), "the key x gave no codes");
    const std::vector<std::uint8_t> codes = handOut(r);
    FUZZ_CHECK(codes.size() == 1 && codes[0] == 'x', "the key x did not give exactly x");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto guarded = std::make_unique<fuzz::Guarded<ConsoleKeyReader>>();
    ConsoleKeyReader& reader = guarded->value;
    fuzz::InputCursor in{data, size};
    while (!in.atEnd()) {
        const ConsoleKeyEvent e = eventFrom(in);
        const e2r::ConsoleKeyMeaning meaning = e2r::meaningOfConsoleKey(e);
        const bool gave = e2r::takeConsoleKeyEvent(reader, e, utf8);
        FUZZ_CHECK(guarded->guardsIntact(), "bytes around the reader were overwritten");
        FUZZ_CHECK(gave == e2r::consoleCodePending(reader),
                   "an event reported codes other than it left pending");
        const std::size_t length = reader.length;
        const std::vector<std::uint8_t> codes = handOut(reader);
        if (!gave) {
            FUZZ_CHECK(meaning.kind != e2r::ConsoleKeyKind::Codes, "an extended key gave nothing");
            FUZZ_CHECK(meaning.kind == e2r::ConsoleKeyKind::Skip || isSurrogate(e.unicodeChar),
                       "a character outside the surrogates gave nothing");
            checkRecovers(reader);
            continue;
        }
        FUZZ_CHECK(length >= 1 && length <= 8, "one press gave no codes or more than eight");
        const std::size_t presses = e.repeatCount > 0 ? e.repeatCount : 1;
        FUZZ_CHECK(codes.size() == presses * length, "not every press of the key came out");
        for (std::size_t i = length; i < codes.size(); ++i)
            FUZZ_CHECK(codes[i] == codes[i % length], "the presses of one key differ");
        if (meaning.kind == e2r::ConsoleKeyKind::Codes) {
            FUZZ_CHECK(length == meaning.codes.count && codes[0] == meaning.codes.code[0] &&
                           (length == 1 || codes[1] == meaning.codes.code[1]),
                       "an extended key's codes changed on the way");
        } else if (!isSurrogate(e.unicodeChar)) {
            std::uint8_t expected[8];
            const std::size_t n = utf8(&e.unicodeChar, 1, expected, sizeof expected);
            FUZZ_CHECK(n == length, "a character's bytes were cut or padded");
            for (std::size_t i = 0; i < n; ++i)
                FUZZ_CHECK(codes[i] == expected[i], "a character's bytes changed on the way");
        }
        FUZZ_CHECK(guarded->guardsIntact(), "bytes around the reader were overwritten");
        checkRecovers(reader);
    }
    return 0;
}
