#include "fleet/values/set_fields.hpp"

#include "fleet/values/text.hpp"

#include <algorithm>

namespace e2r::fleet {

SetFields parseSetFields(const std::vector<TypedField>& typed) {
    SetFields out;
    for (const TypedField& item : typed) {
        const auto field = settableFieldByName(item.name);
        if (!field) {
            out.refusals.push_back(
                {item.name, "no field named " + quotedClip(item.name) +
                                "; the fields are name, mode, dhcp, ip, mask, gateway, "
                                "remote_ip, port, remote_port, baud, mac"});
            continue;
        }
        if (std::find(out.fields.begin(), out.fields.end(), *field) != out.fields.end()) {
            out.refusals.push_back(
                {item.name, "the field " + quotedClip(item.name) + " is given twice"});
            continue;
        }
        out.fields.push_back(*field);
        std::string error;
        if (const auto change = parseChange(*field, item.value, error))
            out.changes.push_back(*change);
        else
            out.refusals.push_back({item.name, error});
    }
    return out;
}

} // namespace e2r::fleet
