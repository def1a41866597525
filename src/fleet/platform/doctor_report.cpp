/*
 * Turns the platform facts into the words and the JSON object that doctor gives. The bind failure
 * is the one value that decides the port's part: bindCause and bindRemedy each map it to a
 * sentence, and doctorReport puts both in the object, or null when the bind succeeded. Nothing is
 * probed here except which system this is and the program's path.
 */
#include "fleet/platform/doctor_report.hpp"

#include "fleet/platform/process_facts.hpp"
#include "fleet/values/text.hpp"

namespace e2r::fleet {

std::string bindCause(const SystemFacts& facts) {
    switch (facts.socket.failure) {
    case platform::BindFailure::None:
        return "";
    case platform::BindFailure::PermissionDenied:
        return "Permission denied";
    case platform::BindFailure::AddressInUse:
        return "Address already in use";
    case platform::BindFailure::Other:
        // Other has no fixed wording: it leaves the switch and takes the system's own text below.
        break;
    }
    return facts.socket.systemText;
}

std::string bindRemedy(const SystemFacts& facts) {
    switch (facts.socket.failure) {
    case platform::BindFailure::PermissionDenied:
        if (onWindows())
            return "run it as an administrator, or allow it in the firewall";
        return "run it as root, or give the binary the capability: sudo setcap "
               "cap_net_bind_service=+ep " +
               programPath();
    case platform::BindFailure::AddressInUse:
        return "another program, perhaps e2r-config, holds UDP 1022: end it, then try again";
    // None and Other both come here: an empty remedy means there is no advice to give, not that
    // the bind succeeded.
    default:
        return "";
    }
}

const char* const protocolNote =
    "The modules' protocol has six datagrams: search, fetch and store with their replies. "
    "Firmware, reboot, passwords and blinking are not in it.";

// Ends inside an open quote: the program's path and a closing quote must follow, as doctorReport
// appends them.
const char* const firewallNote =
    "Windows asks once whether e2r-fleet may use the network; where that prompt was "
    "refused, replies never arrive. An administrator can allow it with: netsh advfirewall "
    "firewall add rule name=e2r-fleet dir=in action=allow protocol=UDP localport=1022 "
    "program=\"";

Json doctorReport(const SystemFacts& facts) {
    const bool binds = facts.socket.failure == platform::BindFailure::None;
    Json report;
    Json interfaces = Json::array();
    for (const platform::InterfaceInfo& i : facts.interfaces)
        interfaces.push_back({{"name", i.name},
                              {"index", i.index},
                              {"address", ipv4Text(i.address)},
                              {"mask", ipv4Text(i.mask)},
                              {"up", i.up},
                              {"loopback", i.loopback}});
    report["interfaces"] = interfaces;
    Json targets = Json::array();
    for (const PeerAddress& t : facts.searchTargets)
        targets.push_back(ipv4Text(t.address));
    report["search_targets"] = targets;
    // A free port gives true, null, null. A port in use gives false, "Address already in use" and
    // the advice to end the other program. A failure of kind Other gives the system's text and an
    // empty string as remedy, not null.
    report["port_1022"] = {{"bindable", binds},
                           {"cause", binds ? Json(nullptr) : Json(bindCause(facts))},
                           {"remedy", binds ? Json(nullptr) : Json(bindRemedy(facts))}};
    report["receive_buffer"] = {{"requested", facts.socket.receiveBufferRequested},
                                {"granted", facts.socket.receiveBufferGranted}};
    report["arrival_interface_known"] = facts.socket.arrivalInterfaceKnown;
    // The key is there on every system, null where capabilities do not apply; the firewall key
    // below is left out altogether except on Windows.
    if (facts.capability.applies)
        report["capability"] = {{"known", facts.capability.known},
                                {"effective", facts.capability.effective},
                                {"file_grants_it", facts.capability.fileGrantsIt},
                                {"running_as_root", facts.capability.runningAsRoot}};
    else
        report["capability"] = nullptr;
    if (onWindows())
        report["firewall"] = std::string(firewallNote) + programPath() + "\"";
    report["protocol"] = protocolNote;
    return report;
}

} // namespace e2r::fleet
