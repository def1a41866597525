// The API's doctor: the host's checks, run on the fleet thread.
#include "fleet/web/api.hpp"

namespace e2r::fleet::web {

void Api::getDoctor(const Reply& reply) {
    onFleet([this, reply] {
        Json report = ops_.doctor();
        return [report = std::move(report), reply] { reply(jsonResponse(200, report)); };
    });
}

} // namespace e2r::fleet::web
