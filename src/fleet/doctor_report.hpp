// The doctor's report as `doctor --json` writes its one object, from the platform facts.
#pragma once

#include "fleet/record_json.hpp"
#include "fleet/system_facts.hpp"

namespace e2r::fleet {

Json doctorReport(const SystemFacts& facts);

} // namespace e2r::fleet
