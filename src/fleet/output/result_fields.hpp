// What set, apply and restore write of each module's result, in every form; with the
// changes (--diff, --dry-run) as a JSON object, old and new CSV columns, or lines beneath
// the table's row.
#pragma once

#include "fleet/output/field_sink.hpp"
#include "fleet/output/output.hpp"

#include <vector>

namespace e2r::fleet {

const std::vector<RowField<ResultRow>>& resultFields(bool withDiff);

} // namespace e2r::fleet
