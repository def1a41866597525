// A set's fields as typed (FIELD=VALUE on the command line, an object of the API): every
// one checked, so that a face can name each refusal at once rather than one a try.
#pragma once

#include "fleet/values/fields.hpp"

#include <string>
#include <vector>

namespace e2r::fleet {

struct TypedField {
    std::string name; // as typed: remote-ip, Remote_IP and remote_ip name one field
    std::string value;
};

struct FieldRefusal {
    std::string field; // the name as typed
    std::string error;
};

struct SetFields {
    std::vector<Change> changes; // one a field, in the order typed
    std::vector<Field> fields;
    std::vector<FieldRefusal> refusals; // empty: every field is taken
};

// Each field named once, each value one `set` takes (parseChange).
SetFields parseSetFields(const std::vector<TypedField>& typed);

} // namespace e2r::fleet
