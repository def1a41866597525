// One hexadecimal digit, in either case: the records' bytes are written as hex digits in
// the fleet's files, the simulator's module lines and /proc's capability masks.
#pragma once

namespace e2r {

// The digit's value 0..15, or -1 for a character that is no hex digit.
constexpr int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace e2r
