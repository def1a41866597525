/*
 * Turns typed addresses, CIDR blocks and hosts text into Ipv4 values, and filters broadcast
 * addresses out of the result. Parsers return nullopt or false with a ready message in `error`;
 * the range and broadcast helpers work on lists the caller owns. A range passes through
 * parseRange, which clears its host bits, then addRangeAddresses, which counts up from that base,
 * and dropBroadcasts can thin the list afterwards. Nothing is kept between calls.
 */
#include "fleet/address_lists.hpp"

#include "fleet/fields.hpp"
#include "fleet/text.hpp"
#include "fleet/writes/address_rules.hpp"

#include <algorithm>
#include <set>

namespace e2r::fleet {

namespace {

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    // Without this test a blank line would go on to substr with npos as its start, which throws.
    if (first == std::string_view::npos)
        return {};
    const std::size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

} // namespace

std::optional<Ipv4> parseModuleAddress(std::string_view text, std::string& error) {
    const auto address = parseDottedQuad(text);
    if (!address) {
        error = "invalid address \"" + std::string(text) +
                "\": expected four numbers 0..255 joined by dots";
        return std::nullopt;
    }
    // Well-formed is not enough here: an address that parses can still be one unusableAddress
    // objects to, and its reason completes the message.
    if (const auto why = unusableAddress(*address)) {
        error = "invalid address \"" + std::string(text) + "\": it is " + *why;
        return std::nullopt;
    }
    return address;
}

bool parseModuleAddresses(const std::vector<std::string>& texts, std::vector<Ipv4>& out,
                          std::string& error) {
    // Seeded with what `out` already holds, so repeated calls on one list add no duplicates
    // either. On a bad text the addresses accepted before it stay in `out`.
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
    const auto address = slash == std::string_view::npos ? std::optional<Ipv4>{}
                                                         : parseDottedQuad(text.substr(0, slash));
    const std::string_view bits =
        slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);
    int prefix = -1;
    // At most two digits reach stoi, so it can neither throw nor overflow. A sign, a space or
    // "/220" leaves prefix at -1 and is refused below; "/33" gets through here and fails the upper
    // bound.
    if (!bits.empty() && bits.size() <= 2 &&
        bits.find_first_not_of("0123456789") == std::string_view::npos)
        prefix = std::stoi(std::string(bits));
    if (!address || prefix < 0 || prefix > 32) {
        error = "invalid range \"" + std::string(text) +
                "\": expected an address and a prefix length, such as 10.20.0.0/22";
        return std::nullopt;
    }
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return AddressRange{ipv4FromNumber(ipv4Number(*address) & mask), prefix};
}

void addRangeAddresses(const AddressRange& range, std::vector<Ipv4>& out) {
    // 64 bits wide because a /0 counts 2^32 addresses, which a 32-bit counter cannot hold. A /30
    // gives 1 << 2 = 4.
    const std::uint64_t count = std::uint64_t{1} << (32 - range.prefix);
    const std::uint32_t first = ipv4Number(range.network);
    for (std::uint64_t i = 0; i < count; ++i)
        out.push_back(ipv4FromNumber(static_cast<std::uint32_t>(first + i)));
}

void dropBroadcasts(const std::vector<LocalSubnet>& subnets, std::vector<Ipv4>& addresses) {
    std::vector<std::uint32_t> broadcasts = {0xFFFFFFFFU};
    for (const LocalSubnet& s : subnets)
        broadcasts.push_back(ipv4Number(s.address) | ~ipv4Number(s.mask));
    std::erase_if(addresses, [&](const Ipv4& a) {
        return std::find(broadcasts.begin(), broadcasts.end(), ipv4Number(a)) != broadcasts.end();
    });
}

std::optional<std::string> localBroadcastProblem(const Ipv4& address,
                                                 const std::vector<LocalSubnet>& subnets) {
    for (const LocalSubnet& s : subnets) {
        const std::uint32_t mask = ipv4Number(s.mask);
        // An unusable mask is skipped before prefixLength is asked, and a /31 or /32 has no
        // broadcast address of its own.
        if (maskProblem(s.mask) || prefixLength(s.mask) >= 31)
            continue;
        const std::uint32_t network = ipv4Number(s.address) & mask;
        if (ipv4Number(address) == (network | ~mask))
            return ipv4Text(address) + " is the broadcast address of the host's subnet " +
                   ipv4Text(ipv4FromNumber(network)) + "/" + std::to_string(prefixLength(s.mask)) +
                   ": a request there reaches every module on it";
    }
    return std::nullopt;
}

std::optional<std::vector<Ipv4>> parseHostsText(std::string_view text, std::string& error) {
    std::vector<Ipv4> out;
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    // `<=` lets empty text count as one blank line; text ending in a newline likewise ends with a
    // blank one, which adds nothing.
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? end : end - start);
        ++lineNumber;
        // Some editors put a UTF-8 byte order mark first; left in place, it would make the first
        // address invalid.
        if (lineNumber == 1 && line.substr(0, 3) == "\xEF\xBB\xBF")
            line.remove_prefix(3);
        const std::size_t hash = line.find('#');
        line = trimmed(line.substr(0, hash));
        if (!line.empty()) {
            const auto address = parseDottedQuad(line);
            if (!address) {
                error = "line " + std::to_string(lineNumber) + ": invalid address \"" +
                        std::string(line) + "\": expected four numbers 0..255 joined by dots";
                return std::nullopt;
            }
            out.push_back(*address);
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return out;
}

} // namespace e2r::fleet
