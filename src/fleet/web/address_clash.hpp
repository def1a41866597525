// Whether a change would give a module an address another module of the last scan holds:
// such a store would leave two modules answering at one address, and is refused before
// anything is sent.
#pragma once

#include "fleet/fields.hpp"
#include "fleet/scan_rows.hpp"

#include <optional>
#include <vector>

namespace e2r::fleet::web {

struct AddressClash {
    Ipv4 address{};
    Mac holder{};
};

std::optional<AddressClash> addressClash(const std::vector<ScanRow>& rows, const Mac& module,
                                         const std::vector<Change>& changes);

} // namespace e2r::fleet::web
