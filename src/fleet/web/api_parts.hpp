// What the API's handlers share, inside the API only: the body's JSON, the results as JSON,
// the refusals of a module the last scan did not see alone.
#pragma once

#include "fleet/values/set_fields.hpp"
#include "fleet/web/api.hpp"
#include "fleet/writes/results.hpp"

#include <optional>
#include <string_view>

namespace e2r::fleet::web {

// A JSON object from the body, or the 400 to answer.
std::optional<Json> bodyObject(const ApiRequest& request, ApiResponse& refusal);

// The body of a write (set, restore): a JSON object and its dry_run flag.
struct WriteBody {
    Json object;
    bool dryRun = false;
};
// The write's body, or nothing once the 400 has been answered.
std::optional<WriteBody> writeBody(const ApiRequest& request, const Api::Reply& reply);

// The 400 of a write's fields: the first refusal as `error` and `field`, every one in
// `errors` ({field, error}), so that a form marks them all.
ApiResponse fieldRefusals(const std::vector<FieldRefusal>& refusals);

Json rowsJson(const std::vector<ResultRow>& rows);
// The refusal of a module the last scan did not see alone at an address (404, 409), else
// nothing: a read or a set reaches one module only.
std::optional<ApiResponse> locationRefusal(const Location& location);

} // namespace e2r::fleet::web
