// The API's Stop of a plan that applies: the command line's clean stop, asked from the page.
// Nothing new starts, the stores in flight end and are read back, the rest are
// not-attempted, and the plan's end names its journal as every apply's does.
#include "fleet/web/api.hpp"

namespace e2r::fleet::web {

void Api::stopPlan(const std::string& id, const Reply& reply) {
    const auto found = plans_.find(id);
    if (found == plans_.end())
        return reply(errorResponse(404, "no such plan"));
    PlanState& state = *found->second;
    if (state.state != "applying")
        return reply(errorResponse(
            409, state.state == "done" ? "the plan has ended" : "the plan is not applying",
            {{"state", state.state}}));
    // Read by the fleet thread between exchanges (SessionOps::write); asked twice, once.
    if (!state.stop->exchange(true))
        emit("plan-stopping", {{"plan", id}});
    reply(jsonResponse(202, {{"id", id}, {"state", "stopping"}}));
}

} // namespace e2r::fleet::web
