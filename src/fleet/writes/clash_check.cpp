/*
 * Compares where a write run would put its modules, and which MACs it would give them, with who
 * already answers there. Wanted addresses and MACs are first gathered in ordered maps, then each
 * is matched against the run's own modules and the scan's holders, and only the contested ones
 * enter the report. The full check adds MAC clashes and value rules to the address check, which
 * can also run alone on planned moves. The report is then turned into sentences for the whole run
 * or into one reason for one module.
 */
#include "fleet/writes/clash_check.hpp"

#include "fleet/values/address_rules.hpp"
#include "fleet/values/ipv4.hpp"
#include "fleet/values/text.hpp"
#include "fleet/writes/read_back.hpp"

#include <algorithm>
#include <map>

namespace e2r::fleet {

namespace {

// Linear search that keeps the order of first appearance; the run and the scan often name the same
// module, and a message must name it once.
template <typename T> void addOnce(std::vector<T>& list, const T& value) {
    if (std::find(list.begin(), list.end(), value) == list.end())
        list.push_back(value);
}

std::string macList(const std::vector<Mac>& macs) {
    std::string out;
    for (std::size_t i = 0; i < macs.size(); ++i) {
        // Three entries read "A, B and C": the last separator is the word, the earlier ones are
        // commas.
        if (i != 0)
            out += i + 1 == macs.size() ? " and " : ", ";
        out += macText(macs[i]);
    }
    return out;
}

// The rules on the values themselves, for the fields the run changes.
void checkValues(const RunModule& m, std::vector<InvalidValue>& out) {
    const Mac newMac = readField<6>(m.wanted.bytes, cfg::macAddress);
    // Only a changed MAC is judged, so a module that already carries an odd one can still have its
    // other fields stored.
    if (newMac != readField<6>(m.before.bytes, cfg::macAddress)) {
        if (auto why = macProblem(newMac))
            out.push_back({m.mac, Field::Mac, macText(newMac), *why});
    }
    if (dhcpEnabled(m.wanted))
        return; // the address and mask fields are not the ones it will use
    const Ipv4 ip = readField<4>(m.wanted.bytes, cfg::ipAddress);
    const Ipv4 mask = readField<4>(m.wanted.bytes, cfg::mask);
    // Turning DHCP off counts as an address change even when the stored bytes stay the same,
    // because the fixed address only now comes into use.
    const bool ipChanges =
        ip != readField<4>(m.before.bytes, cfg::ipAddress) || dhcpEnabled(m.before);
    const bool maskChanges = mask != readField<4>(m.before.bytes, cfg::mask);
    if (ipChanges || maskChanges) {
        if (auto why = maskProblem(mask))
            out.push_back({m.mac, Field::Mask, ipv4Text(mask), *why});
        if (auto why = hostAddressProblem(ip, mask))
            out.push_back({m.mac, Field::Ip, ipv4Text(ip), *why});
    }
}

// The MACs the run gives its modules, against every module that answers with them.
std::vector<MacClash> macClashesOf(const std::vector<RunModule>& run,
                                   const std::vector<Holder>& holders) {
    std::map<Mac, MacClash> wanted;
    for (const RunModule& m : run) {
        const Mac to = readField<6>(m.wanted.bytes, cfg::macAddress);
        if (to == readField<6>(m.before.bytes, cfg::macAddress))
            continue;
        MacClash& c = wanted[to];
        c.mac = to;
        addOnce(c.wanting, m.mac);
    }
    std::vector<MacClash> out;
    for (auto& [mac, c] : wanted) {
        // Modules are matched by the MAC they answer with now, even if the run would change it.
        // Two modules swapping MACs are therefore both reported.
        for (const Holder& h : holders) {
            if (h.mac == mac)
                addOnce(c.heldAt, h.address);
        }
        // A run without a scan may have no holders for its own modules, so the run is searched as
        // well.
        for (const RunModule& m : run) {
            if (m.mac == mac)
                addOnce(c.heldAt, m.at);
        }
        // A single taker of a MAC that nobody answers with is no clash and is dropped.
        if (c.wanting.size() > 1 || !c.heldAt.empty())
            out.push_back(std::move(c));
    }
    return out;
}

std::string addressList(const std::vector<Ipv4>& addresses) {
    std::string out;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i != 0)
            out += i + 1 == addresses.size() ? " and " : ", ";
        out += ipv4Text(addresses[i]);
    }
    return out;
}

} // namespace

bool movesInRun(const RunModule& m) {
    return addressAfterRun(m) != m.at;
}

Ipv4 addressAfterRun(const RunModule& m) {
    return readBackAddress(m.before, m.wanted, m.at);
}

RunModule plannedMove(const Mac& mac, const Ipv4& at, const Ipv4& to) {
    RunModule m;
    m.mac = mac;
    m.at = at;
    writeField<4>(m.before.bytes, cfg::ipAddress, at);
    writeField<6>(m.before.bytes, cfg::macAddress, mac);
    m.wanted = m.before;
    writeField<4>(m.wanted.bytes, cfg::ipAddress, to);
    return m;
}

ClashReport checkClashes(const std::vector<RunModule>& run, const std::vector<Holder>& holders,
                         const std::vector<HostAddress>& host) {
    ClashReport report = checkAddressClashes(run, holders, host);
    report.macClashes = macClashesOf(run, holders);
    for (const RunModule& m : run) {
        // A module with nothing to store is not judged on its values, so an old fault in its
        // record does not block the others.
        if (m.wanted.bytes != m.before.bytes)
            checkValues(m, report.invalid);
    }
    return report;
}

ClashReport checkAddressClashes(const std::vector<RunModule>& run,
                                const std::vector<Holder>& holders,
                                const std::vector<HostAddress>& host) {
    ClashReport report;

    // Every address a module of the run would move to, and who wants it.
    std::map<std::uint32_t, AddressClash> wanted;
    for (const RunModule& m : run) {
        if (!movesInRun(m))
            continue;
        const Ipv4 to = addressAfterRun(m);
        // Keyed by the address as a number, which merges all modules wanting one address into one
        // entry and puts the report in address order.
        AddressClash& c = wanted[ipv4Number(to)];
        c.address = to;
        addOnce(c.wanting, m.mac);
    }
    for (auto& entry : wanted) {
        AddressClash& c = entry.second;
        // A module that wants the address is not its own rival, even when the scan already saw it
        // answering there.
        auto wants = [&c](const Mac& mac) {
            return std::find(c.wanting.begin(), c.wanting.end(), mac) != c.wanting.end();
        };
        // A module of the run that stays there holds it, whatever the scan saw.
        for (const RunModule& m : run) {
            if (m.at != c.address || wants(m.mac))
                continue;
            // If A moves from .10 to .11 while B moves from .11 to .12, the entry for .11 has A
            // wanting and B leaving, so the chain is a clash although the final addresses differ.
            if (movesInRun(m))
                addOnce(c.leaving, std::pair<Mac, Ipv4>{m.mac, addressAfterRun(m)});
            else
                addOnce(c.holders, m.mac);
        }
        for (const Holder& h : holders) {
            if (h.address != c.address || wants(h.mac))
                continue;
            // The holder is looked up by MAC, not address, because the scan may have seen a run
            // module at an address other than the one the run reaches it at.
            const auto inRun = std::find_if(run.begin(), run.end(),
                                            [&](const RunModule& m) { return m.mac == h.mac; });
            if (inRun != run.end() && movesInRun(*inRun))
                addOnce(c.leaving, std::pair<Mac, Ipv4>{h.mac, addressAfterRun(*inRun)});
            else
                addOnce(c.holders, h.mac);
        }
        for (const HostAddress& h : host) {
            // The first matching interface wins. A nameless one gets a substitute text, because an
            // empty string here means that the host does not have the address.
            if (h.address == c.address && c.hostInterface.empty())
                c.hostInterface = h.interfaceName.empty() ? "this host" : h.interfaceName;
        }
    }
    for (auto& [key, c] : wanted) {
        if (c.wanting.size() > 1 || !c.holders.empty() || !c.leaving.empty() ||
            !c.hostInterface.empty())
            report.clashes.push_back(std::move(c));
    }
    return report;
}

std::optional<Ipv4> addressNamedBy(const std::vector<Change>& changes) {
    std::optional<Ipv4> ip;
    for (const Change& c : changes) {
        // DHCP turned on cancels the address wherever it stands in the list, before or after the
        // ip. Without it the last ip counts, and a list with no ip also gives nothing.
        if (c.field == Field::Dhcp && c.number != 0)
            return std::nullopt;
        if (c.field == Field::Ip)
            ip = Ipv4{c.bytes[0], c.bytes[1], c.bytes[2], c.bytes[3]};
    }
    return ip;
}

std::vector<Holder> holdersOf(const std::vector<ScanRow>& rows) {
    std::vector<Holder> out;
    for (const ScanRow& row : rows) {
        // One row can yield several holders under one MAC; where the sender equals the address in
        // the record, only one remains.
        addOnce(out, Holder{row.ip, row.mac});
        for (const Ipv4& sender : row.senders)
            addOnce(out, Holder{sender, row.mac});
        if (row.from)
            addOnce(out, Holder{*row.from, row.mac});
    }
    return out;
}

std::vector<std::string> clashSentences(const ClashReport& report) {
    std::vector<std::string> out;
    for (const AddressClash& c : report.clashes) {
        const std::string address = ipv4Text(c.address);
        std::string line = address + " is wanted by " + macList(c.wanting);
        // The clauses add up, so one sentence can name the host, the holders and the leaving
        // modules together, unlike clashReasonOf, which picks one.
        if (!c.hostInterface.empty())
            line += "; it is this host's own address (" + c.hostInterface + ")";
        if (!c.holders.empty())
            line += "; it is held by " + macList(c.holders);
        for (const auto& [mac, to] : c.leaving)
            line += "; it is held by " + macText(mac) + ", which this run moves to " +
                    ipv4Text(to) + ": one run stores in parallel and cannot wait until " +
                    macText(mac) + " has left (were its store to fail, two modules would " +
                    "share " + address + "); store that move first, then this one";
        out.push_back(line + ".");
    }
    for (const MacClash& c : report.macClashes) {
        std::string line = "the MAC " + macText(c.mac) + " is wanted by " + macList(c.wanting);
        if (!c.heldAt.empty())
            line += "; a module answers with it at " + addressList(c.heldAt);
        out.push_back(line + ".");
    }
    for (const InvalidValue& v : report.invalid)
        out.push_back(macText(v.module) + ": " + std::string(fieldName(v.field)) + " " + v.value +
                      " is " + v.why + ".");
    return out;
}

// The first match wins: an invalid value, then an address clash, then a MAC clash. Only modules
// that want something are matched, so one that merely holds a contested address gets an empty
// reason.
std::string clashReasonOf(const ClashReport& report, const Mac& mac) {
    for (const InvalidValue& v : report.invalid) {
        if (v.module == mac)
            return std::string(fieldName(v.field)) + " " + v.value + " is " + v.why;
    }
    for (const AddressClash& c : report.clashes) {
        if (std::find(c.wanting.begin(), c.wanting.end(), mac) == c.wanting.end())
            continue;
        const std::string address = ipv4Text(c.address);
        if (!c.hostInterface.empty())
            return "address clash: " + address + " is this host's own address";
        if (!c.holders.empty())
            return "address clash: " + address + " is held by " + macList(c.holders);
        if (!c.leaving.empty())
            return "not stored: " + address + " is held by " + macText(c.leaving[0].first) +
                   ", which this run moves away; store that move first";
        // Reached only when no one is at the address now, so the clash is between the modules
        // listed as wanting it.
        return "address clash: " + address + " is wanted by " + macList(c.wanting);
    }
    for (const MacClash& c : report.macClashes) {
        if (std::find(c.wanting.begin(), c.wanting.end(), mac) == c.wanting.end())
            continue;
        if (!c.heldAt.empty())
            return "MAC clash: " + macText(c.mac) + " is the MAC of the module at " +
                   addressList(c.heldAt);
        return "MAC clash: " + macText(c.mac) + " is wanted by " + macList(c.wanting);
    }
    return "";
}

} // namespace e2r::fleet
