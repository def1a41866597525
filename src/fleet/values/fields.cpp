// The field table: each field's place in a record, its name, its text, and the fields in
// which two records differ.
#include "fleet/values/fields.hpp"

#include "fleet/values/field_parts.hpp"
#include "fleet/values/text.hpp"

namespace e2r::fleet {

// The one table of byte ranges: differingFields compares through it and fieldText takes the
// address offsets from it. A new enumerator needs a case here, in fieldName and in fieldText.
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
    // Reached only by a value with no case above. Width 0 gives the loop in differingFields
    // nothing to compare, so such a field counts as unchanged.
    return {0, 0};
}

// The range is tested by hand so that the result does not depend on the locale: 'M' is 77 - 65 +
// 97 = 109, 'm'.
char lowered(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// These names must stay lowercase with '_', because sameFieldName folds only the typed side and
// could not match a capital or a '-' here.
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
    // Equal lengths first: the loop indexes both views by the length of `typed`.
    if (typed.size() != name.size())
        return false;
    for (std::size_t i = 0; i < typed.size(); ++i) {
        // Remote-IP is folded to remote_ip byte by byte before the comparison.
        const char c = typed[i] == '-' ? '_' : lowered(typed[i]);
        if (c != name[i])
            return false;
    }
    return true;
}

// Searches settableFields alone, so "reserved" gives nothing although fieldName knows it.
std::optional<Field> settableFieldByName(std::string_view name) {
    for (Field field : settableFields) {
        if (sameFieldName(name, fieldName(field)))
            return field;
    }
    return std::nullopt;
}

std::vector<Field> differingFields(const ModuleConfig& before, const ModuleConfig& after) {
    std::vector<Field> out;
    // Compares stored bytes, not the text of fieldText, so two values that read the same but are
    // stored differently still count as a difference.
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
    // Reserved is not in settableFields, so the loop above passes it by; without this check a
    // restore that changes only those bytes would show no difference.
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
        // A code without a word is given as its number, so an unexpected byte stays visible.
        switch (b[cfg::connectionMode]) {
        case 1:
            return "udp";
        case 2:
            return "tcp-server";
        case 3:
            return "tcp-client";
        default:
            return std::to_string(b[cfg::connectionMode]);
        }
    case Field::Dhcp:
        // Only 0 and 1 have a plain on or off. A byte of 3 becomes "flags 3", so that further bits
        // are not hidden behind "on".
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
        // The bound keeps a stray byte from indexing past baudRates: index 3 gives 9600, while one
        // at or above BaudIndexCount is shown as the index itself.
        if (b[cfg::baudIndex] < BaudIndexCount)
            return std::to_string(baudRates[b[cfg::baudIndex]]);
        return "index " + std::to_string(b[cfg::baudIndex]);
    case Field::Mac:
        return macText(readField<6>(b, cfg::macAddress));
    case Field::Reserved:
        // The length 3 repeats the width in placeOf; the two must change together.
        return hexText(b.data() + cfg::reserved, 3);
    }
    return "";
}

} // namespace e2r::fleet
