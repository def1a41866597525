/*
 * Turns text into checked edits of a module's configuration record, and record bytes back into
 * text. parseChange() judges one value by its field and returns a Change, which carries either raw
 * bytes (name, addresses, MAC) or a number (mode, dhcp, ports, baud); applyChange() writes it into
 * the record, and the two must agree on which part a field uses. A value allowed only where the
 * record already holds it passes parseShownChange() with its refusal attached, and refusalOnto()
 * settles it once the record is known. differingFields() and fieldText() only read records, to
 * compare and to show them.
 */
#include "fleet/fields.hpp"

#include "fleet/text.hpp"
#include "fleet/values/ipv4.hpp"
#include "fleet/writes/address_rules.hpp"

#include <charconv>

namespace e2r::fleet {

namespace {

// Where a field lies in the record, in bytes from its start.
struct FieldPlace {
    std::size_t offset;
    std::size_t width;
};

// The widths set how much differingFields() compares, so a width too small here would hide a
// change.
FieldPlace placeOf(Field field) {
    switch (field) {
    case Field::Name:
        return {cfg::moduleName, NameSize};
    case Field::Mode:
        return {cfg::connectionMode, 1};
    case Field::Dhcp:
        return {cfg::dhcpFlags, 1};
    case Field::Ip:
        return {cfg::ipAddress, 4};
    case Field::Mask:
        return {cfg::mask, 4};
    case Field::Gateway:
        return {cfg::gatewayAddress, 4};
    case Field::RemoteIp:
        return {cfg::remoteAddress, 4};
    case Field::Port:
        return {cfg::boardPort, 2};
    case Field::RemotePort:
        return {cfg::remotePort, 2};
    case Field::Baud:
        return {cfg::baudIndex, 1};
    case Field::Mac:
        return {cfg::macAddress, 6};
    case Field::Reserved:
        return {cfg::reserved, 3};
    }
    // Reached only by a value outside the enumerators; width 0 makes the comparison loop find
    // nothing.
    return {0, 0};
}

// A decimal number of 1..maxDigits digits, no sign, no blanks, at most `limit`.
std::optional<std::uint32_t> parseBoundedDecimal(std::string_view text, std::size_t maxDigits,
                                                 std::uint32_t limit) {
    // The digit limit also keeps the sum from overflowing: the callers pass 3 to 6 digits, and
    // 999999 fits easily. Leading zeros count as digits, so with a limit of three "007" is 7 and
    // "0007" is refused.
    if (text.empty() || text.size() > maxDigits)
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > limit)
        return std::nullopt;
    return value;
}

// Exactly two hex digits: "3" for "03" is a typing slip more often than a shorthand.
std::optional<std::uint8_t> parseHexByte(std::string_view text) {
    if (text.size() != 2)
        return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // from_chars stops without an error at the first character that is no hex digit: "1g" gives 1
    // with the end on the g, so the end must be checked too.
    if (ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

// Empty parts are kept, so "10..1.2" gives four parts with an empty second one, which the number
// parsers then refuse. There is always at least one part. The views point into the caller's text
// and must not outlive it.
std::vector<std::string_view> splitOn(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos)
            return parts;
        start = at + 1;
    }
}

// N bytes as hex parts joined by ':' or '-' (one kind), or as decimal parts joined by '.'.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parseMacBytes(std::string_view text) {
    const bool colon = text.find(':') != std::string_view::npos;
    const bool dash = text.find('-') != std::string_view::npos;
    const bool dot = text.find('.') != std::string_view::npos;
    // Exactly one kind of separator may occur, so a mix such as 02:1a-3c and an unbroken run of
    // digits are both refused before splitting.
    if (int{colon} + int{dash} + int{dot} != 1)
        return std::nullopt;
    const char separator = colon ? ':' : dash ? '-' : '.';
    const std::vector<std::string_view> parts = splitOn(text, separator);
    if (parts.size() != N)
        return std::nullopt;
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        // The separator decides the base: 10.20.30 is read as decimal 10, 20, 30, while 10:20:30
        // is hex and gives 16, 32, 48.
        if (dot) {
            const auto value = parseBoundedDecimal(parts[i], 3, 255);
            if (!value)
                return std::nullopt;
            out[i] = static_cast<std::uint8_t>(*value);
        } else {
            const auto value = parseHexByte(parts[i]);
            if (!value)
                return std::nullopt;
            out[i] = *value;
        }
    }
    return out;
}

std::string refusal(Field field, std::string_view value, std::string_view why) {
    std::string out = "invalid value for ";
    out += fieldName(field);
    out += ": ";
    out += quotedClip(value);
    out += ": ";
    out += why;
    return out;
}

char lowered(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowered(a[i]) != lowered(b[i]))
            return false;
    }
    return true;
}

} // namespace

std::string_view fieldName(Field field) {
    switch (field) {
    case Field::Name:
        return "name";
    case Field::Mode:
        return "mode";
    case Field::Dhcp:
        return "dhcp";
    case Field::Ip:
        return "ip";
    case Field::Mask:
        return "mask";
    case Field::Gateway:
        return "gateway";
    case Field::RemoteIp:
        return "remote_ip";
    case Field::Port:
        return "port";
    case Field::RemotePort:
        return "remote_port";
    case Field::Baud:
        return "baud";
    case Field::Mac:
        return "mac";
    case Field::Reserved:
        return "reserved";
    }
    return "";
}

// Field names are matched without regard to case, and with '-' for '_' (remote-ip).
bool sameFieldName(std::string_view typed, std::string_view name) {
    // Only `typed` is folded; `name` must already be lower case with underscores. Remote-IP
    // becomes remote_ip and matches.
    if (typed.size() != name.size())
        return false;
    for (std::size_t i = 0; i < typed.size(); ++i) {
        const char c = typed[i] == '-' ? '_' : lowered(typed[i]);
        if (c != name[i])
            return false;
    }
    return true;
}

std::optional<Field> settableFieldByName(std::string_view name) {
    for (Field field : settableFields) {
        if (sameFieldName(name, fieldName(field)))
            return field;
    }
    return std::nullopt;
}

// There are no short forms: 10.1 has two parts and is refused, as is 10.0.0.256. Any four bytes
// pass here; parseChange() judges whether they suit the field.
std::optional<Ipv4> parseDottedQuad(std::string_view text) {
    const std::vector<std::string_view> parts = splitOn(text, '.');
    if (parts.size() != 4)
        return std::nullopt;
    Ipv4 out{};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto value = parseBoundedDecimal(parts[i], 3, 255);
        if (!value)
            return std::nullopt;
        out[i] = static_cast<std::uint8_t>(*value);
    }
    return out;
}

std::optional<Mac> parseMacAddress(std::string_view text) {
    return parseMacBytes<6>(text);
}

std::optional<std::array<std::uint8_t, 3>> parseMacTailText(std::string_view text) {
    return parseMacBytes<3>(text);
}

// For a new value: an address with a reason against it is refused at once.
std::optional<Change> parseChange(Field field, std::string_view value, std::string& error) {
    return parseChange(field, value, error, false);
}

// For a value the record may already hold: an address that would be refused as new passes here, so
// the caller must ask refusalOnto() before applying the change.
std::optional<Change> parseShownChange(Field field, std::string_view value, std::string& error) {
    return parseChange(field, value, error, true);
}

// `error` is written only when the result is empty; a success leaves it as it was. Malformed text
// is refused whatever `shown` says, as the flag softens only the address rules.
std::optional<Change> parseChange(Field field, std::string_view value, std::string& error,
                                  bool shown) {
    Change change;
    change.field = field;
    switch (field) {
    case Field::Name: {
        if (value.size() > NameSize) {
            error = refusal(field, value,
                            std::to_string(value.size()) + " bytes, a name holds at most 16");
            return std::nullopt;
        }
        for (char c : value) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte > 0x7E) {
                error = refusal(field, value, "a name holds printable ASCII characters only");
                return std::nullopt;
            }
        }
        // The rest of the 16 bytes is blanks: "pump" becomes 4 letters and 12 blanks. An empty
        // value is accepted and gives 16 blanks.
        change.bytes.fill(' ');
        for (std::size_t i = 0; i < value.size(); ++i)
            change.bytes[i] = static_cast<std::uint8_t>(value[i]);
        return change;
    }
    case Field::Mode:
        if (value == "udp")
            change.number = static_cast<std::uint16_t>(ConnectionMode::Udp);
        else if (value == "tcp-server")
            change.number = static_cast<std::uint16_t>(ConnectionMode::TcpServer);
        else if (value == "tcp-client")
            change.number = static_cast<std::uint16_t>(ConnectionMode::TcpClient);
        else if (const auto code = parseBoundedDecimal(value, 3, 255))
            change.number = static_cast<std::uint16_t>(*code); // a mode as the output shows it
        else {
            error =
                refusal(field, value, "expected udp, tcp-server, tcp-client or a number 0..255");
            return std::nullopt;
        }
        return change;
    case Field::Dhcp:
        // on/off as typed, true/false as the output writes it (spreadsheets say TRUE).
        if (equalIgnoringCase(value, "on") || equalIgnoringCase(value, "true"))
            change.number = 1;
        else if (equalIgnoringCase(value, "off") || equalIgnoringCase(value, "false"))
            change.number = 0;
        else {
            error = refusal(field, value, "expected on, off, true or false");
            return std::nullopt;
        }
        return change;
    case Field::Ip:
    case Field::Mask:
    case Field::Gateway:
    case Field::RemoteIp: {
        const auto address = parseDottedQuad(value);
        if (!address) {
            error = refusal(field, value, "expected four numbers 0..255 joined by dots");
            return std::nullopt;
        }
        // A module's own address is judged with its mask before the store (10.20.1.255 is
        // a host of a /22); here only what no host may have is refused, but 0.0.0.0, which
        // a module that takes its address from DHCP may hold. Refused as a new value; a plan
        // may name it where the record already holds it.
        std::string why;
        // A mask has only its form checked here. The other addresses get a reason in `why` rather
        // than a refusal, because `shown` decides below what becomes of it.
        if (field == Field::Ip) {
            if (const auto unusable = unusableAddress(*address);
                unusable && ipv4Number(*address) != 0)
                why = "it is " + *unusable;
        } else if (field != Field::Mask && hasByte255(*address)) {
            why = "a byte 255 makes a broadcast address";
        }
        if (why.empty() && field == Field::Gateway && ipv4Number(*address) == 0)
            why = "the gateway cannot be 0.0.0.0";
        if (!why.empty() && !shown) {
            error = refusal(field, value, why);
            return std::nullopt;
        }
        if (!why.empty())
            change.refusedUnlessKept = refusal(field, value, why);
        for (std::size_t i = 0; i < 4; ++i)
            change.bytes[i] = (*address)[i];
        change.count = 4;
        return change;
    }
    case Field::Port:
    case Field::RemotePort: {
        const auto port = parseBoundedDecimal(value, 5, 65535);
        if (!port) {
            error = refusal(field, value, "expected a number 0..65535");
            return std::nullopt;
        }
        change.number = static_cast<std::uint16_t>(*port);
        return change;
    }
    case Field::Baud: {
        const auto rate = parseBoundedDecimal(value, 6, 115200);
        // The Change holds the rate's position in baudRates, as the record does. Text that is no
        // number never enters the loop and shares the refusal of an unlisted rate such as 9601.
        for (std::size_t i = 0; rate && i < baudRates.size(); ++i) {
            if (baudRates[i] == *rate) {
                change.number = static_cast<std::uint16_t>(i);
                return change;
            }
        }
        error = refusal(field, value,
                        "expected one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200");
        return std::nullopt;
    }
    case Field::Mac: {
        if (const auto mac = parseMacAddress(value)) {
            for (std::size_t i = 0; i < 6; ++i)
                change.bytes[i] = (*mac)[i];
            change.count = 6;
            return change;
        }
        // Three parts set only the end of the address. The two parsers cannot both match, as one
        // wants six parts and the other three; `count` tells applyChange() which it was.
        if (const auto tail = parseMacTailText(value)) {
            for (std::size_t i = 0; i < 3; ++i)
                change.bytes[i] = (*tail)[i];
            change.count = 3;
            return change;
        }
        error = refusal(field, value,
                        "expected six bytes (or the last three) in hex joined by colons or "
                        "dashes, or in decimal joined by dots");
        return std::nullopt;
    }
    case Field::Reserved:
        break;
    }
    error = refusal(field, value, "this field cannot be set");
    return std::nullopt;
}

// Bytes outside the changed field stay as they are, so several changes can be applied to one
// record in turn.
void applyChange(ModuleConfig& config, const Change& change) {
    auto& b = config.bytes;
    switch (change.field) {
    case Field::Name:
        // A name as the record shows it keeps the record's own bytes (zero padding, bytes
        // shown as "?"): a plan made from the output changes nothing it did not edit.
        if (nameText(b.data() + cfg::moduleName) == nameText(change.bytes.data()))
            return;
        for (std::size_t i = 0; i < NameSize; ++i)
            b[cfg::moduleName + i] = change.bytes[i];
        return;
    case Field::Mode:
        b[cfg::connectionMode] = static_cast<std::uint8_t>(change.number);
        return;
    case Field::Dhcp:
        // Flag bytes other than 0 and 1 are shown by their lowest bit, and kept while it holds.
        if (dhcpEnabled(config) == (change.number != 0))
            return;
        // A real switch replaces the whole byte: flags 3 turned off become 0, not 2.
        b[cfg::dhcpFlags] = static_cast<std::uint8_t>(change.number);
        return;
    case Field::Baud:
        b[cfg::baudIndex] = static_cast<std::uint8_t>(change.number);
        return;
    case Field::Port:
        writePort(b, cfg::boardPort, change.number);
        return;
    case Field::RemotePort:
        writePort(b, cfg::remotePort, change.number);
        return;
    case Field::Ip:
    case Field::Mask:
    case Field::Gateway:
    case Field::RemoteIp: {
        const FieldPlace place = placeOf(change.field);
        for (std::size_t i = 0; i < 4; ++i)
            b[place.offset + i] = change.bytes[i];
        return;
    }
    case Field::Mac: {
        // Three bytes are the last three, as the editor changes them.
        const std::size_t first = cfg::macAddress + 6 - change.count;
        // With 3 bytes the start is macAddress + 3, so the first half of the record's MAC stays;
        // with 6 it is macAddress itself.
        for (std::size_t i = 0; i < change.count; ++i)
            b[first + i] = change.bytes[i];
        return;
    }
    case Field::Reserved:
        return;
    }
}

std::string refusalOnto(const ModuleConfig& config, const Change& change) {
    if (change.refusedUnlessKept.empty())
        return {};
    ModuleConfig changed = config;
    applyChange(changed, change);
    return changed.bytes == config.bytes ? std::string() : change.refusedUnlessKept;
}

// Compares raw bytes, not text, so two names that read alike but are padded differently are
// listed. The order is that of settableFields, with the reserved bytes last: they cannot be set,
// but a difference in them still shows.
std::vector<Field> differingFields(const ModuleConfig& before, const ModuleConfig& after) {
    std::vector<Field> out;
    auto differs = [&](Field field) {
        const FieldPlace place = placeOf(field);
        for (std::size_t i = 0; i < place.width; ++i) {
            if (before.bytes[place.offset + i] != after.bytes[place.offset + i])
                return true;
        }
        return false;
    };
    for (Field field : settableFields) {
        if (differs(field))
            out.push_back(field);
    }
    if (differs(Field::Reserved))
        out.push_back(Field::Reserved);
    return out;
}

std::string fieldText(const ModuleConfig& config, Field field) {
    const auto& b = config.bytes;
    switch (field) {
    case Field::Name:
        // The name a script reads in JSON and CSV, so that every format shows one name.
        return nameText(b.data() + cfg::moduleName);
    case Field::Mode:
        switch (b[cfg::connectionMode]) {
        case 1:
            return "udp";
        case 2:
            return "tcp-server";
        case 3:
            return "tcp-client";
        // A mode without a name is shown as its number: 7 gives "7", which parseChange() takes
        // back.
        default:
            return std::to_string(b[cfg::connectionMode]);
        }
    case Field::Dhcp:
        // Only 0 and 1 read as off and on. A byte of 3 gives "flags 3", so unusual bits stay
        // visible, though applyChange() treats it as on.
        if (b[cfg::dhcpFlags] <= 1)
            return b[cfg::dhcpFlags] == 1 ? "on" : "off";
        return "flags " + std::to_string(b[cfg::dhcpFlags]);
    case Field::Ip:
    case Field::Mask:
    case Field::Gateway:
    case Field::RemoteIp:
        return ipv4Text(readField<4>(b, placeOf(field).offset));
    case Field::Port:
        return std::to_string(readPort(b, cfg::boardPort));
    case Field::RemotePort:
        return std::to_string(readPort(b, cfg::remotePort));
    case Field::Baud:
        // The byte can hold 0..255, so the bound must be checked before it indexes the table.
        if (b[cfg::baudIndex] < BaudIndexCount)
            return std::to_string(baudRates[b[cfg::baudIndex]]);
        return "index " + std::to_string(b[cfg::baudIndex]);
    case Field::Mac:
        return macText(readField<6>(b, cfg::macAddress));
    case Field::Reserved:
        return hexText(b.data() + cfg::reserved, 3);
    }
    return "";
}

} // namespace e2r::fleet
