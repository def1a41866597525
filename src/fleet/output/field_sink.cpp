/*
 * Builds typed field values and words them for cells. Each factory sets the kind and only the
 * member that kind uses, while the others keep their defaults, so a sink must look at kind()
 * before it reads a value.
 */
#include "fleet/output/field_sink.hpp"

namespace e2r::fleet {

FieldValue FieldValue::text(std::string value) {
    FieldValue v;
    v.kind_ = Kind::Text;
    v.text_ = std::move(value);
    return v;
}

FieldValue FieldValue::number(std::uint64_t value) {
    FieldValue v;
    v.kind_ = Kind::Number;
    v.number_ = value;
    return v;
}

FieldValue FieldValue::boolean(bool value) {
    FieldValue v;
    v.kind_ = Kind::Boolean;
    v.boolean_ = value;
    return v;
}

FieldValue FieldValue::null() {
    return FieldValue{};
}

FieldValue FieldValue::absent() {
    FieldValue v;
    v.kind_ = Kind::Absent;
    return v;
}

FieldValue FieldValue::list(std::vector<std::string> items) {
    FieldValue v;
    v.kind_ = Kind::List;
    v.items_ = std::move(items);
    return v;
}

FieldValue FieldValue::changes(std::vector<ValueChange> changes) {
    FieldValue v;
    v.kind_ = Kind::Changes;
    v.changes_ = std::move(changes);
    return v;
}

// Works only on a temporary, which it moves from, so it chains onto a factory:
// boolean(true).shownAs("on") reads "on" in the table and stays true in CSV and JSON.
FieldValue FieldValue::shownAs(std::string words) && {
    shown_ = std::move(words);
    return std::move(*this);
}

std::string FieldValue::cellText(std::string_view separator) const {
    switch (kind_) {
    case Kind::Text:
        return text_;
    case Kind::Number:
        return std::to_string(number_);
    case Kind::Boolean:
        return boolean_ ? "true" : "false";
    case Kind::List: {
        std::string out;
        for (std::size_t i = 0; i < items_.size(); ++i) {
            if (i != 0)
                out += separator;
            out += items_[i];
        }
        return out;
    }
    // These kinds give an empty cell rather than none, so a CSV row keeps its column count.
    case Kind::Null:
    case Kind::Absent:
    case Kind::Changes:
        break;
    }
    return "";
}

std::string FieldValue::tableText() const {
    return shown_ ? *shown_ : cellText(",");
}

} // namespace e2r::fleet
