// Changes to a record: a field's value parsed as typed or as shown, and applied to the
// record's bytes.
#include "fleet/values/fields.hpp"

#include "fleet/values/address_rules.hpp"
#include "fleet/values/field_parts.hpp"
#include "fleet/values/ipv4.hpp"
#include "fleet/values/text.hpp"

namespace e2r::fleet {

namespace {

// Gives the refusals one form, field, then value, then reason; a caller such as a plan only puts
// the line or entry in front.
std::string refusal(Field field, std::string_view value, std::string_view why) {
    std::string out = "invalid value for ";
    out += fieldName(field);
    out += ": ";
    out += quotedClip(value);
    out += ": ";
    out += why;
    return out;
}

// The sizes are compared first, so that the loop can index b with a's positions.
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

// For a value typed as new: one that the address rules object to is refused at once.
std::optional<Change> parseChange(Field field, std::string_view value, std::string& error) {
    return parseChange(field, value, error, false);
}

// For a value out of a plan: one that the address rules object to still comes back as a Change,
// with refusedUnlessKept set. The caller has to ask refusalOnto before applying it.
std::optional<Change> parseShownChange(Field field, std::string_view value, std::string& error) {
    return parseChange(field, value, error, true);
}

// Works without a record, so whether a value is already held is left to refusalOnto. A Change
// carries its value in bytes for names, addresses and MACs, and in number for the other fields. On
// refusal nothing is returned and error is set; on success error is left as it was.
std::optional<Change> parseChange(Field field, std::string_view value, std::string& error,
                                  bool shown) {
    Change change;
    change.field = field;
    switch (field) {
    case Field::Name: {
        // The length is checked before the copy below, which would otherwise run past the end of
        // bytes. An empty name passes and becomes all spaces.
        if (value.size() > NameSize) {
            error = refusal(field, value,
                            std::to_string(value.size()) + " bytes, a name holds at most 16");
            return std::nullopt;
        }
        for (char c : value) {
            const auto byte = static_cast<unsigned char>(c);
            // A letter such as é is refused here: in UTF-8 it is the bytes 0xC3 0xA9, both above
            // 0x7E.
            if (byte < 0x20 || byte > 0x7E) {
                error = refusal(field, value, "a name holds printable ASCII characters only");
                return std::nullopt;
            }
        }
        // Spaces fill the whole width, so that applyChange can copy NameSize bytes and leave no
        // rest of a longer old name: "pump" becomes four letters and twelve spaces.
        change.bytes.fill(' ');
        for (std::size_t i = 0; i < value.size(); ++i)
            change.bytes[i] = static_cast<std::uint8_t>(value[i]);
        return change;
    }
    case Field::Mode:
        // The mode words are matched exactly, unlike on and off below: "UDP" is refused. The limit
        // 255 for a number keeps it within the single byte that applyChange writes.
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
        if (field == Field::Ip) {
            if (const auto unusable = unusableAddress(*address);
                unusable && ipv4Number(*address) != 0)
                why = "it is " + *unusable;
        } else if (field != Field::Mask && hasByte255(*address)) {
            why = "a byte 255 makes a broadcast address";
        }
        if (why.empty() && field == Field::Gateway && ipv4Number(*address) == 0)
            why = "the gateway cannot be 0.0.0.0";
        // The two entry points part here: a typed value ends with the error, a shown one goes on
        // and carries the same text in the Change.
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
        // The limit is applied before the cast to 16 bits, so 65536 is refused rather than wrapped
        // to 0.
        const auto port = parseBoundedDecimal(value, 5, 65535);
        if (!port) {
            error = refusal(field, value, "expected a number 0..65535");
            return std::nullopt;
        }
        change.number = static_cast<std::uint16_t>(*port);
        return change;
    }
    case Field::Baud: {
        // The record holds a place in baudRates, not the rate: 9600 gives 3. A text that is no
        // number skips the loop and meets the same refusal as an unlisted rate such as 9601.
        const auto rate = parseBoundedDecimal(value, 6, 115200);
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
        // The six-byte form is tried before the three-byte one, and count tells applyChange which
        // of them was given.
        if (const auto mac = parseMacAddress(value)) {
            for (std::size_t i = 0; i < 6; ++i)
                change.bytes[i] = (*mac)[i];
            change.count = 6;
            return change;
        }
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

// Writes the bytes without judging them: refusedUnlessKept is not looked at here, so refusalOnto
// has to be asked beforehand. It relies on number and count being in the ranges parseChange leaves
// them in.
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
        // A real change replaces the whole byte: flags 3 with dhcp=off become 0, not 2.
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
        // The four address fields differ only in their offset, so one copy loop serves them all.
        const FieldPlace place = placeOf(change.field);
        for (std::size_t i = 0; i < 4; ++i)
            b[place.offset + i] = change.bytes[i];
        return;
    }
    case Field::Mac: {
        // Three bytes are the last three, as the editor changes them.
        const std::size_t first = cfg::macAddress + 6 - change.count;
        // With count 6 the copy starts at the MAC's first byte; with count 3 it starts at the
        // fourth, and the record's first three bytes stay.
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

} // namespace e2r::fleet
