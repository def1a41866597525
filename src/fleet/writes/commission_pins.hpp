// The neighbour pins of a commission run: their text, the pins an earlier run left, and
// the clean-up that leaves no pin behind.
#pragma once

#include "fleet/session.hpp"
#include "fleet/writes/commission_plan.hpp"
#include "net/neighbour_pins.hpp"

#include <string>
#include <vector>

namespace e2r::fleet {

std::string pinText(const platform::NeighbourPin& pin, const Session& session);
// Pins an earlier run left (killed before it could remove them) go first: they would
// send this run's datagrams to the wrong module.
void removeLeftBehindPins(const Session& session);
// Removes every pin the run still holds, saying which could not go.
void removePins(std::vector<CommissionedModule>& modules, const Session& session);

} // namespace e2r::fleet
