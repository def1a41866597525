/*
 * Pairs each column of a scan's row with a small function that reads its value from the row, so
 * that a sink can walk one list and write the same fields in the same order in any form. Values go
 * out as text, as a list for the problems, or as absent where a row has no other sender to name.
 */
#include "fleet/output/scan_fields.hpp"

#include "fleet/values/findings.hpp"
#include "fleet/values/text.hpp"

namespace e2r::fleet {

const std::vector<RowField<ScanRow>>& scanFields() {
    using V = FieldValue;
    // Built once, on the first call, and kept until the program ends, so callers may hold the
    // reference.
    static const std::vector<RowField<ScanRow>> fields = {
        {{"name", "NAME"}, [](const ScanRow& r) { return V::text(nameText(r.name.data())); }},
        {{"name_hex", "", InData},
         [](const ScanRow& r) { return V::text(hexText(r.name.data(), r.name.size())); }},
        {{"ip", "IP"}, [](const ScanRow& r) { return V::text(ipv4Text(r.ip)); }},
        {{"mac", "MAC"}, [](const ScanRow& r) { return V::text(macText(r.mac)); }},
        {{"interface", "INTERFACE", InEveryForm, true},
         [](const ScanRow& r) { return V::text(r.interfaceName); }},
        {{"source", "SOURCE"},
         [](const ScanRow& r) { return V::text(r.source == Source::Search ? "search" : "sweep"); }},
        // Only a reply from another address than the one it carries has it.
        {{"from", "FROM", InEveryForm, true},
         [](const ScanRow& r) { return r.from ? V::text(ipv4Text(*r.from)) : V::absent(); }},
        {{"problems", "PROBLEMS", InEveryForm, true},
         [](const ScanRow& r) { return V::list(findingNames(r.problems)); }},
    };
    return fields;
}

} // namespace e2r::fleet
