/*
 * Expands the scan's ranges, then its hosts files, into one list of addresses. Both sources go
 * through the same size check, and the first bad entry writes its message and ends the work.
 * Addresses added before that stay in the output, so a caller should use it only on true.
 */
#include "fleet/sweep_addresses.hpp"

#include "fleet/files/disk.hpp"
#include "fleet/messages.hpp"
#include "fleet/values/address_lists.hpp"
#include "fleet/values/text.hpp"

#include <string>

namespace e2r::fleet {

bool sweepAddresses(const ScanOptions& scan, std::vector<Ipv4>& out) {
    // A block, from --range or a hosts file: wider than a /16 only with --force.
    const auto addBlock = [&](const AddressRange& range, const std::string& named) {
        // A smaller prefix means a larger block: a /15 holds 131072 addresses, twice a /16.
        if (range.prefix < WidestRangeWithoutForce && !scan.force) {
            sayError("the range " + clipText(named) +
                     " holds more than 65536 addresses; add --force to " + "sweep it");
            return false;
        }
        addRangeAddresses(range, out);
        return true;
    };
    for (const std::string& text : scan.ranges) {
        std::string error;
        const auto range = parseRange(text, error);
        if (!range) {
            sayError(error);
            return false;
        }
        if (!addBlock(*range, text))
            return false;
    }
    for (const std::string& file : scan.hostsFiles) {
        std::string text, error;
        if (!files::readFile(file, text, error)) {
            sayError("cannot read the hosts file " + file + ": " + error);
            return false;
        }
        const auto hosts = parseHostsText(text, error);
        if (!hosts) {
            sayError("the hosts file " + file + ", " + error);
            return false;
        }
        for (const AddressRange& range : *hosts) {
            if (!addBlock(range, ipv4Text(range.network) + "/" + std::to_string(range.prefix) +
                                     " in " + file))
                return false;
        }
    }
    // Done once at the end, so overlaps between ranges and files go too, and the first occurrence
    // keeps its place.
    keepFirstOfEach(out);
    return true;
}

} // namespace e2r::fleet
