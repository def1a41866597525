// Terminal bytes to key codes: the escape sequences of common terminals become the two
// codes of the PC BIOS extended keys; a lone Escape, broken and unknown sequences never
// swallow the keys typed after them.
#include "console/key_decoder.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace e2r {
namespace {

// A script of terminal input: byte values 0..255, and Moment where the short moment passes
// with no byte.
constexpr int Moment = -1;
using Script = std::vector<int>;

Script in(std::string_view bytes) {
    Script s;
    for (char c : bytes)
        s.push_back(static_cast<unsigned char>(c));
    return s;
}
// ESC followed by the given bytes.
Script esc(std::string_view rest) {
    Script s{0x1B};
    for (int b : in(rest))
        s.push_back(b);
    return s;
}
const Script moment{Moment};
Script join(std::initializer_list<Script> parts) {
    Script s;
    for (const Script& p : parts)
        s.insert(s.end(), p.begin(), p.end());
    return s;
}

// Drives the decoder as the key read does: a byte that ends a broken sequence is fed once
// more. Checks on the way that every step yields at most two codes and that a step that
// yields codes leaves no partial sequence behind.
std::vector<int> decode(const Script& script) {
    KeyDecoder d;
    std::vector<int> codes;
    auto take = [&codes](const KeyCodes& k) {
        EXPECT_LE(k.count, 2);
        for (std::uint8_t i = 0; i < k.count && i < 2; ++i)
            codes.push_back(k.code[i]);
    };
    for (int event : script) {
        if (event == Moment) {
            take(decodeMomentPassed(d));
            EXPECT_FALSE(decoderHoldsPartial(d));
            continue;
        }
        const auto b = static_cast<std::uint8_t>(event);
        DecodeStep step = decodeByte(d, b);
        take(step.keys);
        if (step.keys.count > 0) {
            EXPECT_FALSE(decoderHoldsPartial(d));
        }
        if (!step.consumed) {
            step = decodeByte(d, b);
            take(step.keys);
            EXPECT_TRUE(step.consumed) << "byte " << event << " refused twice";
        }
    }
    return codes;
}

struct KeyCase {
    const char* name;
    Script input;
    std::vector<int> codes;
};

class KeySequence : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeySequence, GivesTheKeyCodes) {
    const KeyCase& k = GetParam();
    EXPECT_EQ(decode(k.input), k.codes);
}

std::string caseName(const ::testing::TestParamInfo<KeyCase>& info) {
    return info.param.name;
}

// The same keys as different terminals send them.
const KeyCase extendedKeys[] = {
    // xterm, normal cursor mode
    {"XtermUp", esc("[A"), {224, 72}},
    {"XtermDown", esc("[B"), {224, 80}},
    {"XtermRight", esc("[C"), {224, 77}},
    {"XtermLeft", esc("[D"), {224, 75}},
    {"XtermHome", esc("[H"), {224, 71}},
    {"XtermEnd", esc("[F"), {224, 79}},
    // xterm, application cursor mode
    {"Ss3Up", esc("OA"), {224, 72}},
    {"Ss3Down", esc("OB"), {224, 80}},
    {"Ss3Right", esc("OC"), {224, 77}},
    {"Ss3Left", esc("OD"), {224, 75}},
    {"Ss3Home", esc("OH"), {224, 71}},
    {"Ss3End", esc("OF"), {224, 79}},
    // VT220 editing keys, also xterm and the Linux console
    {"Vt220Home", esc("[1~"), {224, 71}},
    {"Vt220Insert", esc("[2~"), {224, 82}},
    {"Vt220Delete", esc("[3~"), {224, 83}},
    {"Vt220End", esc("[4~"), {224, 79}},
    {"Vt220PageUp", esc("[5~"), {224, 73}},
    {"Vt220PageDown", esc("[6~"), {224, 81}},
    // rxvt
    {"RxvtHome", esc("[7~"), {224, 71}},
    {"RxvtEnd", esc("[8~"), {224, 79}},
    {"RxvtF1", esc("[11~"), {0, 59}},
    {"RxvtF2", esc("[12~"), {0, 60}},
    {"RxvtF3", esc("[13~"), {0, 61}},
    {"RxvtF4", esc("[14~"), {0, 62}},
    // xterm F1 to F4
    {"XtermF1", esc("OP"), {0, 59}},
    {"XtermF2", esc("OQ"), {0, 60}},
    {"XtermF3", esc("OR"), {0, 61}},
    {"XtermF4", esc("OS"), {0, 62}},
    // Linux console F1 to F5
    {"LinuxF1", esc("[[A"), {0, 59}},
    {"LinuxF2", esc("[[B"), {0, 60}},
    {"LinuxF3", esc("[[C"), {0, 61}},
    {"LinuxF4", esc("[[D"), {0, 62}},
    {"LinuxF5", esc("[[E"), {0, 63}},
    // F5 to F12, common to them all
    {"F5", esc("[15~"), {0, 63}},
    {"F6", esc("[17~"), {0, 64}},
    {"F7", esc("[18~"), {0, 65}},
    {"F8", esc("[19~"), {0, 66}},
    {"F9", esc("[20~"), {0, 67}},
    {"F10", esc("[21~"), {0, 68}},
    {"F11", esc("[23~"), {224, 133}},
    {"F12", esc("[24~"), {224, 134}},
    // xterm's modifier parameter
    {"CtrlUp", esc("[1;5A"), {224, 141}},
    {"CtrlUpSs3Form", esc("O5A"), {224, 141}},
    {"ShiftDownKeepsItsCode", esc("[1;2B"), {224, 80}},
    {"AltLeft", esc("[1;3D"), {0, 155}},
    {"CtrlPageUp", esc("[5;5~"), {224, 132}},
    {"CtrlDelete", esc("[3;5~"), {224, 147}},
    {"ShiftF1", esc("[1;2P"), {0, 84}},
    {"CtrlF5", esc("[15;5~"), {0, 98}},
    {"AltF12", esc("[24;3~"), {224, 140}},
    {"ShiftTab", esc("[Z"), {0, 15}},
    // the numeric keypad in application mode gives its characters
    {"KeypadEnter", esc("OM"), {13}},
    {"KeypadZero", esc("Op"), {'0'}},
    {"KeypadNine", esc("Oy"), {'9'}},
};
INSTANTIATE_TEST_SUITE_P(Terminals, KeySequence, ::testing::ValuesIn(extendedKeys), caseName);

const KeyCase plainBytes[] = {
    {"Letter", in("a"), {'a'}},
    {"CapitalQ", in("Q"), {81}},
    {"Enter", in("\r"), {13}},
    {"CtrlC", in("\x03"), {3}},
    {"BackspaceAs127", in("\x7f"), {8}},
    {"BackspaceAs8", in("\x08"), {8}},
    {"Tab", in("\t"), {9}},
    {"HighByte", Script{200}, {200}},
    {"Byte255", Script{255}, {255}},
    {"Byte224IsItself", Script{224}, {224}},
    {"NulIsCtrlAt", Script{0}, {0, 3}},
    {"SeveralInARow", in("12qQ"), {'1', '2', 'q', 'Q'}},
    {"MomentAfterAByteAddsNothing", join({in("a"), moment}), {'a'}},
};
INSTANTIATE_TEST_SUITE_P(Bytes, KeySequence, ::testing::ValuesIn(plainBytes), caseName);

const KeyCase escapes[] = {
    {"LoneEscape", join({esc(""), moment}), {27}},
    {"LoneEscapeThenKey", join({esc(""), moment, in("q")}), {27, 'q'}},
    {"TwoLoneEscapes", join({esc(""), esc(""), moment}), {27, 27}},
    {"EscapeThenLetter", esc("x"), {27, 'x'}},
    {"EscapeThenDigit", esc("1"), {27, '1'}},
    {"EscapeThenBackspace", esc("\x7f"), {27, 8}},
    {"EscapeThenEnter", esc("\r"), {27, 13}},
    {"EscapeThenArrow", join({esc(""), esc("[A")}), {27, 224, 72}},
    {"EscapeBracketAlone", join({esc("["), moment}), {27, '['}},
    {"EscapeOAlone", join({esc("O"), moment}), {27, 'O'}},
    {"ArrowThenTypedAhead", join({esc("[A"), in("1")}), {224, 72, '1'}},
    {"PageDownThenQ", join({esc("[6~"), in("q")}), {224, 81, 'q'}},
};
INSTANTIATE_TEST_SUITE_P(Escape, KeySequence, ::testing::ValuesIn(escapes), caseName);

// Sequences the table does not know, and sequences cut short: skipped whole, and the key
// typed after them still arrives.
const KeyCase skipped[] = {
    {"UnknownTildeNumber", join({esc("[99~"), in("q")}), {'q'}},
    {"CtrlShiftArrow", join({esc("[1;6A"), in("q")}), {'q'}},
    {"CountedArrow", join({esc("[2A"), in("q")}), {'q'}},
    {"ThreeParameters", join({esc("[27;5;13~"), in("q")}), {'q'}},
    {"PrivateMarker", join({esc("[?25h"), in("q")}), {'q'}},
    {"DeviceAttributes", join({esc("[>1;2c"), in("q")}), {'q'}},
    {"UnknownSs3", join({esc("OZ"), in("q")}), {'q'}},
    {"UnknownLinuxFunction", join({esc("[[Z"), in("q")}), {'q'}},
    {"OverlongParameters",
     join({esc("[1234567890123456789012345678901234567890~"), in("q")}),
     {'q'}},
    {"PartialThenMoment", join({esc("[1"), moment, in("q")}), {'q'}},
    {"PartialModifierThenMoment", join({esc("[1;"), moment, in("q")}), {'q'}},
    {"LinuxPartialThenMoment", join({esc("[["), moment, in("q")}), {'q'}},
    {"Ss3DigitThenMoment", join({esc("O5"), moment, in("q")}), {'q'}},
    // A byte that cannot continue a sequence ends it and is a key of its own.
    {"CsiBrokenByEscape", join({esc("["), esc("[A")}), {224, 72}},
    {"CsiBrokenByEnter", join({esc("[1"), in("\r")}), {13}},
    {"CsiBrokenByControl", join({esc("[5;"), in("\x01")}), {1}},
    {"Ss3BrokenByControl", join({esc("O"), in("\x01")}), {1}},
    {"Ss3BrokenByEscape", join({esc("O"), esc("OP")}), {0, 59}},
    {"LinuxBrokenByControl", join({esc("[["), in("\x01")}), {1}},
};
INSTANTIATE_TEST_SUITE_P(Skipped, KeySequence, ::testing::ValuesIn(skipped), caseName);

// ESC and any byte that starts no sequence: the Escape key, then that byte as it would
// come alone. Nothing is swallowed.
TEST(EscapeFollowedBy, EveryOtherByteIsAKeyOfItsOwn) {
    for (int b = 0; b < 256; ++b) {
        if (b == 0x1B || b == '[' || b == 'O')
            continue;
        std::vector<int> expected{27};
        for (int code : decode(Script{b}))
            expected.push_back(code);
        EXPECT_EQ(decode(join({esc(""), Script{b}})), expected) << "byte " << b;
    }
}

// No key has the modifier 99, so every final byte ends an unknown sequence.
TEST(UnknownSequence, EveryFinalByteEndsItAndTheNextKeyArrives) {
    for (int final = 0x40; final <= 0x7E; ++final) {
        EXPECT_EQ(decode(join({esc("[1;99"), Script{final}, in("q")})), std::vector<int>{'q'})
            << "CSI final byte " << final;
        EXPECT_EQ(decode(join({esc("O99"), Script{final}, in("q")})), std::vector<int>{'q'})
            << "SS3 final byte " << final;
    }
}

TEST(PartialSequence, IsReportedUntilItEnds) {
    KeyDecoder d;
    EXPECT_FALSE(decoderHoldsPartial(d));
    for (std::uint8_t b : {std::uint8_t{0x1B}, std::uint8_t{'['}, std::uint8_t{'5'}}) {
        EXPECT_EQ(decodeByte(d, b).keys.count, 0);
        EXPECT_TRUE(decoderHoldsPartial(d)) << "after byte " << int{b};
    }
    const DecodeStep end = decodeByte(d, '~');
    EXPECT_TRUE(end.consumed);
    EXPECT_EQ(end.keys.count, 2);
    EXPECT_FALSE(decoderHoldsPartial(d));
}

} // namespace
} // namespace e2r
