/*
 * Converts neighbour pins to text lines and back. A line becomes a pin only if it passes every
 * check in readPin, and pinRecordLine writes the form readPin accepts. Adding and removing both
 * parse the whole text, change the list and write it out again, so lines that do not parse and
 * repeated pins vanish from the result. No state is kept between calls.
 */
#include "net/pin_records.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace e2r::platform {

namespace {

bool readPin(std::string_view line, NeighbourPin& pin) {
    unsigned long index = 0;
    unsigned a[4] = {}, m[6] = {};
    char tail = 0;
    // Exactly three words, the MAC in two hex digits a part: a line cut short by a killed
    // run must not read as another MAC.
    const std::size_t last = line.rfind(' ');
    // 17 is six digit pairs and five colons. The check is needed because %2x also accepts a single
    // digit, so a MAC ending in ":f" would still scan as complete.
    if (last == std::string_view::npos || line.size() - last - 1 != 17)
        return false;
    const std::string text(line);
    const int got =
        std::sscanf(text.c_str(), "%lu %u.%u.%u.%u %2x:%2x:%2x:%2x:%2x:%2x %c", &index, &a[0],
                    &a[1], &a[2], &a[3], &m[0], &m[1], &m[2], &m[3], &m[4], &m[5], &tail);
    // `tail` is filled only when something other than white space follows the MAC, which makes the
    // count 12. The upper limit keeps the later cast to 32 bits lossless where unsigned long is
    // wider.
    if (got != 11 || index == 0 || index > 0xFFFFFFFFUL)
        return false;
    for (int i = 0; i < 4; ++i) {
        if (a[i] > 255)
            return false;
        pin.address[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(a[i]);
    }
    for (int i = 0; i < 6; ++i)
        pin.mac[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(m[i]);
    pin.interfaceIndex = static_cast<std::uint32_t>(index);
    return true;
}

std::string textOf(const std::vector<NeighbourPin>& pins) {
    std::string out;
    for (const NeighbourPin& p : pins)
        out += pinRecordLine(p);
    return out;
}

} // namespace

std::string pinRecordLine(const NeighbourPin& pin) {
    char line[64];
    const auto& a = pin.address;
    const auto& m = pin.mac;
    std::snprintf(line, sizeof line, "%lu %u.%u.%u.%u %02x:%02x:%02x:%02x:%02x:%02x\n",
                  static_cast<unsigned long>(pin.interfaceIndex), a[0], a[1], a[2], a[3], m[0],
                  m[1], m[2], m[3], m[4], m[5]);
    return line;
}

std::vector<NeighbourPin> readPinRecords(std::string_view text) {
    std::vector<NeighbourPin> out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // Without a newline `end` is npos and substr takes all that is left, so an unterminated
        // last line is still parsed.
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        NeighbourPin pin;
        if (readPin(line, pin) && std::find(out.begin(), out.end(), pin) == out.end())
            out.push_back(pin);
    }
    return out;
}

std::string withPinRecord(std::string_view text, const NeighbourPin& pin) {
    std::vector<NeighbourPin> pins = readPinRecords(text);
    if (std::find(pins.begin(), pins.end(), pin) == pins.end())
        pins.push_back(pin);
    return textOf(pins);
}

std::string withoutPinRecord(std::string_view text, const NeighbourPin& pin) {
    std::vector<NeighbourPin> pins = readPinRecords(text);
    // The entry is keyed by interface and address: whatever MAC it was made with.
    std::erase_if(pins, [&](const NeighbourPin& p) {
        return p.interfaceIndex == pin.interfaceIndex && p.address == pin.address;
    });
    return textOf(pins);
}

} // namespace e2r::platform
