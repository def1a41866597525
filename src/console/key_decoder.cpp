#include "console/key_decoder.hpp"

namespace e2r {

namespace {

constexpr std::uint8_t Esc = 0x1B;

constexpr KeyCodes none() {
    return KeyCodes{};
}

// Where a sequence's last byte stands.
enum class Form : std::uint8_t {
    Byte,   // a byte on its own
    Letter, // ESC [ X and ESC O X; with a modifier ESC [ 1 ; m X and ESC O m X
    Tilde,  // ESC [ n ~ (VT220, xterm, the Linux console, rxvt); with a modifier ESC [ n ; m ~
    Csi,    // ESC [ X, no parameters
    Ss3,    // ESC O X, no parameters
    Linux,  // ESC [ [ X, the Linux console
};

// A key of the extended-key table, whose codes the modifier picks, or codes of its own.
constexpr auto OwnCodes = static_cast<ExtendedKey>(0xFF);

struct Sequence {
    Form form;
    int last; // the last byte, or for Tilde the number before ~
    ExtendedKey key;
    KeyCodes codes; // for OwnCodes
};
constexpr Sequence key(Form form, int last, ExtendedKey k) {
    return {form, last, k, none()};
}
constexpr Sequence own(Form form, int last, KeyCodes codes) {
    return {form, last, OwnCodes, codes};
}

using enum ExtendedKey;
using enum Form;

// Every sequence the decoder knows and what it gives. Codes of their own come only from a
// sequence without parameters.
// clang-format off
constexpr Sequence sequences[] = {
    // bytes that do not give themselves, as the console gives these keys
    own(Byte, 0x00, pair(Nul, 3)),  // Ctrl+@
    own(Byte, 0x7F, single(8)),     // Backspace
    // cursor keys: xterm's normal and application modes
    key(Letter, 'A', Up),   key(Letter, 'B', Down), key(Letter, 'C', Right),
    key(Letter, 'D', Left), key(Letter, 'H', Home), key(Letter, 'F', End),
    // xterm's F1 to F4
    key(Letter, 'P', F1),   key(Letter, 'Q', F2),   key(Letter, 'R', F3),  key(Letter, 'S', F4),
    own(Csi, 'Z', pair(Nul, 15)), // Shift+Tab
    // editing and function keys; 7 and 8, 11 to 14 from rxvt
    key(Tilde, 1, Home),   key(Tilde, 2, Insert), key(Tilde, 3, Delete),  key(Tilde, 4, End),
    key(Tilde, 5, PageUp), key(Tilde, 6, PageDown), key(Tilde, 7, Home),  key(Tilde, 8, End),
    key(Tilde, 11, F1),    key(Tilde, 12, F2),    key(Tilde, 13, F3),     key(Tilde, 14, F4),
    key(Tilde, 15, F5),    key(Tilde, 17, F6),    key(Tilde, 18, F7),     key(Tilde, 19, F8),
    key(Tilde, 20, F9),    key(Tilde, 21, F10),   key(Tilde, 23, F11),    key(Tilde, 24, F12),
    // the numeric keypad in application mode: its characters
    own(Ss3, 'M', single(13)),  own(Ss3, 'X', single('=')), own(Ss3, 'j', single('*')),
    own(Ss3, 'k', single('+')), own(Ss3, 'l', single(',')), own(Ss3, 'm', single('-')),
    own(Ss3, 'n', single('.')), own(Ss3, 'o', single('/')), own(Ss3, 'p', single('0')),
    own(Ss3, 'q', single('1')), own(Ss3, 'r', single('2')), own(Ss3, 's', single('3')),
    own(Ss3, 't', single('4')), own(Ss3, 'u', single('5')), own(Ss3, 'v', single('6')),
    own(Ss3, 'w', single('7')), own(Ss3, 'x', single('8')), own(Ss3, 'y', single('9')),
    // the Linux console's F1 to F5
    key(Linux, 'A', F1), key(Linux, 'B', F2), key(Linux, 'C', F3), key(Linux, 'D', F4),
    key(Linux, 'E', F5),
};
// clang-format on

// xterm's modifier parameter; other mixes give no codes.
struct ModifierParameter {
    int parameter;
    KeyModifier modifier;
};
constexpr ModifierParameter modifierParameters[] = {
    {1, KeyModifier::None}, {2, KeyModifier::Shift}, {3, KeyModifier::Alt}, {5, KeyModifier::Ctrl}};

const Sequence* find(Form form, int last) {
    for (const Sequence& s : sequences)
        if (s.form == form && s.last == last)
            return &s;
    return nullptr;
}

// The codes of a sequence found (or not), with xterm's modifier parameter (1: none).
KeyCodes codesOf(const Sequence* s, int modifier) {
    if (s == nullptr)
        return none();
    if (s->key == OwnCodes)
        return modifier == 1 ? s->codes : none();
    for (const ModifierParameter& m : modifierParameters)
        if (m.parameter == modifier)
            return extendedKeyCodes(s->key, m.modifier);
    return none();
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
    const int modifier = count == 2 ? second : 1;
    if (final == '~')
        return codesOf(find(Tilde, first), modifier);
    if (count == 0) {
        const Sequence* s = find(Csi, final);
        return codesOf(s != nullptr ? s : find(Letter, final), 1);
    }
    if (count == 2 && first == 1)
        return codesOf(find(Letter, final), modifier);
    return none();
}

KeyCodes lookupSs3(const KeyDecoder& d, std::uint8_t final) {
    if (d.overflow)
        return none();
    int first = 0, second = 0, count = 0;
    if (!parseParams(d, first, second, count) || count > 1)
        return none();
    if (count == 1) // some terminals send ESC O 5 A
        return codesOf(find(Letter, final), first);
    const Sequence* s = find(Ss3, final);
    return codesOf(s != nullptr ? s : find(Letter, final), 1);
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
        if (const Sequence* s = find(Byte, b))
            return DecodeStep{codesOf(s, 1), true};
        return DecodeStep{single(b), true};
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
        return finish(d, single(Esc), false);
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
        if (const Sequence* s = find(Linux, b))
            return finish(d, codesOf(s, 1));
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
        out = single(Esc);
    else if (d.state == S::Csi && d.paramLength == 0 && !d.overflow)
        out = pair(Esc, '[');
    else if (d.state == S::Ss3 && d.paramLength == 0)
        out = pair(Esc, 'O');
    d = KeyDecoder{};
    return out;
}

} // namespace e2r
