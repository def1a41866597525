/*
 * Parses typed addresses, CIDR blocks and hosts files, and expands and filters address lists. A
 * sweep's text goes through parseRange, directly or line by line through parseHostsText, to ranges
 * that addRangeAddresses expands; keepFirstOfEach and dropBroadcasts then thin a list in place,
 * keeping its order. The parsers return nothing or false on bad input and leave the reason in
 * `error`.
 */
#include "fleet/values/address_lists.hpp"

#include "fleet/values/address_rules.hpp"
#include "fleet/values/fields.hpp"
#include "fleet/values/ipv4.hpp"
#include "fleet/values/text.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace e2r::fleet {

namespace {

// The carriage return is stripped too, so a line ending in CR LF parses like any other. The result
// is a view into `text`, not a copy.
std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const std::size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

} // namespace

std::optional<Ipv4> parseModuleAddress(std::string_view text, std::string& error) {
    const auto address = parseDottedQuad(text);
    if (!address) {
        error =
            "invalid address " + quotedClip(text) + ": expected four numbers 0..255 joined by dots";
        return std::nullopt;
    }
    // Form is checked before use: only four well-formed numbers reach this test, so the message
    // can say what the address is.
    if (const auto why = unusableAddress(*address)) {
        error = "invalid address " + quotedClip(text) + ": it is " + *why;
        return std::nullopt;
    }
    return address;
}

bool parseModuleAddresses(const std::vector<std::string>& texts, std::vector<Ipv4>& out,
                          std::string& error) {
    // Seeded from `out`, so an address already there is not added again. At a bad text the ones
    // added before it stay in `out`.
    std::set<Ipv4> seen(out.begin(), out.end());
    for (const std::string& text : texts) {
        const auto address = parseModuleAddress(text, error);
        if (!address)
            return false;
        if (seen.insert(*address).second)
            out.push_back(*address);
    }
    return true;
}

std::optional<AddressRange> parseRange(std::string_view text, std::string& error) {
    const std::size_t slash = text.find('/');
    const auto address = parseDottedQuad(text.substr(0, slash));
    // A bare address is its own /32.
    const std::string_view bits =
        slash == std::string_view::npos ? std::string_view{"32"} : text.substr(slash + 1);
    int prefix = -1;
    if (!bits.empty() && bits.size() <= 2 &&
        bits.find_first_not_of("0123456789") == std::string_view::npos)
        prefix = std::stoi(std::string(bits));
    if (!address || prefix < 0 || prefix > 32) {
        error = "invalid range " + quotedClip(text) +
                ": expected an address and a prefix length, such as 10.20.0.0/22, or an address";
        return std::nullopt;
    }
    return AddressRange{Subnet::withPrefix(*address, prefix).network(), prefix};
}

void addRangeAddresses(const AddressRange& range, std::vector<Ipv4>& out) {
    // Needs a prefix of 0..32, as parseRange ensures. The count is 64 bits wide because a /0 has
    // 2^32 addresses, one more than 32 bits can hold; a /22 gives 1024 and a /32 gives 1.
    const std::uint64_t count = std::uint64_t{1} << (32 - range.prefix);
    const std::uint32_t first = ipv4Number(range.network);
    for (std::uint64_t i = 0; i < count; ++i)
        out.push_back(ipv4FromNumber(static_cast<std::uint32_t>(first + i)));
}

void dropBroadcasts(const std::vector<Subnet>& subnets, std::vector<Ipv4>& addresses) {
    std::vector<Ipv4> broadcasts = {{255, 255, 255, 255}};
    for (const Subnet& s : subnets) {
        // A /31 or /32 has no broadcast address: its "last address" is a host (the partner
        // on a point-to-point link).
        if (!s.pointToPoint())
            broadcasts.push_back(s.broadcast());
    }
    std::erase_if(addresses, [&](const Ipv4& a) {
        return std::find(broadcasts.begin(), broadcasts.end(), a) != broadcasts.end();
    });
}

std::optional<std::string> localBroadcastProblem(const Ipv4& address,
                                                 const std::vector<Subnet>& subnets) {
    for (const Subnet& s : subnets) {
        // A subnet whose mask has a problem gives no meaningful broadcast address to compare with.
        if (maskProblem(s.mask) || s.pointToPoint())
            continue;
        if (address == s.broadcast())
            return ipv4Text(address) + " is the broadcast address of the host's subnet " +
                   subnetText(s) + ": a request there reaches every module on it";
    }
    return std::nullopt;
}

std::optional<std::vector<AddressRange>> parseHostsText(std::string_view text, std::string& error) {
    std::vector<AddressRange> out;
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    // Text ending in a newline gets one more pass with an empty line, which is ignored, as is
    // empty text: the result is then an empty list, not an error.
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? end : end - start);
        ++lineNumber;
        // A UTF-8 byte order mark may open the file; left in, it would spoil the first address.
        if (lineNumber == 1 && line.substr(0, 3) == "\xEF\xBB\xBF")
            line.remove_prefix(3);
        const std::size_t hash = line.find('#');
        line = trimmed(line.substr(0, hash));
        if (!line.empty()) {
            std::string why;
            const auto range = parseRange(line, why);
            if (!range) {
                // parseRange's own text is dropped for one with the line number, which counts
                // blank and comment lines too.
                error = "line " + std::to_string(lineNumber) + ": invalid address " +
                        quotedClip(line) +
                        ": expected four numbers 0..255 joined by dots, or a CIDR block";
                return std::nullopt;
            }
            out.push_back(*range);
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return out;
}

// Sorts the addresses as numbers, drops repeats, then walks the original order, marking each
// number's place in the sorted list when first met. For B, A, B the sorted list is A, B: the first
// B marks place 1, A marks place 0, and the last B is skipped.
void keepFirstOfEach(std::vector<Ipv4>& addresses) {
    std::vector<std::uint32_t> sorted;
    sorted.reserve(addresses.size());
    for (const Ipv4& a : addresses)
        sorted.push_back(ipv4Number(a));
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    if (sorted.size() == addresses.size())
        return; // none twice: the order as given stands
    std::vector<bool> taken(sorted.size(), false);
    std::size_t kept = 0;
    for (const Ipv4& a : addresses) {
        const auto at = static_cast<std::size_t>(
            std::lower_bound(sorted.begin(), sorted.end(), ipv4Number(a)) - sorted.begin());
        if (taken[at])
            continue;
        taken[at] = true;
        // `kept` never runs ahead of the address being read, so writing in place overwrites
        // nothing still to come.
        addresses[kept++] = a;
    }
    addresses.resize(kept);
}

} // namespace e2r::fleet
