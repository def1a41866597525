// The check every write run passes before its first store: no module is moved onto an
// address that another module answers at or that another module of the run wants, nor
// given an address, mask or MAC no module may have. Pure: the run's records, who answers
// where, and the tool host's own addresses go in; the clashes come out.
#pragma once

#include "fleet/values/fields.hpp"
#include "fleet/values/scan_rows.hpp"
#include "protocol/records.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace e2r::fleet {

// One module of the run, as fetched and as the run would store it (wanted equal to
// before: nothing is stored, and it stays where it is).
struct RunModule {
    Mac mac{}; // the MAC it answered with: who it is now
    Ipv4 at{}; // where the run reaches it
    ModuleConfig before;
    ModuleConfig wanted;
};

// An address some module answers at: from a scan, the address a reply carries and the one
// it came from; for a run without a scan, a fetch at the new address.
struct Holder {
    Ipv4 address{};
    Mac mac{};
    bool operator==(const Holder&) const = default;
};

// One of the tool host's own addresses.
struct HostAddress {
    Ipv4 address{};
    std::string interfaceName;
};

struct AddressClash {
    Ipv4 address{};
    std::vector<Mac> wanting; // the modules of the run that would move there
    std::vector<Mac> holders; // other modules that answer there and stay
    // Modules of the run that answer there now and would move away in the same run: one
    // run stores in parallel, so it cannot make the one wait for the other.
    std::vector<std::pair<Mac, Ipv4>> leaving;
    std::string hostInterface; // set: the tool host's own address there
};

// A MAC a store would give a module while another module answers with it (or another
// module of the run would take it too): two modules with one MAC cannot be told apart, and a
// journal keyed by MAC could not undo it.
struct MacClash {
    Mac mac{};
    std::vector<Mac> wanting; // the modules of the run that would take it, by their MAC now
    std::vector<Ipv4> heldAt; // where a module with that MAC answers
};

struct InvalidValue {
    Mac module{};
    Field field = Field::Ip;
    std::string value;
    std::string why;
};

struct ClashReport {
    std::vector<AddressClash> clashes; // by address
    std::vector<MacClash> macClashes;  // by MAC
    std::vector<InvalidValue> invalid; // in the run's order
    bool clear() const { return clashes.empty() && macClashes.empty() && invalid.empty(); }
};

// Where the module will answer after the run: its new address when the store moves it
// (a fixed address that changes), else where it is now.
Ipv4 addressAfterRun(const RunModule& module);
bool movesInRun(const RunModule& module);

ClashReport checkClashes(const std::vector<RunModule>& run, const std::vector<Holder>& holders,
                         const std::vector<HostAddress>& host);
// The address clashes alone, for a run whose records are not fetched yet: the moves a plan
// or a backup names (plannedMove), checked against the scan before anything is sent.
ClashReport checkAddressClashes(const std::vector<RunModule>& run,
                                const std::vector<Holder>& holders,
                                const std::vector<HostAddress>& host);
RunModule plannedMove(const Mac& mac, const Ipv4& at, const Ipv4& to);

// The fixed address a list of changes names for a module: its ip, unless it turns DHCP on.
std::optional<Ipv4> addressNamedBy(const std::vector<Change>& changes);

// Every address a scan saw a module at: the one each reply carried and each it came from.
std::vector<Holder> holdersOf(const std::vector<ScanRow>& rows);

// One sentence per clash and per invalid value, for standard error.
std::vector<std::string> clashSentences(const ClashReport& report);
// The reason in a module's result row; empty when the module is in none.
std::string clashReasonOf(const ClashReport& report, const Mac& mac);

} // namespace e2r::fleet
