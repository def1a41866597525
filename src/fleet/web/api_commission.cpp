// The API's commissioning: new units at one shared address given addresses of their own,
// through commission's one pipeline (writes/commission_pipeline) on the fleet thread, as the
// command line runs it. A dry run answers with its rows and every clash; a real run answers
// at once and says each unit's steps as events ("commission-step"), then its end with the
// journal ("commission-done"); a journal given back runs the roll-back.
#include "fleet/web/api.hpp"

#include "fleet/values/text.hpp"
#include "fleet/web/api_parts.hpp"

namespace e2r::fleet::web {

namespace {

Json clashesJson(const std::vector<CommissionClash>& clashes) {
    Json out = Json::array();
    for (const CommissionClash& clash : clashes) {
        Json wanting = Json::array();
        for (const Mac& mac : clash.wanting)
            wanting.push_back(macText(mac));
        out.push_back({{"address", ipv4Text(clash.address)},
                       {"wanting", wanting},
                       {"holder", clash.holder ? Json(macText(*clash.holder)) : Json(nullptr)},
                       {"why", clash.why},
                       {"text", clashText(clash)}});
    }
    return out;
}

Json stepJson(const CommissionProgress& p) {
    return {{"mac", macText(p.mac)},
            {"at", ipv4Text(p.current)},
            {"to", ipv4Text(p.target)},
            {"step", commissionStepWord(p.step)},
            {"ok", p.ok},
            {"reason", p.reason}};
}

ApiResponse noRightResponse(const platform::PinRight& right) {
    return errorResponse(403, "cannot pin addresses in the neighbour table: " + right.cause,
                         {{"cause", right.cause}, {"remedy", right.remedy}});
}

} // namespace

void Api::postCommission(const ApiRequest& request, const Reply& reply) {
    const auto write = writeBody(request, reply);
    if (!write)
        return;
    const Json& body = write->object;
    std::string text;
    if (body.contains("journal")) {
        // The roll-back: the journal's whole records put every unit back where it was.
        if (!body["journal"].is_string() || !readJournal(body["journal"].get<std::string>(), text))
            return reply(errorResponse(404, "no such journal", {{"field", "journal"}}));
    } else if (body.contains("plan") && body["plan"].is_string()) {
        text = body["plan"].get<std::string>();
    } else if (body.contains("plan") && (body["plan"].is_array() || body["plan"].is_object())) {
        text = dumpJson(body["plan"]);
    } else {
        return reply(errorResponse(400,
                                   "give a plan (CSV or JSON text, or its entries) or a "
                                   "journal",
                                   {{"field", "plan"}}));
    }
    auto input = std::make_shared<CommissionInput>(readCommissionInput(text));
    if (!input->plan.error.empty())
        return reply(errorResponse(400, "the plan, " + input->plan.error, {{"field", "plan"}}));
    if (input->plan.entries.empty())
        return reply(errorResponse(400, "the plan names no module", {{"field", "plan"}}));
    // Without the right nothing is sent, not even the scan: the cause and the remedy.
    if (const auto missing = ops_.commissionRight())
        return reply(noRightResponse(*missing));
    if (commission_ && commission_->state == "running")
        return reply(errorResponse(409, "a commissioning run is under way"));

    CommissionOptions options;
    options.dryRun = write->dryRun;
    options.journalDir = settings_.journalDir;
    if (options.dryRun) {
        onFleet([this, input, options, reply] {
            CommissionOutcome outcome = ops_.commission(*input, options, {});
            return [outcome = std::move(outcome), reply] {
                if (outcome.noRight)
                    return reply(noRightResponse(*outcome.noRight));
                if (!outcome.notRun.empty())
                    return reply(errorResponse(503, outcome.notRun));
                reply(jsonResponse(200, {{"dry_run", true},
                                         {"results", rowsJson(outcome.report.rows)},
                                         {"refused", !outcome.refusals.empty()},
                                         {"refusals", outcome.refusals},
                                         {"clashes", clashesJson(outcome.clashes)}}));
            };
        });
        return;
    }
    auto state = std::make_shared<CommissionState>();
    commission_ = state;
    emit("commission-started", {{"modules", input->plan.entries.size()}});
    const auto failedInside = [this, state] {
        state->state = "done";
        state->error = "the commissioning failed inside the server";
        emit("commission-done", {{"journal", nullptr}, {"error", state->error}});
    };
    onFleet(failedInside, [this, state, input, options] {
        const CommissionProgressFn onProgress = [this, state](const CommissionProgress& p) {
            dispatch_.toLoop([this, state, step = stepJson(p)] {
                state->steps.push_back(step);
                emit("commission-step", step);
            });
        };
        CommissionOutcome outcome = ops_.commission(*input, options, onProgress);
        return [this, state, outcome = std::move(outcome)] {
            state->state = "done";
            state->results = rowsJson(outcome.report.rows);
            state->journal = journalName(outcome.report.journal);
            state->refusals = outcome.refusals;
            if (outcome.noRight)
                state->error =
                    "cannot pin addresses in the neighbour table: " + outcome.noRight->cause +
                    "; " + outcome.noRight->remedy;
            else if (!outcome.notRun.empty())
                state->error = outcome.notRun;
            emit("commission-done",
                 {{"journal", state->journal.empty() ? Json(nullptr) : Json(state->journal)},
                  {"results", state->results},
                  {"refusals", state->refusals},
                  {"error", state->error.empty() ? Json(nullptr) : Json(state->error)}});
            // The units answer at their new addresses now: the inventory is scanned again.
            scan(settings_.startScan);
        };
    });
    reply(jsonResponse(202, {{"state", "running"}, {"modules", input->plan.entries.size()}}));
}

void Api::getCommission(const Reply& reply) {
    if (!commission_)
        return reply(jsonResponse(200, {{"state", "idle"}}));
    const CommissionState& state = *commission_;
    reply(
        jsonResponse(200, {{"state", state.state},
                           {"steps", state.steps},
                           {"results", state.results},
                           {"journal", state.journal.empty() ? Json(nullptr) : Json(state.journal)},
                           {"refusals", state.refusals},
                           {"error", state.error.empty() ? Json(nullptr) : Json(state.error)}}));
}

} // namespace e2r::fleet::web
