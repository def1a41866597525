#include "fleet/writes/commission_plan.hpp"

#include "fleet/values/text.hpp"

#include <algorithm>
#include <utility>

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

namespace {

// One plan entry per whole record, named by its place.
void entriesOfRecords(CommissionInput& input) {
    input.plan.entries.clear();
    for (std::size_t i = 0; i < input.backup.records.size(); ++i) {
        PlanEntry entry;
        entry.mac = readField<6>(input.backup.records[i].bytes, cfg::macAddress);
        entry.where = "entry " + std::to_string(i + 1);
        input.plan.entries.push_back(entry);
    }
}

} // namespace

CommissionInput readCommissionInput(const std::string& text) {
    CommissionInput input;
    input.backup = parseBackup(text);
    input.whole = input.backup.error.empty() && !input.backup.records.empty();
    if (input.whole)
        entriesOfRecords(input);
    else
        input.plan = readPlan(text);
    return input;
}

CommissionInput mergeCommissionInputs(const std::vector<CommissionInput>& inputs,
                                      const std::vector<std::string>& names,
                                      std::vector<std::string>& notes, std::string& error) {
    if (inputs.size() == 1)
        return inputs.front();
    CommissionInput merged;
    merged.whole = true;
    std::vector<std::pair<Mac, std::size_t>> fileOf; // each MAC's file, the first that holds it
    for (std::size_t f = 0; f < inputs.size(); ++f) {
        if (!inputs[f].whole) {
            error = names[f] + " is a plan: several files are journals or backups, whose "
                               "records are stored whole; give a plan alone";
            return {};
        }
        const BackupRecords& backup = inputs[f].backup;
        std::vector<Mac> inThisFile;
        for (std::size_t n = 0; n < backup.records.size(); ++n) {
            const Mac mac = readField<6>(backup.records[n].bytes, cfg::macAddress);
            if (std::find(inThisFile.begin(), inThisFile.end(), mac) != inThisFile.end()) {
                error = names[f] + ", entry " + std::to_string(n + 1) + ": the MAC " +
                        macText(mac) + " is in another entry too; which one to store is not clear";
                return {};
            }
            inThisFile.push_back(mac);
            const auto first = std::find_if(fileOf.begin(), fileOf.end(),
                                            [&](const auto& e) { return e.first == mac; });
            if (first != fileOf.end()) {
                notes.push_back(macText(mac) + ": taken from " + names[first->second] +
                                ", the first file given that holds it; its record in " + names[f] +
                                " is left out.");
                continue;
            }
            fileOf.emplace_back(mac, f);
            merged.backup.records.push_back(backup.records[n]);
            merged.backup.reaches.push_back(n < backup.reaches.size() ? backup.reaches[n]
                                                                      : std::nullopt);
        }
    }
    entriesOfRecords(merged);
    return merged;
}

CommissionGroups groupCommission(const CommissionInput& input, const std::vector<ScanRow>& rows,
                                 const std::vector<platform::InterfaceInfo>& interfaces) {
    const BackupRecords& backup = input.backup;
    const bool whole = input.whole;
    const Plan& plan = input.plan;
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
        c.target = m.record ? readField<4>(m.record->bytes, cfg::ipAddress)
                            : plannedAddress(*m.entry, Field::Ip, location.address);
        if (location.kind == Location::Kind::SharedAddress) {
            const bool namesIp =
                std::any_of(m.entry->changes.begin(), m.entry->changes.end(),
                            [](const Change& change) { return change.field == Field::Ip; });
            if (!m.record && !namesIp)
                groups.withoutAddress.push_back(i);
            c.sharedAddress = location.address;
            m.pin = {index, location.address, m.entry->mac};
        } else if (std::find(sharedAgain.begin(), sharedAgain.end(), c.target) !=
                   sharedAgain.end()) {
            c.targetShared = true;
            m.pin = {index, c.target, readField<6>(m.record->bytes, cfg::macAddress)};
        }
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
