// The fleet's value parsers over any text.
// Input: the first byte picks the field, the rest is the value as typed.
// Holds: a refused value gives a message naming the field and the value; an accepted one
// writes only its field's bytes, and the value as --diff shows it parses back to the same
// bytes. MAC and address texts that parse are written back in a form that parses equal.
#include "fleet/values/fields.hpp"
#include "fleet/values/text.hpp"
#include "fuzz_support.hpp"

#include <string>
#include <string_view>

using namespace e2r;
using namespace e2r::fleet;

namespace {

struct Span {
    std::size_t offset;
    std::size_t width;
};

Span spanOf(Field field) {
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
        break;
    }
    return {cfg::reserved, 3};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const Field field = settableFields[data[0] % settableFields.size()];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    ModuleConfig record;
    for (std::size_t i = 0; i < ConfigSize; ++i)
        record.bytes[i] = static_cast<std::uint8_t>(0x5A ^ (i * 37));
    std::string error;
    const auto change = parseChange(field, text, error);
    if (!change) {
        FUZZ_CHECK(error.find(std::string(fieldName(field))) != std::string::npos,
                   "a refusal names its field");
        // At most about 80 bytes of it: the first 64 are always there.
        FUZZ_CHECK(error.find(std::string(text.substr(0, 64))) != std::string::npos,
                   "a refusal names its value");
    } else {
        ModuleConfig changed = record;
        applyChange(changed, *change);
        const Span span = spanOf(field);
        for (std::size_t i = 0; i < ConfigSize; ++i) {
            if (i < span.offset || i >= span.offset + span.width)
                FUZZ_CHECK(changed.bytes[i] == record.bytes[i], "only the field's bytes change");
        }
        const std::string shown = fieldText(changed, field);
        std::string again;
        const auto reparsed = parseChange(field, shown, again);
        // DHCP flags other than 0 and 1 that the value kept are shown as such ("flags 94").
        const bool keptFlags =
            field == Field::Dhcp && changed.bytes == record.bytes && record.bytes[span.offset] > 1;
        if ((field != Field::Name || shown.find('?') == std::string::npos) && !keptFlags) {
            FUZZ_CHECK(reparsed.has_value(), "the value as shown parses again");
            ModuleConfig twice = record;
            applyChange(twice, *reparsed);
            // A name shown without its trailing blanks pads back to the same 16 bytes.
            FUZZ_CHECK(twice.bytes == changed.bytes, "the value as shown writes the same bytes");
        }
    }

    if (const auto mac = parseMacAddress(text))
        FUZZ_CHECK(parseMacAddress(macText(*mac)) == mac, "a MAC written back parses equal");
    if (const auto address = parseDottedQuad(text))
        FUZZ_CHECK(parseDottedQuad(ipv4Text(*address)) == address,
                   "an address written back parses equal");
    return 0;
}
