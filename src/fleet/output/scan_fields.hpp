// What a scan writes of each row, in every form: one list of fields.
#pragma once

#include "fleet/output/field_sink.hpp"
#include "fleet/values/scan_rows.hpp"

#include <vector>

namespace e2r::fleet {

const std::vector<RowField<ScanRow>>& scanFields();

} // namespace e2r::fleet
