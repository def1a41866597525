/*
 * Gathers the facts in one pass: bind capability, socket layer, interfaces, search targets, then a
 * brief bind of the port. Failures are recorded in the returned facts rather than reported.
 */
#include "fleet/system_facts.hpp"

#include "fleet/interfaces.hpp"

namespace e2r::fleet {

SystemFacts gatherSystemFacts(std::uint16_t port, long receiveBuffer) {
    SystemFacts facts;
    facts.capability = platform::bindCapability();
    facts.receiveBufferRequested = receiveBuffer;
    facts.socketLayerStarted = platform::startSocketLayer();
    if (!facts.socketLayerStarted) {
        facts.bindFailure = platform::BindFailure::Other;
        facts.bindSystemText = "the socket layer did not start";
        // Nothing was started, so there is nothing to stop; the interface list and search targets
        // stay empty.
        return facts;
    }
    facts.interfacesListed = platform::listInterfaces(facts.interfaces, facts.interfaceError);
    std::vector<std::string> unknown;
    facts.searchTargets = searchTargetsOf(selectInterfaces(facts.interfaces, {}, unknown));
    // Bound for a moment only, to learn whether and with what buffer; nothing is sent.
    platform::FleetSocket s = platform::openFleetSocket(port, receiveBuffer);
    facts.bindFailure = s.failure;
    facts.bindSystemText = s.systemText;
    facts.receiveBufferGranted = s.receiveBufferGranted;
    facts.arrivalInterfaceKnown = s.arrivalInterfaceKnown;
    // The outcome has been copied out by now; the socket is closed before its layer is stopped.
    platform::closeFleetSocket(s);
    platform::stopSocketLayer();
    return facts;
}

} // namespace e2r::fleet
