// The doctor's report as `doctor --json` writes its one object, from the platform facts.
#pragma once

#include "fleet/platform/system_facts.hpp"
#include "fleet/values/record_json.hpp"

namespace e2r::fleet {

Json doctorReport(const SystemFacts& facts);

} // namespace e2r::fleet
