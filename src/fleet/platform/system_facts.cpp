#include "fleet/platform/system_facts.hpp"

#include "fleet/engine/interfaces.hpp"
#include "net/fleet_socket.hpp"

namespace e2r::fleet {

SystemFacts gatherSystemFacts(std::uint16_t port, long receiveBuffer) {
    SystemFacts facts;
    facts.capability = platform::bindCapability();
    // Bound for a moment only, to learn whether and with what buffer; nothing is sent.
    Runner runner;
    runner.open(port, receiveBuffer);
    facts.socket = runner.socketFacts();
    facts.interfacesListed = runner.interfacesListed();
    facts.interfaceError = runner.interfaceError();
    facts.interfaces = runner.interfaces();
    std::vector<std::string> unknown;
    facts.searchTargets = searchTargetsOf(selectInterfaces(facts.interfaces, {}, unknown));
    return facts;
}

} // namespace e2r::fleet
