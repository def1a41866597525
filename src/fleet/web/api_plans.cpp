// The API's plans: checked as a dry run when posted, applied once, read back with their rows.
#include "fleet/web/api.hpp"

#include "fleet/exit_codes.hpp"
#include "fleet/web/api_parts.hpp"

#include <algorithm>

namespace e2r::fleet::web {

namespace {

// Compares the media type without its parameters or letter case: "Text/CSV ; charset=utf-8" is cut
// at the semicolon, loses its trailing space and becomes "text/csv". With no semicolon, find gives
// npos and the whole text is kept.
bool mediaIs(const std::string& contentType, std::string_view type) {
    std::string t = contentType.substr(0, contentType.find(';'));
    while (!t.empty() && t.back() == ' ')
        t.pop_back();
    std::transform(t.begin(), t.end(), t.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return t == type;
}

} // namespace

void Api::postPlan(const ApiRequest& request, const Reply& reply) {
    Plan plan = mediaIs(request.contentType, "text/csv") ? readCsvPlan(request.body)
                                                         : readJsonPlan(request.body);
    if (!plan.error.empty())
        return reply(errorResponse(400, "the plan, " + plan.error));
    auto state = std::make_shared<PlanState>();
    state->id = std::to_string(nextPlan_++);
    state->plan = std::move(plan);
    WriteRun run = planRun(state->plan, ops_.plantView(rows_));
    run.settings.dryRun = true;
    onFleet([this, state, run = std::move(run), reply] {
        WriteReport report = ops_.write(run.targets, run.settings);
        return [this, state, report = std::move(report), reply] {
            state->dryRun = rowsJson(report.rows);
            if (!makeRoomForPlan())
                return reply(
                    errorResponse(503, "every kept plan is being applied", {{"limit", PlanLimit}}));
            plans_[state->id] = state;
            // Refused by the pipeline (a clash, a value it refuses): its apply stores nothing.
            reply(jsonResponse(200, {{"id", state->id},
                                     {"results", state->dryRun},
                                     {"refused", report.status == ExitUsage}}));
        };
    });
}

void Api::applyPlan(const std::string& id, const Reply& reply) {
    const auto found = plans_.find(id);
    if (found == plans_.end())
        return reply(errorResponse(404, "no such plan"));
    const std::shared_ptr<PlanState> state = found->second;
    if (state->state != "checked")
        return reply(errorResponse(409, "the plan was applied already", {{"state", state->state}}));
    state->state = "applying";
    WriteRun run = journaled(planRun(state->plan, ops_.plantView(rows_)));
    run.settings.stop = state->stop; // POST /plans/{id}/stop (api_stop.cpp)
    // Each row as its write ends: an event, and the plan's rows so far in that order.
    run.settings.onRowDone = [this, state](std::size_t, const ResultRow& row, const std::string&) {
        dispatch_.toLoop([this, state, j = resultRowJson(row, true)] {
            state->results.push_back(j);
            emit("job", {{"plan", state->id}, {"row", j}});
        });
    };
    // The apply failed inside the server: it ends, every module counted as failed.
    const auto failedInside = [this, state] {
        state->state = "done";
        emit("plan-done", {{"plan", state->id},
                           {"journal", nullptr},
                           {"failed", state->plan.entries.size()},
                           {"stopped", state->stop->load()},
                           {"error", "the apply failed inside the server"}});
    };
    onFleet(failedInside, [this, state, run = std::move(run)] {
        WriteReport report = ops_.write(run.targets, run.settings);
        return [this, state, report = std::move(report)] {
            std::size_t failed = 0;
            state->journal = journalName(report.journal);
            // Done: every row in the plan's order.
            state->results = rowsJson(report.rows);
            for (const ResultRow& row : report.rows) {
                if (isFailure(row.result))
                    ++failed;
            }
            state->state = "done";
            emit("plan-done",
                 {{"plan", state->id},
                  {"journal", state->journal.empty() ? Json(nullptr) : Json(state->journal)},
                  {"failed", failed},
                  {"stopped", state->stop->load()}});
        };
    });
    reply(jsonResponse(202, {{"id", id}, {"state", "applying"}}));
}

void Api::getPlan(const std::string& id, const Reply& reply) {
    const auto found = plans_.find(id);
    if (found == plans_.end())
        return reply(errorResponse(404, "no such plan"));
    // While the plan is applied, results holds the rows finished so far, in the order they ended.
    const PlanState& state = *found->second;
    reply(
        jsonResponse(200, {{"id", state.id},
                           {"state", state.state},
                           {"journal", state.journal.empty() ? Json(nullptr) : Json(state.journal)},
                           {"dry_run", state.dryRun},
                           {"results", state.results}}));
}

} // namespace e2r::fleet::web
