// What is written of a module's record, in every form (get, backup, the journal): every
// field of the 48 bytes, and `raw`, the bytes themselves. The table shows the settings only.
#pragma once

#include "fleet/output/field_sink.hpp"
#include "protocol/records.hpp"

#include <vector>

namespace e2r::fleet {

const std::vector<RowField<ModuleConfig>>& recordFields();

} // namespace e2r::fleet
