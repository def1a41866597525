// The rows of a commission run, one per plan entry, from the order's end of each module.
#pragma once

#include "fleet/session.hpp"
#include "fleet/writes/commission_order.hpp"
#include "fleet/writes/commission_plan.hpp"

namespace e2r::fleet {

WriteReport commissionReport(const CommissionGroups& groups, const CommissionOrder& order);

} // namespace e2r::fleet
