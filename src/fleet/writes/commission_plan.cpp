/*
 * Turns the text of a plan, or of a backup or journal, and the rows of a scan into the lists a
 * commission run works from. readCommissionInput settles which kind of text it was given;
 * groupCommission then places each entry where the scan found it and decides which modules are
 * reached through a pin. The modules list has one element per plan entry, found or not, while the
 * order's lists hold the found ones only, so the two are numbered differently.
 */
#include "fleet/writes/commission_plan.hpp"

#include <algorithm>

namespace e2r::fleet {

namespace {

// The address a plan entry gives, else `otherwise`.
Ipv4 plannedAddress(const PlanEntry& entry, Field field, const Ipv4& otherwise) {
    // The loop does not stop at a match, so the last change of the field wins. Such a change must
    // carry at least four bytes.
    Ipv4 out = otherwise;
    for (const Change& c : entry.changes) {
        if (c.field == field)
            std::copy_n(c.bytes.begin(), 4, out.begin());
    }
    return out;
}

} // namespace

CommissionInput readCommissionInput(const std::string& text) {
    CommissionInput input;
    input.backup = parseBackup(text);
    const BackupRecords& backup = input.backup;
    // A backup that parses but holds no record does not count as whole; its text goes to readPlan
    // like any other.
    input.whole = backup.error.empty() && !backup.records.empty();
    const bool whole = input.whole;
    Plan& plan = input.plan;
    if (whole) {
        for (std::size_t i = 0; i < backup.records.size(); ++i) {
            PlanEntry entry;
            entry.mac = readField<6>(backup.records[i].bytes, cfg::macAddress);
            entry.where = "entry " + std::to_string(i + 1);
            plan.entries.push_back(entry);
        }
    } else {
        plan = readPlan(text);
    }
    return input;
}

CommissionGroups groupCommission(const CommissionInput& input, const std::vector<ScanRow>& rows,
                                 const std::vector<platform::InterfaceInfo>& interfaces) {
    const BackupRecords& backup = input.backup;
    const bool whole = input.whole;
    const Plan& plan = input.plan;
    // A name that matches no interface gives index 0.
    auto interfaceIndexOf = [&](const std::string& name) -> std::uint32_t {
        for (const platform::InterfaceInfo& i : interfaces)
            if (i.name == name)
                return i.index;
        return 0;
    };
    auto interfaceMask = [&](std::uint32_t index) {
        for (const platform::InterfaceInfo& i : interfaces)
            if (i.index == index)
                return i.mask;
        return Ipv4{255, 255, 255, 0};
    };

    const std::size_t n = plan.entries.size();
    CommissionGroups groups;
    std::vector<CommissionedModule>& modules = groups.modules;
    modules.resize(n);
    std::vector<CommissionModule>& orderModules = groups.orderModules;
    std::vector<std::size_t>& orderIndex = groups.orderIndex;
    std::vector<WantedAddress>& wanted = groups.wanted;
    std::vector<Ipv4>& sharedAgain = groups.sharedAgain;
    // An address enters sharedAgain from its second record on: targets A, B, A, A give A, A. The
    // repeat does not matter, as the list is only searched below.
    if (whole) {
        std::vector<Ipv4> seen;
        for (const ModuleConfig& r : backup.records) {
            const Ipv4 to = readField<4>(r.bytes, cfg::ipAddress);
            if (std::find(seen.begin(), seen.end(), to) != seen.end())
                sharedAgain.push_back(to);
            seen.push_back(to);
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        CommissionedModule& m = modules[i];
        m.entry = &plan.entries[i];
        if (whole)
            m.record = backup.records[i];
        const Location location = locateModule(rows, m.entry->mac);
        // A module the scan missed keeps found false and gets no place in the order's lists.
        if (location.kind == Location::Kind::NotFound)
            continue;
        m.found = true;
        m.current = location.address;
        std::uint32_t index = 0;
        for (const ScanRow& row : rows) {
            if (row.mac == m.entry->mac && row.ip == location.address)
                index = interfaceIndexOf(row.interfaceName);
        }
        CommissionModule c;
        c.current = location.address;
        // A plan entry that changes no address has the current one as its target, so the module
        // stays where it is.
        c.target = m.record ? readField<4>(m.record->bytes, cfg::ipAddress)
                            : plannedAddress(*m.entry, Field::Ip, location.address);
        // Sharing an address now comes first: the pin is then for the current address, whatever
        // the target. Reading m.record in the second case is sound because sharedAgain is filled
        // only from whole records, and then every module has one.
        if (location.kind == Location::Kind::SharedAddress) {
            c.sharedAddress = location.address;
            m.pin = {index, location.address, m.entry->mac};
        } else if (std::find(sharedAgain.begin(), sharedAgain.end(), c.target) !=
                   sharedAgain.end()) {
            c.targetShared = true;
            m.pin = {index, c.target, readField<6>(m.record->bytes, cfg::macAddress)};
        }
        // These lists grow together, so position k means the same module in each. With the second
        // of three entries not found, orderIndex is {0, 2}.
        orderModules.push_back(c);
        orderIndex.push_back(i);
        const Ipv4 mask = m.record ? readField<4>(m.record->bytes, cfg::mask)
                                   : plannedAddress(*m.entry, Field::Mask, interfaceMask(index));
        wanted.push_back({m.entry->mac, c.current, c.target, mask});
    }
    return groups;
}

std::vector<HeldAddress> heldAddresses(const std::vector<ScanRow>& rows) {
    std::vector<HeldAddress> held;
    for (const ScanRow& row : rows) {
        held.push_back({row.mac, row.ip});
        // A reply that came from another address than the one it carries makes the module hold
        // both.
        if (row.from)
            held.push_back({row.mac, *row.from});
    }
    return held;
}

} // namespace e2r::fleet
