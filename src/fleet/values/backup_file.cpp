/*
 * Turns module records into JSON text and back, each with an optional "reached" object beside the
 * record's own keys. The two writers build the same array and differ only in that object, so
 * parseBackup reads the output of both. It splits each entry first: reachFromJson takes the
 * "reached" value and recordFromJson the rest. The first bad entry ends the read with an error and
 * no records, so a caller gets the whole document or nothing.
 */
#include "fleet/values/backup_file.hpp"

#include "fleet/values/address_lists.hpp"
#include "fleet/values/fields.hpp"
#include "fleet/values/text.hpp"

namespace e2r::fleet {

namespace {

// These words are the ones reachFromJson compares with, so a change here needs the same change
// there. Address leaves through the break, which gives a value outside the three a word as well.
const char* byName(ReachedBy by) {
    switch (by) {
    case ReachedBy::Search:
        return "search";
    case ReachedBy::Sweep:
        return "sweep";
    case ReachedBy::Address:
        break;
    }
    return "address";
}

Json reachJson(const Reach& reach) {
    Json j;
    j["by"] = byName(reach.by);
    j["at"] = ipv4Text(reach.at);
    // An empty sweep is left out, not written as []. reachFromJson leaves the vector empty when
    // the key is missing, so the value survives the round trip.
    if (!reach.sweep.empty())
        j["sweep"] = reach.sweep;
    return j;
}

std::optional<Reach> reachFromJson(const Json& j, std::string& error) {
    if (!j.is_object()) {
        error = "\"reached\" is not an object";
        return std::nullopt;
    }
    Reach reach;
    // Both members have defaults, so only these flags tell a value that was given from one that is
    // missing. They are checked after the loop because the keys may come in any order.
    bool by = false, at = false;
    for (const auto& item : j.items()) {
        const Json& value = item.value();
        if (item.key() == "by") {
            const std::string text = value.is_string() ? value.get<std::string>() : "";
            if (text == "search")
                reach.by = ReachedBy::Search;
            else if (text == "sweep")
                reach.by = ReachedBy::Sweep;
            else if (text == "address")
                reach.by = ReachedBy::Address;
            else {
                error = "\"reached\": \"by\" is " + dumpJson(value) +
                        ", not \"search\", \"sweep\" or \"address\"";
                return std::nullopt;
            }
            by = true;
        } else if (item.key() == "at") {
            const auto address = value.is_string() ? parseDottedQuad(value.get<std::string>())
                                                   : std::optional<Ipv4>{};
            if (!address) {
                error = "\"reached\": \"at\" is " + dumpJson(value) + ", not an IPv4 address";
                return std::nullopt;
            }
            reach.at = *address;
            at = true;
        } else if (item.key() == "sweep") {
            if (!value.is_array()) {
                error = "\"reached\": \"sweep\" is not an array of CIDR blocks";
                return std::nullopt;
            }
            for (const Json& block : value) {
                std::string why;
                // parseRange only checks the block here. The text is kept as it stands in the
                // file, so it is written back unchanged.
                if (!block.is_string() || !parseRange(block.get<std::string>(), why)) {
                    error =
                        "\"reached\": \"sweep\" holds " + dumpJson(block) + ", not a CIDR block";
                    return std::nullopt;
                }
                reach.sweep.push_back(block.get<std::string>());
            }
        } else {
            error = "\"reached\": unknown key \"" + item.key() + "\"";
            return std::nullopt;
        }
    }
    if (!by || !at) {
        error = "\"reached\" needs \"by\" and \"at\"";
        return std::nullopt;
    }
    return reach;
}

} // namespace

BackupRecords parseBackup(std::string_view text) {
    BackupRecords out;
    const auto parsed = parseJsonText(text, out.error);
    if (!parsed)
        return out;
    const Json& document = *parsed;
    if (!document.is_array()) {
        out.error = "a backup is a JSON array of records";
        return out;
    }
    for (std::size_t n = 0; n < document.size(); ++n) {
        std::string why;
        // A copy, because "reached" is erased from it before recordFromJson sees the entry.
        Json entry = document[n];
        std::optional<Reach> reach;
        if (entry.is_object() && entry.contains("reached")) {
            reach = reachFromJson(entry["reached"], why);
            entry.erase("reached");
        }
        // A bad "reached" has already put its reason in why. The record is then not parsed, so
        // that this reason is the one reported.
        const auto record = why.empty() ? recordFromJson(entry, why) : std::nullopt;
        if (!record) {
            out.error = "entry " + std::to_string(n + 1) + ": " + why;
            out.records.clear();
            out.reaches.clear();
            return out;
        }
        out.records.push_back(*record);
        // Pushed even when empty, so that reaches[i] belongs to records[i].
        out.reaches.push_back(reach);
    }
    return out;
}

std::string backupText(const std::vector<ModuleConfig>& records) {
    Json array = Json::array();
    for (const ModuleConfig& record : records)
        array.push_back(recordJson(record));
    return dumpJson(array, 2) + "\n";
}

std::string journalText(const std::vector<ModuleConfig>& records,
                        const std::vector<Reach>& reaches) {
    Json array = Json::array();
    for (std::size_t i = 0; i < records.size(); ++i) {
        Json entry = recordJson(records[i]);
        // With three records and two reaches the third entry is written without the key, and
        // parseBackup gives it an empty reach.
        if (i < reaches.size())
            entry["reached"] = reachJson(reaches[i]);
        array.push_back(std::move(entry));
    }
    return dumpJson(array, 2) + "\n";
}

} // namespace e2r::fleet
