// Neighbour-table pins: a static entry on the tool host that maps one IPv4 address to one
// Ethernet address on one interface, so that every datagram sent to an address that many
// modules share reaches one module alone. One implementation per platform
// (neighbour_pins_posix.cpp: rtnetlink; neighbour_pins_windows.cpp: iphlpapi).
//
// Each pin is marked as this program's own, so that a pin left behind by a run that was
// killed is found and removed by the next run: on Linux by the entry's protocol
// (NDA_PROTOCOL, kept by the kernel with the entry), on Windows, whose entries carry no
// such mark, by a record of the pin in a small state file beside the system's temporary
// files, written before the entry is made and cleared after it is removed.
#pragma once

#include "protocol/records.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace e2r::platform {

struct NeighbourPin {
    std::uint32_t interfaceIndex = 0;
    Ipv4 address{};
    Mac mac{};
    bool operator==(const NeighbourPin&) const = default;
};

// The protocol number that marks this program's entries in the Linux neighbour table
// (`ip neigh` shows it as "proto 226"). Not one of the numbers iproute2 names.
inline constexpr std::uint8_t NeighbourPinProtocol = 226;

// Whether this process may change the neighbour table: CAP_NET_ADMIN in its effective set
// (Linux), membership of the Administrators group in an elevated token (Windows). False
// with the cause in words, and the remedy, when it may not.
struct PinRight {
    bool held = false;
    std::string cause;  // why not, in words
    std::string remedy; // what to do about it
};
PinRight neighbourPinRight();

// Gives the right up for the rest of the process (Linux: CAP_NET_ADMIN leaves the
// effective, permitted and inheritable sets), for commands that make no pins: a binary
// granted the capability then holds it only while commissioning. Nothing on Windows.
void giveUpNeighbourPinRight();

// Makes (or replaces) the permanent entry `pin`. False with the system's reason.
bool addNeighbourPin(const NeighbourPin& pin, std::string& error);
// Removes the entry for pin.address on pin.interfaceIndex. A missing entry is no error.
bool removeNeighbourPin(const NeighbourPin& pin, std::string& error);
// Every pin of this program's that the neighbour table holds now, also those of earlier
// runs. False with the reason when the table cannot be read.
bool listOwnNeighbourPins(std::vector<NeighbourPin>& out, std::string& error);

} // namespace e2r::platform
