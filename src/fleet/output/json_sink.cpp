/*
 * Adds each field as a member of the last object in the array, so beginRow() must come before
 * field().
 */
#include "fleet/output/json_sink.hpp"

namespace e2r::fleet {

void JsonSink::field(const Column& column, const FieldValue& value) {
    // Leaves before the lookup below, because operator[] would insert the missing key as null.
    if ((column.forms & InJson) == 0 || value.kind() == FieldValue::Kind::Absent)
        return;
    Json& j = rows_.back()[std::string(column.key)];
    switch (value.kind()) {
    case FieldValue::Kind::Text:
        j = value.textValue();
        break;
    case FieldValue::Kind::Number:
        j = value.numberValue();
        break;
    case FieldValue::Kind::Boolean:
        j = value.booleanValue();
        break;
    case FieldValue::Kind::List:
        j = value.items();
        break;
    case FieldValue::Kind::Changes:
        // Set before the loop, so that a row without changes gives {} and not null.
        j = Json::object();
        for (const ValueChange& c : value.changeList())
            j[c.key] = {{"old", c.before}, {"new", c.after}};
        break;
    case FieldValue::Kind::Null:
    case FieldValue::Kind::Absent:
        j = nullptr;
        break;
    }
}

std::string JsonSink::text() const {
    return dumpJson(rows_, 2) + "\n";
}

} // namespace e2r::fleet
