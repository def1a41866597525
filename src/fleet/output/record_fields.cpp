/*
 * Lists the columns of a module's record, each with a function that reads its value from the
 * configuration bytes. The name, the baud rate and DHCP come in a readable form and again as
 * stored bytes or numbers in columns the table leaves out, so scripts still see a value that has
 * no readable form.
 */
#include "fleet/output/record_fields.hpp"

#include "fleet/values/fields.hpp"
#include "fleet/values/text.hpp"

namespace e2r::fleet {

namespace {

FieldValue address(const ModuleConfig& c, std::size_t at) {
    return FieldValue::text(ipv4Text(readField<4>(c.bytes, at)));
}

FieldValue mode(const ModuleConfig& c) {
    const std::uint8_t code = c.bytes[cfg::connectionMode];
    // Only codes 1 to 3 are worded. Another code, such as 0 or 7, goes out as a number, so in JSON
    // this key can hold a string or a number.
    if (code >= 1 && code <= 3)
        return FieldValue::text(fieldText(c, Field::Mode));
    return FieldValue::number(code); // a code no firmware writes, as it stands
}

FieldValue baud(const ModuleConfig& c) {
    const std::uint8_t index = c.bytes[cfg::baudIndex];
    // The check keeps the lookup inside the table. An index past it gives null in JSON and an
    // empty CSV cell, while the table shows fieldText()'s words; baud_index still carries the
    // number.
    if (index < BaudIndexCount)
        return FieldValue::number(baudRates[index]);
    return FieldValue::null().shownAs(fieldText(c, Field::Baud));
}

} // namespace

const std::vector<RowField<ModuleConfig>>& recordFields() {
    using V = FieldValue;
    using C = const ModuleConfig&;
    // Built once, on the first call, and shared by reference afterwards. The order of the entries
    // is the order of the columns.
    static const std::vector<RowField<ModuleConfig>> fields = {
        {{"mac", "MAC"}, [](C c) { return V::text(fieldText(c, Field::Mac)); }},
        {{"name", "NAME", InEveryForm, true},
         [](C c) { return V::text(nameText(c.bytes.data() + cfg::moduleName)); }},
        {{"name_hex", "", InData},
         [](C c) { return V::text(hexText(c.bytes.data() + cfg::moduleName, NameSize)); }},
        {{"ip", "IP"}, [](C c) { return address(c, cfg::ipAddress); }},
        {{"mask", "MASK"}, [](C c) { return address(c, cfg::mask); }},
        {{"gateway", "GATEWAY"}, [](C c) { return address(c, cfg::gatewayAddress); }},
        {{"port", "PORT"}, [](C c) { return V::number(readPort(c.bytes, cfg::boardPort)); }},
        {{"mode", "MODE"}, mode},
        {{"remote_ip", "REMOTE-IP"}, [](C c) { return address(c, cfg::remoteAddress); }},
        {{"remote_port", "REMOTE-PORT"},
         [](C c) { return V::number(readPort(c.bytes, cfg::remotePort)); }},
        {{"baud", "BAUD"}, baud},
        {{"baud_index", "", InData}, [](C c) { return V::number(c.bytes[cfg::baudIndex]); }},
        {{"dhcp", "DHCP"},
         [](C c) { return V::boolean(dhcpEnabled(c)).shownAs(fieldText(c, Field::Dhcp)); }},
        {{"dhcp_flags", "", InData}, [](C c) { return V::number(c.bytes[cfg::dhcpFlags]); }},
        {{"reserved_hex", "", InData},
         [](C c) { return V::text(hexText(c.bytes.data() + cfg::reserved, 3)); }},
        {{"raw", "", InData}, [](C c) { return V::text(hexText(c.bytes.data(), ConfigSize)); }},
    };
    return fields;
}

} // namespace e2r::fleet
