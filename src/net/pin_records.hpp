// The state file that records which neighbour pins this program made where the system keeps
// no mark of its own on an entry (Windows): one line a pin, "INDEX a.b.c.d aa:bb:cc:dd:ee:ff",
// written before the entry is made and removed after it is gone. Pure text, tested anywhere.
#pragma once

#include "net/neighbour_pins.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace e2r::platform {

std::string pinRecordLine(const NeighbourPin& pin);
// Every well-formed line's pin, each once; lines that are not one are skipped (a file cut
// short by a killed run loses at most its last line).
std::vector<NeighbourPin> readPinRecords(std::string_view text);
// The records with `pin` added (once) or taken out, as the file's new text.
std::string withPinRecord(std::string_view text, const NeighbourPin& pin);
std::string withoutPinRecord(std::string_view text, const NeighbourPin& pin);

} // namespace e2r::platform
