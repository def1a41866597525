#include "fleet/writes/write_runs.hpp"

#include "fleet/writes/clash_check.hpp"
#include "fleet/writes/journal.hpp"
#include "fleet/writes/results.hpp"

#include <memory>

namespace e2r::fleet {

namespace {

// The changes applied to the record fetched, and the values a plan may only keep refused.
void changing(WriteTarget& target, std::vector<Change> changes, std::string where) {
    const auto shared = std::make_shared<const std::vector<Change>>(std::move(changes));
    target.movesTo = addressNamedBy(*shared);
    target.desired = [shared](const ModuleConfig& current) {
        ModuleConfig next = current;
        for (const Change& change : *shared)
            applyChange(next, change);
        return next;
    };
    target.refusal = [shared, where = std::move(where)](const ModuleConfig& current) {
        for (const Change& change : *shared) {
            if (std::string why = refusalOnto(current, change); !why.empty())
                return where.empty() ? why : where + ": " + why;
        }
        return std::string();
    };
}

// Where the scan found the module with `mac`, and how; one at an address another module
// shares fails untouched.
void located(WriteTarget& target, const Mac& mac, const PlantView& plant) {
    const Location location = locateModule(plant.rows, mac);
    if (location.kind != Location::Kind::NotFound) {
        target.address = location.address;
        target.reach = reachFromScan(plant.rows, mac, location.address, plant.ranges);
    }
    if (location.kind == Location::Kind::SharedAddress)
        target.failure = sharedAddressReason();
}

// The record's own fixed address, where it has one: where a restore moves its module.
std::optional<Ipv4> fixedAddressOf(const ModuleConfig& record) {
    if (dhcpEnabled(record))
        return std::nullopt;
    return readField<4>(record.bytes, cfg::ipAddress);
}

WriteRun runOver(const PlantView& plant) {
    WriteRun run;
    run.settings.holders = holdersOf(plant.rows);
    run.settings.covered = plant.covered;
    return run;
}

} // namespace

PlantView unscannedPlant() {
    return {};
}

bool changesMac(const std::vector<Change>& changes) {
    for (const Change& change : changes) {
        if (change.field == Field::Mac)
            return true;
    }
    return false;
}

WriteRun planRun(const Plan& plan, const PlantView& plant) {
    WriteRun run = runOver(plant);
    for (const PlanEntry& entry : plan.entries) {
        WriteTarget target;
        target.mac = entry.mac;
        located(target, entry.mac, plant);
        changing(target, entry.changes, entry.where);
        run.targets.push_back(std::move(target));
    }
    return run;
}

WriteRun restoreRun(const std::vector<ModuleConfig>& records, const PlantView& plant) {
    WriteRun run = runOver(plant);
    for (const ModuleConfig& record : records) {
        WriteTarget target;
        const Mac mac = readField<6>(record.bytes, cfg::macAddress);
        target.mac = mac;
        target.desired = [record](const ModuleConfig&) { return record; };
        target.movesTo = fixedAddressOf(record);
        located(target, mac, plant);
        run.targets.push_back(std::move(target));
    }
    return run;
}

WriteRun restoreOntoRun(const ModuleConfig& record, const Ipv4& to, bool force, bool keepMac,
                        const PlantView& plant) {
    WriteRun run = runOver(plant);
    WriteTarget target;
    target.address = to;
    target.reach.at = to;
    // Replacing a broken unit (force): whatever MAC answers there takes the record.
    if (!force)
        target.mac = readField<6>(record.bytes, cfg::macAddress);
    if (keepMac) {
        target.desired = [record](const ModuleConfig& current) {
            ModuleConfig next = record;
            writeField<6>(next.bytes, cfg::macAddress,
                          readField<6>(current.bytes, cfg::macAddress));
            writeField<4>(next.bytes, cfg::ipAddress, readField<4>(current.bytes, cfg::ipAddress));
            return next;
        };
    } else {
        target.desired = [record](const ModuleConfig&) { return record; };
        target.movesTo = fixedAddressOf(record);
    }
    run.targets.push_back(std::move(target));
    return run;
}

WriteRun setRun(const Ipv4& address, const std::optional<Mac>& mac, std::vector<Change> changes,
                const PlantView& plant) {
    WriteRun run = runOver(plant);
    WriteTarget target;
    target.mac = mac;
    target.address = address;
    target.reach = mac ? reachFromScan(plant.rows, *mac, address, plant.ranges) : Reach{};
    target.reach.at = address;
    changing(target, std::move(changes), "");
    run.targets.push_back(std::move(target));
    return run;
}

} // namespace e2r::fleet
