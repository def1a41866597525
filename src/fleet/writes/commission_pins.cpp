/*
 * Removes neighbour pins, both those found in the table from before and those a run's modules
 * still hold, and words a pin for the messages. A failed removal is reported and the loop goes on
 * to the next pin.
 */
#include "fleet/writes/commission_pins.hpp"

#include "fleet/values/text.hpp"

namespace e2r::fleet {

std::string pinText(const platform::NeighbourPin& pin, const Session& session) {
    const std::string name = session.interfaceName(pin.interfaceIndex);
    return ipv4Text(pin.address) + " -> " + macText(pin.mac) + " on " +
           (name.empty() ? "interface " + std::to_string(pin.interfaceIndex) : name);
}

// Removes whatever the listing returns without comparing it with pins in use, so it belongs before
// a run makes its first pin.
void removeLeftBehindPins(const Session& session) {
    std::string error;
    std::vector<platform::NeighbourPin> leftovers;
    if (!platform::listOwnNeighbourPins(leftovers, error))
        sayError("cannot read the neighbour table: " + error);
    for (const platform::NeighbourPin& pin : leftovers) {
        if (platform::removeNeighbourPin(pin, error))
            sayNote("Removed a pin an earlier run left: " + pinText(pin, session) + ".");
        else
            sayError("cannot remove the pin an earlier run left, " + pinText(pin, session) + ": " +
                     error);
    }
}

void removePins(std::vector<CommissionedModule>& modules, const Session& session) {
    std::string error;
    for (CommissionedModule& m : modules) {
        if (m.pinned && !platform::removeNeighbourPin(m.pin, error))
            sayError("cannot remove the pin " + pinText(m.pin, session) + ": " + error);
        // Cleared even when the removal failed, so a second call does not try that pin again.
        m.pinned = false;
    }
}

} // namespace e2r::fleet
