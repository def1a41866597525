/*
 * Shows whether this machine can talk to modules: its interfaces, UDP port 1022, the receive
 * buffer, the rights it holds and neighbour pins left in the system. doctorCommand gathers the
 * facts once and settles the exit status before it looks at the format, so table, JSON and CSV end
 * with the same status. doctorReport builds the main part of the JSON form, while bindCause and
 * bindRemedy put a failed bind into words.
 */
#include "fleet/commands/commands.hpp"
#include "fleet/commands/doctor_report.hpp"
#include "fleet/platform/process_facts.hpp"
#include "fleet/platform/system_facts.hpp"
#include "fleet/values/csv.hpp"
#include "fleet/values/text.hpp"
#include "net/neighbour_pins.hpp"

namespace e2r::fleet {

namespace {

// The two failures with a remedy get fixed words; Other leaves the switch and falls back on the
// system's own text. None gives an empty string, which callers avoid showing by testing for a good
// bind first.
std::string bindCause(const SystemFacts& facts) {
    switch (facts.socket.failure) {
    case platform::BindFailure::None:
        return "";
    case platform::BindFailure::PermissionDenied:
        return "Permission denied";
    case platform::BindFailure::AddressInUse:
        return "Address already in use";
    case platform::BindFailure::Other:
        break;
    }
    return facts.socket.systemText;
}

// An empty string means there is no advice to give, and the table form then prints the cause
// alone. A new BindFailure value would land in default and so be shown without a remedy.
std::string bindRemedy(const SystemFacts& facts) {
    switch (facts.socket.failure) {
    case platform::BindFailure::PermissionDenied:
        if (onWindows())
            return "run it as an administrator, or allow it in the firewall";
        // The program's own path is appended, so the setcap command can be copied as it is
        // printed.
        return "run it as root, or give the binary the capability: sudo setcap "
               "cap_net_bind_service=+ep " +
               programPath();
    case platform::BindFailure::AddressInUse:
        return "another program, perhaps e2r-config, holds UDP 1022: end it, then try again";
    default:
        return "";
    }
}

const char* const protocolNote =
    "The modules' protocol has six datagrams: search, fetch and store with their replies. "
    "Firmware, reboot, passwords and blinking are not in it.";

// The text ends inside an open quote. Whoever prints it must append programPath() and a closing
// quote, as doctorReport and doctorCommand both do.
const char* const firewallNote =
    "Windows asks once whether e2r-fleet may use the network; where that prompt was "
    "refused, replies never arrive. An administrator can allow it with: netsh advfirewall "
    "firewall add rule name=e2r-fleet dir=in action=allow protocol=UDP localport=1022 "
    "program=\"";

} // namespace

// Builds the report from the facts alone, without asking the system about pins; doctorCommand adds
// neighbour_pins to the object afterwards. The firewall key is present on Windows only, so a
// reader of the JSON must not count on it.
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
    // cause and remedy are null when the port can be bound. When it cannot and no advice is known,
    // remedy is an empty string instead, so null alone tells a good bind from a failed one.
    report["port_1022"] = {{"bindable", binds},
                           {"cause", binds ? Json(nullptr) : Json(bindCause(facts))},
                           {"remedy", binds ? Json(nullptr) : Json(bindRemedy(facts))}};
    report["receive_buffer"] = {{"requested", facts.socket.receiveBufferRequested},
                                {"granted", facts.socket.receiveBufferGranted}};
    report["arrival_interface_known"] = facts.socket.arrivalInterfaceKnown;
    // Where the capability does not apply, the key is still written with null, so readers find it
    // on every platform.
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

int doctorCommand(const CommonOptions& common) {
    const SystemFacts facts = gatherSystemFacts();
    bool usable = false;
    // One interface that is up and is not loopback is enough. A machine with only loopback up, and
    // its network card down, leaves usable false and ends with ExitModuleProblem even if the port
    // can be bound.
    for (const platform::InterfaceInfo& i : facts.interfaces)
        usable = usable || (i.up && !i.loopback);
    const bool binds = facts.socket.failure == platform::BindFailure::None;
    const int status = (binds && usable && facts.socket.layerStarted) ? ExitOk : ExitModuleProblem;

    // Pins a commissioning run left behind (killed before it could remove them): each sends
    // every datagram for its address to one module.
    std::vector<platform::NeighbourPin> pins;
    std::string pinError;
    // The pins and the right to make them are shown in the report but do not enter the status,
    // which is already fixed above. The result is kept apart from the list because an empty list
    // alone would not tell a table without pins from one that could not be read.
    const bool pinsListed = platform::listOwnNeighbourPins(pins, pinError);
    const platform::PinRight pinRight = platform::neighbourPinRight();

    if (common.format() != Format::Table) {
        Json report = doctorReport(facts);
        Json left = Json::array();
        for (const platform::NeighbourPin& p : pins)
            left.push_back({{"address", ipv4Text(p.address)},
                            {"mac", macText(p.mac)},
                            {"interface_index", p.interfaceIndex}});
        // For left_behind, null means the neighbour table could not be read, and an empty array
        // means it was read and held no such pins.
        report["neighbour_pins"] = {{"may_change", pinRight.held},
                                    {"left_behind", pinsListed ? left : Json(nullptr)}};
        // The one report is wrapped in an array, so the JSON output is a list even though it has a
        // single element.
        const Json array = Json::array({report});
        if (common.format() == Format::JsonArray) {
            printOut(dumpJson(array, 2) + "\n");
        } else {
            // CSV: one row a check, with its verdict and detail.
            // Values through csvLine: an interface's name is the system's (a Windows adapter
            // may be called "Ethernet, 2") and must not split or start a formula.
            std::string out = csvLine({"check", "value"});
            // The value is either the word bindable or the cause of the failure, so a script
            // should compare with bindable and treat anything else as a failed bind.
            out += csvLine({"port_1022", binds ? "bindable" : bindCause(facts)});
            out += csvLine(
                {"receive_buffer_granted", std::to_string(facts.socket.receiveBufferGranted)});
            // Interfaces and search targets give one row each under the same check name, so the
            // first column is not a unique key. The value joins name, address, mask and state with
            // spaces, and a name may itself hold spaces: it is best split from the right.
            for (const platform::InterfaceInfo& i : facts.interfaces)
                out += csvLine({"interface", i.name + " " + ipv4Text(i.address) + "/" +
                                                 ipv4Text(i.mask) + (i.up ? " up" : " down")});
            for (const PeerAddress& t : facts.searchTargets)
                out += csvLine({"search_target", ipv4Text(t.address)});
            printOut(out);
        }
        return status;
    }

    std::vector<std::vector<std::string>> rows;
    for (const platform::InterfaceInfo& i : facts.interfaces)
        rows.push_back({i.name, std::to_string(i.index), ipv4Text(i.address), ipv4Text(i.mask),
                        i.up ? "up" : "down", i.loopback ? "loopback" : "-"});
    std::string out = "Interfaces:\n";
    // A failed listing is told in a line of its own, and the table is still printed with whatever
    // rows there are.
    if (!facts.interfacesListed)
        out += "  cannot be listed: " + facts.interfaceError + "\n";
    out += alignedTable({"NAME", "INDEX", "ADDRESS", "MASK", "STATE", "KIND"}, rows);
    out += "\nA scan sends its search to:";
    if (facts.searchTargets.empty())
        out += " nothing: no interface is up";
    for (const PeerAddress& t : facts.searchTargets)
        out += " " + ipv4Text(t.address) + ":" + std::to_string(t.port);
    out += "\n\nUDP port 1022: ";
    // The socket layer is asked about first, since a bind result says nothing about the port if
    // sockets could not be used at all. The remedy is then worked out inside the condition, so an
    // empty one drops to the last branch and no dangling "; " is printed.
    if (!facts.socket.layerStarted)
        out += "the socket layer did not start\n";
    else if (binds)
        out += "can be bound\n";
    else if (const std::string remedy = bindRemedy(facts); !remedy.empty())
        out += "cannot be bound: " + bindCause(facts) + "; " + remedy + "\n";
    else
        out += "cannot be bound: " + bindCause(facts) + "\n";
    out += "Receive buffer: " + std::to_string(facts.socket.receiveBufferRequested) +
           " bytes asked for, " + std::to_string(facts.socket.receiveBufferGranted) +
           " granted (as the system reports it)\n";
    // The leading std::string makes the + signs join text. A literal and the pointer chosen by the
    // ?: could not be added to each other without it.
    out += std::string("Arrival interface: ") +
           (facts.socket.arrivalInterfaceKnown ? "told with each datagram"
                                               : "judged from the sender's subnet") +
           "\n";
    if (facts.capability.applies) {
        const auto& c = facts.capability;
        out += "Capability cap_net_bind_service: ";
        // known is tested first because the other fields carry no finding when the capability
        // could not be read. The root remark is added only when it holds, so its absence means the
        // program was not seen to run as root.
        if (!c.known)
            out += "cannot be read\n";
        else
            out += std::string(c.effective ? "effective" : "not effective") + ", " +
                   (c.fileGrantsIt ? "granted by the binary's file" : "not granted by the file") +
                   (c.runningAsRoot ? ", running as root" : "") + "\n";
    }
    out += std::string("Neighbour pins (commission): ") +
           (pinRight.held ? "may be made\n" : "cannot be made: " + pinRight.cause + "\n");
    if (!pinsListed)
        out += "  the neighbour table cannot be read: " + pinError + "\n";
    // The pins are only listed here, not removed. Each line gives the address, the MAC it is tied
    // to and the interface index, which can be matched with the INDEX column of the table above.
    for (const platform::NeighbourPin& p : pins)
        out += "  left behind by a run that was stopped: " + ipv4Text(p.address) + " -> " +
               macText(p.mac) + " on interface " + std::to_string(p.interfaceIndex) +
               " (the next e2r-fleet commission removes it)\n";
    if (onWindows())
        out += std::string("\n") + firewallNote + programPath() + "\"\n";
    out += std::string("\n") + protocolNote + "\n";
    printOut(out);
    return status;
}

} // namespace e2r::fleet
