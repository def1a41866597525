// The key decoder over any byte stream a terminal (or anything posing as one) can send,
// with the short moment passing at any point.
// Input: groups of nine bytes, one mask byte and then eight terminal bytes; where bit i of
// the mask is set, the moment passes with no byte before the group's byte i.
// Holds: a step yields at most two codes and leaves no partial sequence behind when it
// yields any; a byte handed back unconsumed is consumed when fed again, so every byte is
// fed at most twice and decoding always ends; with no sequence under way a byte gives
// exactly its key (27 starts a sequence, 127 gives 8, 0 gives 0 3); Escape and a byte
// other than [ and O give 27 and then that byte; a sequence never swallows a control byte
// or a byte above 126, but hands it back; the moment passing after a lone Escape gives 27
// and always leaves no partial sequence. And at every point of the stream the decoder
// recovers: Ctrl+C gives 3, and after the moment passes, or after one more byte, the
// letter x gives exactly x, so no garbage swallows the keys typed after it.
#include "console/key_decoder.hpp"
#include "fuzz_support.hpp"

#include <memory>
#include <type_traits>

namespace {

using e2r::DecodeStep;
using e2r::KeyCodes;
using e2r::KeyDecoder;

constexpr std::uint8_t Letter = 'x';

// Codes outside 0..255 cannot be represented; should the type ever widen, this says so.
static_assert(std::is_same_v<decltype(KeyCodes{}.code)::value_type, std::uint8_t>,
              "key codes must stay bytes, 0..255");

void checkCodes(const KeyCodes& k) {
    FUZZ_CHECK(k.count <= 2, "one step yielded more than two codes");
}

bool isExactly(const KeyCodes& k, std::uint8_t code) {
    return k.count == 1 && k.code[0] == code;
}

void checkState(const KeyDecoder& d) {
    FUZZ_CHECK(d.paramLength <= d.params.size(), "the decoder counts more parameter bytes than "
                                                 "it has room for");
}

// One decoder step, checked against what a byte must give with no sequence under way.
DecodeStep step(KeyDecoder& d, std::uint8_t b) {
    const KeyDecoder::State before = d.state;
    const bool ground = !e2r::decoderHoldsPartial(d);
    const DecodeStep s = e2r::decodeByte(d, b);
    checkCodes(s.keys);
    checkState(d);
    if (s.keys.count > 0)
        FUZZ_CHECK(!e2r::decoderHoldsPartial(d), "a step yielded codes and kept a partial "
                                                 "sequence");
    if (before == KeyDecoder::State::Escape && b != '[' && b != 'O')
        FUZZ_CHECK(!s.consumed && isExactly(s.keys, 0x1B),
                   "Escape and the byte after it did not give 27 and then that byte");
    // No sequence holds these: they are keys of their own and must come out as such.
    if (!ground && (b < 0x20 || b >= 0x7F))
        FUZZ_CHECK(!s.consumed, "a sequence swallowed a control byte or a byte above 126");
    if (!ground)
        return s;
    FUZZ_CHECK(s.consumed, "a byte with no sequence under way was handed back");
    if (b == 0x1B)
        FUZZ_CHECK(s.keys.count == 0 && e2r::decoderHoldsPartial(d),
                   "Escape did not start a sequence");
    else if (b == 0x7F)
        FUZZ_CHECK(isExactly(s.keys, 8), "Backspace (127) did not give 8");
    else if (b == 0x00)
        FUZZ_CHECK(s.keys.count == 2 && s.keys.code[0] == 0 && s.keys.code[1] == 3,
                   "byte 0 did not give the codes 0 3");
    else
        FUZZ_CHECK(isExactly(s.keys, b), "a plain byte did not give itself");
    return s;
}

// One byte as the key read feeds it: once more when the decoder hands it back. Gives the
// codes of the step that consumed it.
KeyCodes feed(KeyDecoder& d, std::uint8_t b) {
    DecodeStep s = step(d, b);
    if (!s.consumed)
        s = step(d, b);
    FUZZ_CHECK(s.consumed, "a byte was handed back twice: decoding would not end");
    return s.keys;
}

KeyCodes momentPassed(KeyDecoder& d) {
    const bool loneEscape = d.state == KeyDecoder::State::Escape;
    const bool ground = !e2r::decoderHoldsPartial(d);
    const KeyCodes k = e2r::decodeMomentPassed(d);
    checkCodes(k);
    FUZZ_CHECK(!e2r::decoderHoldsPartial(d), "a partial sequence outlived the moment");
    if (loneEscape)
        FUZZ_CHECK(isExactly(k, 0x1B), "a lone Escape did not give 27 after the moment");
    if (ground)
        FUZZ_CHECK(k.count == 0, "the moment passing with no sequence under way gave a key");
    return k;
}

// Whatever came before: Ctrl+C gives 3, and neither the moment passing nor one more byte
// leaves the decoder unable to take x.
void checkRecovers(const KeyDecoder& now) {
    KeyDecoder afterMoment = now;
    momentPassed(afterMoment);
    FUZZ_CHECK(isExactly(feed(afterMoment, Letter), Letter),
               "after the moment passed, x did not give x");

    KeyDecoder afterControl = now;
    FUZZ_CHECK(isExactly(feed(afterControl, 0x03), 0x03), "Ctrl+C did not give 3");

    KeyDecoder afterByte = now;
    feed(afterByte, Letter);
    FUZZ_CHECK(!e2r::decoderHoldsPartial(afterByte), "a sequence outlived a final letter");
    FUZZ_CHECK(isExactly(feed(afterByte, Letter), Letter),
               "after a sequence ended, x did not give x");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto guarded = std::make_unique<fuzz::Guarded<KeyDecoder>>();
    KeyDecoder& decoder = guarded->value;
    std::uint8_t moments = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (i % 9 == 0) {
            moments = data[i];
            continue;
        }
        if ((moments >> (i % 9 - 1)) & 1U)
            momentPassed(decoder);
        feed(decoder, data[i]);
        FUZZ_CHECK(guarded->guardsIntact(), "bytes around the decoder were overwritten");
        checkRecovers(decoder);
    }
    momentPassed(decoder);
    FUZZ_CHECK(isExactly(feed(decoder, Letter), Letter), "at the end, x did not give x");
    FUZZ_CHECK(guarded->guardsIntact(), "bytes around the decoder were overwritten");
    return 0;
}
