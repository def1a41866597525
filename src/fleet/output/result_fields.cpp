#include "fleet/output/result_fields.hpp"

#include "fleet/values/text.hpp"

namespace e2r::fleet {

namespace {

using V = FieldValue;
using R = const ResultRow&;

std::vector<std::string> namesOf(const std::vector<Field>& fields) {
    std::vector<std::string> names;
    for (Field field : fields)
        names.emplace_back(fieldName(field));
    return names;
}

// Every field's old (or new) value, for the CSV's two columns.
std::vector<std::string> diffSide(R r, std::string FieldDiff::*side) {
    std::vector<std::string> values;
    for (const FieldDiff& d : r.diff)
        values.push_back(d.*side);
    return values;
}

std::vector<RowField<ResultRow>> fieldsWithoutDiff() {
    return {
        {{"mac", "MAC", InEveryForm, true},
         [](R r) { return r.mac ? V::text(macText(*r.mac)) : V::null(); }},
        {{"ip", "IP", InEveryForm, true},
         [](R r) { return r.ip ? V::text(ipv4Text(*r.ip)) : V::null(); }},
        {{"result", "RESULT"}, [](R r) { return V::text(std::string(resultName(r.result))); }},
        {{"fields", "FIELDS", InEveryForm, true}, [](R r) { return V::list(namesOf(r.fields)); }},
        // A failure always says why; a success only when it has a note.
        {{"reason", "REASON", InEveryForm, true},
         [](R r) {
             return isFailure(r.result) || !r.reason.empty() ? V::text(r.reason) : V::absent();
         }},
        {{"new_ip", "", InJson},
         [](R r) { return r.newIp ? V::text(ipv4Text(*r.newIp)) : V::absent(); }},
    };
}

// The same, then the changes: an object in JSON, lines beneath the row in the table, and
// two columns in CSV, every old value in one and every new value in the other.
std::vector<RowField<ResultRow>> fieldsWithDiff() {
    std::vector<RowField<ResultRow>> fields = fieldsWithoutDiff();
    fields.push_back(
        {{"diff", "", InTable | InJson}, [](R r) {
             std::vector<ValueChange> changes;
             for (const FieldDiff& d : r.diff)
                 changes.push_back({std::string(fieldName(d.field)), d.before, d.after});
             return V::changes(std::move(changes));
         }});
    fields.push_back(
        {{"old", "", InCsv}, [](R r) { return V::list(diffSide(r, &FieldDiff::before)); }});
    fields.push_back(
        {{"new", "", InCsv}, [](R r) { return V::list(diffSide(r, &FieldDiff::after)); }});
    return fields;
}

} // namespace

const std::vector<RowField<ResultRow>>& resultFields(bool withDiff) {
    static const std::vector<RowField<ResultRow>> without = fieldsWithoutDiff();
    static const std::vector<RowField<ResultRow>> with = fieldsWithDiff();
    return withDiff ? with : without;
}

} // namespace e2r::fleet
