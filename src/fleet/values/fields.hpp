// The fields a script may change (`set`, plans), their strict value parsers, and the
// comparison of two records field by field. A value is refused rather than wrapped or
// cut: a script needs an error, and the editor's own refusals hold as well.
// fields.cpp holds the table (places, names, text, diffs), values/field_changes.cpp the
// parsing and applying of changes, values/field_parsers.* the strict forms beneath them.
#pragma once

#include "fleet/values/field_parsers.hpp"
#include "protocol/records.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2r::fleet {

enum class Field {
    Name,
    Mode,
    Dhcp,
    Ip,
    Mask,
    Gateway,
    RemoteIp,
    Port,
    RemotePort,
    Baud,
    Mac,
    Reserved, // compared, never set: only a restore of raw bytes changes it
};

// The fields `set` and plans take, in the order they are listed.
inline constexpr std::array<Field, 11> settableFields = {
    Field::Name,     Field::Mode, Field::Dhcp,       Field::Ip,   Field::Mask, Field::Gateway,
    Field::RemoteIp, Field::Port, Field::RemotePort, Field::Baud, Field::Mac};

// One spelling in every output, plan and `set`: remote_ip, remote_port. A name typed is
// matched without regard to case and with '-' for '_' (remote-ip, Remote_Port).
std::string_view fieldName(Field field);
// Only the settable fields have names a user may type.
std::optional<Field> settableFieldByName(std::string_view name);
// `typed` names `name` (lowercase, with '_') by that rule.
bool sameFieldName(std::string_view typed, std::string_view name);

inline constexpr std::array<std::uint32_t, BaudIndexCount> baudRates = {
    1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

// One parsed change to a record.
struct Change {
    Field field = Field::Name;
    std::array<std::uint8_t, NameSize> bytes{}; // name (padded), an address, a MAC
    std::size_t count = 0;                      // MAC: 6 bytes, or 3 for the last three
    std::uint16_t number = 0;                   // port, mode code, baud index, DHCP byte
    // Set for a value refused as a new one (the gateway 0.0.0.0, a byte 255) that a plan
    // names: allowed only where the record already holds it (see refusalOnto).
    std::string refusedUnlessKept;
};

// The value as typed for `field`, or as the output writes it (dhcp true/false, a mode's
// number); on refusal `error` names the field, the value (cut) and why.
std::optional<Change> parseChange(Field field, std::string_view value, std::string& error);
// A value equal to what the record shows leaves its bytes: a zero-padded name named as
// shown stays zero-padded, DHCP flags 3 stay 3 for dhcp=on.
void applyChange(ModuleConfig& config, const Change& change);
// A value as the output shows it, in a plan: what parseChange refuses as a new value is
// taken, with refusedUnlessKept, so that a plan made from a record keeps what it holds.
std::optional<Change> parseShownChange(Field field, std::string_view value, std::string& error);
std::optional<Change> parseChange(Field field, std::string_view value, std::string& error,
                                  bool shown);
// The refusal of a change that would write a value refused as a new one, else empty.
std::string refusalOnto(const ModuleConfig& config, const Change& change);

// The fields in which two records differ, in the order of settableFields, then Reserved.
std::vector<Field> differingFields(const ModuleConfig& before, const ModuleConfig& after);
// A field's value as `set` would take it (or as the record shows it when it is none of
// the values `set` takes), for --diff.
std::string fieldText(const ModuleConfig& config, Field field);

} // namespace e2r::fleet
