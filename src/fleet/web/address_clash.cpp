/*
 * Looks up each new address among the scan's rows and returns the first one held under another
 * MAC; the module's own rows never clash.
 */
#include "fleet/web/address_clash.hpp"

#include <algorithm>

namespace e2r::fleet::web {

std::optional<AddressClash> addressClash(const std::vector<ScanRow>& rows, const Mac& module,
                                         const std::vector<Change>& changes) {
    for (const Change& change : changes) {
        if (change.field != Field::Ip)
            continue;
        Ipv4 wanted{};
        // An Ip change must carry at least as many bytes as an address.
        std::copy_n(change.bytes.begin(), wanted.size(), wanted.begin());
        for (const ScanRow& row : rows) {
            if (row.ip == wanted && row.mac != module)
                return AddressClash{wanted, row.mac};
        }
    }
    return std::nullopt;
}

} // namespace e2r::fleet::web
