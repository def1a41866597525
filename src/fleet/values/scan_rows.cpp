/*
 * Merges what search replies and swept records say about modules into one row for each pair of MAC
 * and IP, marks each row with its problems, and answers questions about the finished rows. The two
 * sighting functions bring both sources into one shape but leave the interface's name and subnets
 * unset, so these must be filled in before buildScanRows if they are to count. The later functions
 * take the rows it returns and keep nothing between calls. Locating a module rests on the shared
 * addresses, so that one which several modules use is not given as found.
 */
#include "fleet/values/scan_rows.hpp"

#include "fleet/values/ipv4.hpp"
#include "fleet/values/record_json.hpp"
#include "fleet/values/text.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace e2r::fleet {

// A summary leaves `record` empty, so a module known by search alone cannot get the Dhcp finding.
Sighting sightingFromSummary(const ModuleSummary& summary, const Ipv4& sender) {
    Sighting s;
    s.name = readField<NameSize>(summary.bytes, sum::moduleName);
    s.ip = readField<4>(summary.bytes, sum::ipAddress);
    s.mac = readField<6>(summary.bytes, sum::macAddress);
    s.sender = sender;
    s.source = Source::Search;
    return s;
}

// Keeps the whole record beside the copied fields, since buildScanRows later reads the DHCP
// setting from it.
Sighting sightingFromRecord(const ModuleConfig& record, const Ipv4& sender) {
    Sighting s;
    s.name = readField<NameSize>(record.bytes, cfg::moduleName);
    s.ip = readField<4>(record.bytes, cfg::ipAddress);
    s.mac = readField<6>(record.bytes, cfg::macAddress);
    s.sender = sender;
    s.source = Source::Sweep;
    s.record = record;
    return s;
}

// Works in two passes: the first merges the sightings, the second judges the rows, because a
// duplicate shows only once every sighting is in.
std::vector<ScanRow> buildScanRows(const std::vector<Sighting>& sightings) {
    struct Merged {
        ScanRow row;
        bool bySearch = false;
        bool searchInside = false;  // a search reply arrived where its address belongs
        bool searchOutside = false; // a search reply arrived on an interface of another subnet
    };
    std::map<std::pair<Mac, Ipv4>, Merged> merged;
    for (const Sighting& s : sightings) {
        // The key is the pair, so one MAC at two addresses makes two rows, and so do two MACs at
        // one address. try_emplace leaves an existing row as it is.
        auto [it, fresh] = merged.try_emplace({s.mac, s.ip});
        Merged& m = it->second;
        if (fresh) {
            m.row.name = s.name;
            m.row.ip = s.ip;
            m.row.mac = s.mac;
            m.row.interfaceName = s.interfaceName;
            m.row.source = s.source;
        }
        // Stays false when the interface's subnets are unknown; such a reply is counted below as
        // neither inside nor outside.
        bool inside = false;
        for (const Subnet& subnet : s.interfaceSubnets)
            inside = inside || subnet.contains(s.ip);
        // A search's view wins: its interface is where the module's answer arrived, and
        // of several, one whose subnet holds the module.
        if (s.source == Source::Search) {
            // Tested before the flags are updated, as it needs the state left by earlier
            // sightings. With replies on an outside interface, then two inside ones, the first
            // inside one is kept.
            if (!m.bySearch || (inside && !m.searchInside)) {
                m.row.source = Source::Search;
                m.row.interfaceName = s.interfaceName;
                m.row.name = s.name;
            }
            m.bySearch = true;
            if (inside)
                m.searchInside = true;
            else if (!s.interfaceSubnets.empty())
                m.searchOutside = true;
        }
        // `from` holds the first sender that differs from the module's own address, while
        // `senders` collects every distinct one, the own address included.
        if (s.sender != s.ip && !m.row.from)
            m.row.from = s.sender;
        if (std::find(m.row.senders.begin(), m.row.senders.end(), s.sender) == m.row.senders.end())
            m.row.senders.push_back(s.sender);
        // The first record stays; later ones for the same pair are not compared with it.
        if (s.record && !m.row.record)
            m.row.record = s.record;
    }

    // Sets, so that a MAC or address met in several rows counts once.
    std::map<Ipv4, std::set<Mac>> macsAt;
    std::map<Ipv4, std::set<Mac>> macsFrom; // by the address the replies came from
    std::map<Mac, std::set<Ipv4>> addressesOf;
    for (const auto& [key, m] : merged) {
        macsAt[key.second].insert(key.first);
        addressesOf[key.first].insert(key.second);
        for (const Ipv4& sender : m.row.senders)
            macsFrom[sender].insert(key.first);
    }

    std::vector<ScanRow> rows;
    for (auto& [key, m] : merged) {
        ScanRow& row = m.row;
        std::sort(row.senders.begin(), row.senders.end(),
                  [](const Ipv4& a, const Ipv4& b) { return ipv4Number(a) < ipv4Number(b); });
        const bool sharedSender =
            std::any_of(row.senders.begin(), row.senders.end(),
                        [&](const Ipv4& sender) { return macsFrom[sender].size() > 1; });
        if (macsAt[row.ip].size() > 1 || sharedSender)
            row.problems.push_back(Finding::DuplicateIp);
        if (addressesOf[row.mac].size() > 1)
            row.problems.push_back(Finding::DuplicateMac);
        if (row.from)
            row.problems.push_back(Finding::AddressMismatch);
        // One reply on a fitting interface is enough to clear the finding, even if the module was
        // also heard on an interface of another subnet.
        if (m.searchOutside && !m.searchInside)
            row.problems.push_back(Finding::OutsideSubnet);
        if (row.record && dhcpEnabled(*row.record))
            row.problems.push_back(Finding::Dhcp);
        // The row is moved out of `merged`, so this must stay the last use of it in the loop.
        rows.push_back(std::move(row));
    }
    std::stable_sort(rows.begin(), rows.end(), [](const ScanRow& a, const ScanRow& b) {
        if (a.ip != b.ip)
            return ipv4Number(a.ip) < ipv4Number(b.ip);
        return a.mac < b.mac;
    });
    return rows;
}

std::vector<Ipv4> sharedAddresses(const std::vector<ScanRow>& rows) {
    std::map<Ipv4, std::set<Mac>> macsAt;
    for (const ScanRow& row : rows) {
        macsAt[row.ip].insert(row.mac);
        for (const Ipv4& sender : row.senders)
            if (sender != row.ip)
                macsAt[sender].insert(row.mac);
    }
    std::vector<Ipv4> out;
    for (const auto& [address, macs] : macsAt) {
        if (macs.size() > 1)
            out.push_back(address);
    }
    return out;
}

// An address of its own wins over a shared one, wherever the rows stand. SharedAddress is the
// answer only when every row of the MAC has a shared address.
Location locateModule(const std::vector<ScanRow>& rows, const Mac& mac) {
    const std::vector<Ipv4> shared = sharedAddresses(rows);
    auto isShared = [&](const Ipv4& a) {
        return std::find(shared.begin(), shared.end(), a) != shared.end();
    };
    Location location;
    const ScanRow* chosen = nullptr;
    for (const ScanRow& row : rows) {
        if (row.mac != mac)
            continue;
        if (isShared(row.ip)) {
            // Only the first shared address is remembered, as the fallback.
            if (location.kind == Location::Kind::NotFound) {
                location.kind = Location::Kind::SharedAddress;
                location.address = row.ip;
            }
            continue;
        }
        // A row without `from` replaces one that replied from elsewhere; otherwise the earlier row
        // stays.
        if (chosen == nullptr || (chosen->from && !row.from))
            chosen = &row;
    }
    if (chosen != nullptr) {
        location.kind = Location::Kind::Found;
        location.address = chosen->ip;
    }
    return location;
}

// Goes from the general to the single row: shared addresses, shared senders, MACs with several
// addresses, then each row's own problems.
std::vector<std::string> scanFindings(const std::vector<ScanRow>& rows) {
    std::vector<std::string> out;
    // Lists rather than sets: the counts rely on each pair of MAC and address appearing in one
    // row, as buildScanRows leaves them.
    std::map<Ipv4, std::vector<Mac>> macsAt;
    std::map<Mac, std::vector<Ipv4>> addressesOf;
    for (const ScanRow& row : rows) {
        macsAt[row.ip].push_back(row.mac);
        addressesOf[row.mac].push_back(row.ip);
    }
    for (const auto& [address, macs] : macsAt) {
        if (macs.size() < 2)
            continue;
        std::string line =
            ipv4Text(address) + " is used by " + std::to_string(macs.size()) + " modules:";
        for (const Mac& mac : macs)
            line += " " + macText(mac);
        out.push_back(line + "; a request to it reaches whichever one ARP picks.");
    }
    // By sender: replies of several MACs from one address, whatever address they carry.
    std::map<Ipv4, std::set<Mac>> macsFrom;
    for (const ScanRow& row : rows)
        for (const Ipv4& sender : row.senders)
            macsFrom[sender].insert(row.mac);
    for (const auto& [sender, macs] : macsFrom) {
        // Skipped only when the same MACs were already listed for this address. If A and B claim
        // it and C also replies from it, the sets differ and a line naming all three is added.
        const auto at = macsAt.find(sender);
        if (macs.size() < 2 ||
            (at != macsAt.end() && std::set<Mac>(at->second.begin(), at->second.end()) == macs))
            continue; // said above, by the address they carry
        std::string line = "replies of " + std::to_string(macs.size()) + " modules came from " +
                           ipv4Text(sender) + ":";
        for (const Mac& mac : macs)
            line += " " + macText(mac);
        out.push_back(line + "; a request to it reaches whichever one ARP picks.");
    }
    for (const auto& [mac, addresses] : addressesOf) {
        if (addresses.size() < 2)
            continue;
        std::string line =
            macText(mac) + " answered from " + std::to_string(addresses.size()) + " addresses:";
        for (const Ipv4& address : addresses)
            line += " " + ipv4Text(address);
        out.push_back(line + ".");
    }
    for (const ScanRow& row : rows) {
        const std::string who = macText(row.mac) + " (" + ipv4Text(row.ip) + ")";
        for (Finding problem : row.problems) {
            switch (problem) {
            case Finding::AddressMismatch:
                // Reading `from` relies on buildScanRows adding AddressMismatch only when it is
                // set.
                out.push_back(who + " replied from another address, " + ipv4Text(*row.from) + ".");
                break;
            case Finding::OutsideSubnet:
                out.push_back(who + " is outside the subnet of " + row.interfaceName +
                              ", where it answered.");
                break;
            case Finding::Dhcp:
                out.push_back(who + " takes its address from DHCP.");
                break;
            case Finding::DuplicateIp:
            case Finding::DuplicateMac:
                break; // said above, once for each address and each MAC
            }
        }
    }
    return out;
}

} // namespace e2r::fleet
