// What a scan lists: one row per distinct (MAC, address) pair, merged from every reply of
// every round, sorted by address, each with its findings.
#pragma once

#include "fleet/values/findings.hpp"
#include "fleet/values/ipv4.hpp"
#include "protocol/records.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace e2r::fleet {

enum class Source { Search, Sweep };

// One reply: a search reply, or a record fetched by the sweep.
struct Sighting {
    std::array<std::uint8_t, NameSize> name{};
    Ipv4 ip{}; // the address the reply carries
    Mac mac{};
    Ipv4 sender{}; // where the datagram came from
    std::string interfaceName;
    std::vector<Subnet> interfaceSubnets; // of the interface it arrived on, when known
    Source source = Source::Search;
    std::optional<ModuleConfig> record; // the whole record, from a sweep
};

Sighting sightingFromSummary(const ModuleSummary& summary, const Ipv4& sender);
Sighting sightingFromRecord(const ModuleConfig& record, const Ipv4& sender);

struct ScanRow {
    std::array<std::uint8_t, NameSize> name{};
    Ipv4 ip{};
    Mac mac{};
    std::string interfaceName;
    Source source = Source::Search;
    std::optional<Ipv4> from;  // set when the reply came from another address
    std::vector<Ipv4> senders; // every address its replies came from, sorted
    std::vector<Finding> problems;
    std::optional<ModuleConfig> record;
};

std::vector<ScanRow> buildScanRows(const std::vector<Sighting>& sightings);

// Every address that two or more MACs answered with, or whose replies came from it.
std::vector<Ipv4> sharedAddresses(const std::vector<ScanRow>& rows);
// Where a command that scans first talks to the module with `mac`. Not at an address that
// two MACs answered from (a request there reaches whichever module ARP picks). Of several
// addresses, the first by address whose reply came from that address, else the first.
struct Location {
    enum class Kind { NotFound, SharedAddress, Found };
    Kind kind = Kind::NotFound;
    Ipv4 address{}; // SharedAddress: the shared one; Found: where to talk to it
};
Location locateModule(const std::vector<ScanRow>& rows, const Mac& mac);

// The findings as sentences for people, one per problem and address or MAC.
std::vector<std::string> scanFindings(const std::vector<ScanRow>& rows);

} // namespace e2r::fleet
