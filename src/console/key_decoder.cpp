#include "console/key_decoder.hpp"

namespace e2r {

namespace {

constexpr std::uint8_t Esc = 0x1B;
constexpr std::uint8_t Nul = 0x00; // prefix of the function keys

constexpr KeyCodes pair(std::uint8_t prefix, std::uint8_t second) {
    KeyCodes k;
    k.code = {prefix, second};
    k.count = 2;
    return k;
}
constexpr KeyCodes one(std::uint8_t c) {
    KeyCodes k;
    k.code = {c, 0};
    k.count = 1;
    return k;
}
constexpr KeyCodes none() {
    return KeyCodes{};
}

using Key = ExtendedKey;
using enum ExtendedKey;
// A key the decoder has no entry for.
constexpr auto NoKey = static_cast<ExtendedKey>(0xFF);

// The final byte of CSI and SS3 sequences: ESC [ A (xterm), ESC O A (application mode).
struct FinalByte {
    std::uint8_t final;
    Key key;
};
constexpr FinalByte letterKeys[] = {
    {'A', Up},  {'B', Down}, {'C', Right}, {'D', Left}, {'H', Home},
    {'F', End}, {'P', F1},   {'Q', F2},    {'R', F3},   {'S', F4},
};

// ESC [ n ~ (VT220, xterm, the Linux console, rxvt).
struct TildeNumber {
    int number;
    Key key;
};
constexpr TildeNumber tildeKeys[] = {
    {1, Home}, {2, Insert}, {3, Delete}, {4, End},  {5, PageUp}, {6, PageDown}, {7, Home},
    {8, End},  {11, F1},    {12, F2},    {13, F3},  {14, F4},    {15, F5},      {17, F6},
    {18, F7},  {19, F8},    {20, F9},    {21, F10}, {23, F11},   {24, F12},
};

// The numeric keypad in application mode, ESC O p .. ESC O y and friends: its characters.
struct KeypadByte {
    std::uint8_t final;
    std::uint8_t character;
};
constexpr KeypadByte keypadKeys[] = {
    {'M', 13},  {'X', '='}, {'j', '*'}, {'k', '+'}, {'l', ','}, {'m', '-'},
    {'n', '.'}, {'o', '/'}, {'p', '0'}, {'q', '1'}, {'r', '2'}, {'s', '3'},
    {'t', '4'}, {'u', '5'}, {'v', '6'}, {'w', '7'}, {'x', '8'}, {'y', '9'},
};

// xterm's modifier parameter: 1 none, 2 Shift, 3 Alt, 5 Ctrl. Other mixes are skipped.
KeyCodes withModifier(Key key, int modifier) {
    if (key == NoKey)
        return none();
    switch (modifier) {
    case 1:
        return extendedKeyCodes(key, KeyModifier::None);
    case 2:
        return extendedKeyCodes(key, KeyModifier::Shift);
    case 3:
        return extendedKeyCodes(key, KeyModifier::Alt);
    case 5:
        return extendedKeyCodes(key, KeyModifier::Ctrl);
    default:
        return none();
    }
}

Key letterKey(std::uint8_t final) {
    for (const FinalByte& f : letterKeys)
        if (f.final == final)
            return f.key;
    return NoKey;
}

// Splits "n;m" parameter bytes into at most two numbers; false when they are not that.
bool parseParams(const KeyDecoder& d, int& first, int& second, int& count) {
    first = second = count = 0;
    bool inNumber = false;
    for (std::uint8_t i = 0; i < d.paramLength; ++i) {
        std::uint8_t b = d.params[i];
        if (b >= '0' && b <= '9') {
            int& n = count == 0 ? first : second;
            if (count >= 2 || n > 999)
                return false;
            n = n * 10 + (b - '0');
            inNumber = true;
        } else if (b == ';') {
            if (++count > 1)
                return false;
            inNumber = false;
        } else {
            return false; // private markers and intermediates: not a key we know
        }
    }
    if (inNumber || count > 0)
        ++count;
    return true;
}

KeyCodes lookupCsi(const KeyDecoder& d, std::uint8_t final) {
    if (d.overflow)
        return none();
    int first = 0, second = 0, count = 0;
    if (!parseParams(d, first, second, count))
        return none();
    int modifier = count == 2 ? second : 1;
    if (final == '~') {
        for (const TildeNumber& t : tildeKeys)
            if (t.number == first)
                return withModifier(t.key, modifier);
        return none();
    }
    if (final == 'Z' && count == 0)
        return pair(Nul, 15); // Shift+Tab
    if (count == 0 || (count == 2 && first == 1))
        return withModifier(letterKey(final), modifier);
    return none();
}

KeyCodes lookupSs3(const KeyDecoder& d, std::uint8_t final) {
    if (d.overflow)
        return none();
    int first = 0, second = 0, count = 0;
    if (!parseParams(d, first, second, count) || count > 1)
        return none();
    int modifier = count == 1 ? first : 1; // some terminals send ESC O 5 A
    if (count == 0)
        for (const KeypadByte& k : keypadKeys)
            if (k.final == final)
                return one(k.character);
    return withModifier(letterKey(final), modifier);
}

bool isParamByte(std::uint8_t b) {
    return b >= 0x20 && b <= 0x3F;
}
bool isFinalByte(std::uint8_t b) {
    return b >= 0x40 && b <= 0x7E;
}

void keepParam(KeyDecoder& d, std::uint8_t b) {
    if (d.paramLength < d.params.size())
        d.params[d.paramLength++] = b;
    else
        d.overflow = true;
}

DecodeStep finish(KeyDecoder& d, KeyCodes keys, bool consumed = true) {
    d = KeyDecoder{};
    return DecodeStep{keys, consumed};
}

} // namespace

DecodeStep decodeByte(KeyDecoder& d, std::uint8_t b) {
    using S = KeyDecoder::State;
    switch (d.state) {
    case S::Ground:
        if (b == Esc) {
            d.state = S::Escape;
            return DecodeStep{none(), true};
        }
        if (b == 0x7F)
            return DecodeStep{one(8), true}; // Backspace as the console gives it
        if (b == 0x00)
            return DecodeStep{pair(Nul, 3), true}; // Ctrl+@
        return DecodeStep{one(b), true};
    case S::Escape:
        if (b == '[') {
            d.state = S::Csi;
            return DecodeStep{none(), true};
        }
        if (b == 'O') {
            d.state = S::Ss3;
            return DecodeStep{none(), true};
        }
        // Escape followed by anything else: the Escape key, then that byte on its own.
        return finish(d, one(Esc), false);
    case S::Csi:
        if (d.paramLength == 0 && !d.overflow && b == '[') {
            d.state = S::LinuxFunction;
            return DecodeStep{none(), true};
        }
        if (isParamByte(b)) {
            keepParam(d, b);
            return DecodeStep{none(), true};
        }
        if (isFinalByte(b))
            return finish(d, lookupCsi(d, b));
        return finish(d, none(), false); // broken sequence: drop it, keep the byte
    case S::Ss3:
        if (b >= '0' && b <= '9') {
            keepParam(d, b);
            return DecodeStep{none(), true};
        }
        if (isFinalByte(b))
            return finish(d, lookupSs3(d, b));
        return finish(d, none(), false);
    case S::LinuxFunction: // ESC [ [ A .. ESC [ [ E: F1 to F5 on the Linux console
        if (b >= 'A' && b <= 'E')
            return finish(
                d, withModifier(static_cast<Key>(static_cast<std::uint8_t>(F1) + (b - 'A')), 1));
        if (isFinalByte(b))
            return finish(d, none());
        return finish(d, none(), false);
    }
    return finish(d, none(), false);
}

KeyCodes decodeMomentPassed(KeyDecoder& d) {
    using S = KeyDecoder::State;
    KeyCodes out = none();
    if (d.state == S::Escape)
        out = one(Esc);
    else if (d.state == S::Csi && d.paramLength == 0 && !d.overflow)
        out = pair(Esc, '[');
    else if (d.state == S::Ss3 && d.paramLength == 0)
        out = pair(Esc, 'O');
    d = KeyDecoder{};
    return out;
}

} // namespace e2r
