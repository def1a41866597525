/*
 * Reads a plan from CSV or JSON text into entries, each with a MAC, its changes and its place in
 * the input. readPlan() picks the reader by the first character that is not blank. Both readers
 * find fields with settableFieldByName(), check values with parseChange() and refuse a MAC planned
 * twice. They stop at the first error, so a caller must check plan.error before using
 * plan.entries, which may already hold the entries read before it.
 */
#include "fleet/plan.hpp"

#include "fleet/csv.hpp"
#include "fleet/record_json.hpp"
#include "fleet/text.hpp"

#include <map>
#include <optional>
#include <set>

namespace e2r::fleet {

namespace {

// substr() accepts a text shorter than the three bytes of the mark, so short or empty input passes
// through unchanged.
std::string_view withoutByteOrderMark(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    return text;
}

// Keeps the first place of every MAC; a second one is an error naming both.
bool noteMac(std::map<Mac, std::string>& seen, const PlanEntry& entry, Plan& plan) {
    const auto [it, fresh] = seen.emplace(entry.mac, entry.where);
    if (!fresh) {
        plan.error =
            entry.where + ": MAC " + macText(entry.mac) + " is already planned at " + it->second;
        return false;
    }
    return true;
}

} // namespace

Plan readPlan(std::string_view text) {
    const std::string_view body = withoutByteOrderMark(text);
    const std::size_t first = body.find_first_not_of(" \t\r\n");
    // A '{' goes to the JSON reader too, though a plan must be an array, so a lone object is
    // refused with a message about JSON. Blank text goes to the CSV reader.
    if (first != std::string_view::npos && (body[first] == '[' || body[first] == '{'))
        return readJsonPlan(text);
    return readCsvPlan(text);
}

Plan readCsvPlan(std::string_view text) {
    Plan plan;
    const CsvTable table = readCsv(text);
    if (!table.error.empty()) {
        plan.error = table.error;
        return plan;
    }
    if (table.rows.empty()) {
        plan.error = "line 1: no header row (expected mac and field names)";
        return plan;
    }
    const CsvRow& header = table.rows.front();
    const std::string headerAt = "line " + std::to_string(header.line);
    std::optional<std::size_t> macColumn;
    // Runs parallel to the header's cells. The mac column gets an empty entry, which makes the row
    // loop skip it.
    std::vector<std::optional<Field>> columns;
    for (std::size_t c = 0; c < header.cells.size(); ++c) {
        const std::string& name = header.cells[c];
        // Runs before the name is looked up, so a second mac column is caught here too.
        for (std::size_t earlier = 0; earlier < c; ++earlier) {
            if (header.cells[earlier] == name) {
                plan.error = headerAt + ": column \"" + name + "\" appears twice";
                return plan;
            }
        }
        if (name == "mac") {
            macColumn = c;
            columns.emplace_back();
            continue;
        }
        const auto field = settableFieldByName(name);
        if (!field) {
            plan.error = headerAt + ": unknown column \"" + name +
                         "\" (expected mac, name, mode, dhcp, ip, mask, gateway, remote-ip, "
                         "port, remote-port, baud)";
            return plan;
        }
        columns.push_back(field);
    }
    if (!macColumn) {
        plan.error = headerAt + ": no column \"mac\"";
        return plan;
    }

    std::map<Mac, std::string> seen;
    for (std::size_t r = 1; r < table.rows.size(); ++r) {
        const CsvRow& row = table.rows[r];
        PlanEntry entry;
        entry.where = "line " + std::to_string(row.line);
        // A row must have exactly as many cells as the header, because the indexing of cells and
        // columns below relies on it.
        if (row.cells.size() != header.cells.size()) {
            plan.error = entry.where + ": " + std::to_string(row.cells.size()) +
                         " cells, the header has " + std::to_string(header.cells.size());
            return plan;
        }
        const std::string& macCell = row.cells[*macColumn];
        const auto mac = parseMacAddress(macCell);
        if (!mac) {
            plan.error = entry.where + ": invalid MAC \"" + macCell + "\"";
            return plan;
        }
        entry.mac = *mac;
        for (std::size_t c = 0; c < row.cells.size(); ++c) {
            // An empty cell means no change, not an empty value.
            if (!columns[c] || row.cells[c].empty())
                continue;
            std::string why;
            const auto change = parseChange(*columns[c], row.cells[c], why);
            if (!change) {
                plan.error = entry.where + ": " + why;
                return plan;
            }
            entry.changes.push_back(*change);
        }
        if (!noteMac(seen, entry, plan))
            return plan;
        plan.entries.push_back(std::move(entry));
    }
    return plan;
}

Plan readJsonPlan(std::string_view text) {
    Plan plan;
    // The parser keeps the last of two equal keys; a plan that says one field twice is
    // refused instead, as a CSV header that names a column twice is.
    std::size_t entries = 0;
    std::set<std::string> keys;
    std::optional<std::pair<std::size_t, std::string>> twice;
    const auto noteKeys = [&](int depth, Json::parse_event_t event, Json& parsed) {
        using Event = Json::parse_event_t;
        // Elements of the outer array start at depth 1, their keys come at depth 2, and anything
        // nested lies deeper and is ignored. Plain values are counted as well, so that the number
        // agrees with n + 1 below: in [5, {"ip": "a", "ip": "b"}] the object is entry 2, and
        // `twice` becomes 2 and "ip".
        if (depth == 1 && (event == Event::object_start || event == Event::array_start ||
                           event == Event::value)) {
            ++entries;
            keys.clear();
        } else if (depth == 2 && event == Event::key && !twice &&
                   !keys.insert(parsed.get<std::string>()).second) {
            twice.emplace(entries, parsed.get<std::string>());
        }
        // Returning true keeps the parsed value; false would drop it from the document.
        return true;
    };
    // The last argument turns parse exceptions off, so bad input comes back as a discarded value.
    const Json document = Json::parse(withoutByteOrderMark(text), noteKeys, false);
    if (document.is_discarded()) {
        plan.error = "not valid JSON";
        return plan;
    }
    if (!document.is_array()) {
        plan.error = "a plan in JSON is an array of objects";
        return plan;
    }
    std::map<Mac, std::string> seen;
    for (std::size_t n = 0; n < document.size(); ++n) {
        const Json& item = document[n];
        PlanEntry entry;
        entry.where = "entry " + std::to_string(n + 1);
        if (!item.is_object()) {
            plan.error = entry.where + ": not an object";
            return plan;
        }
        // Checked when its entry is reached, so an error in an earlier entry is reported first.
        if (twice && twice->first == n + 1) {
            plan.error = entry.where + ": \"" + twice->second + "\" appears twice";
            return plan;
        }
        const auto mac = item.find("mac");
        if (mac == item.end() || !mac->is_string()) {
            plan.error = entry.where + ": no \"mac\" string";
            return plan;
        }
        const auto parsedMac = parseMacAddress(mac->get<std::string>());
        if (!parsedMac) {
            plan.error = entry.where + ": invalid MAC " + dumpJson(*mac);
            return plan;
        }
        entry.mac = *parsedMac;
        for (const auto& member : item.items()) {
            if (member.key() == "mac")
                continue;
            const auto field = settableFieldByName(member.key());
            if (!field) {
                plan.error = entry.where + ": unknown field \"" + member.key() + "\"";
                return plan;
            }
            const Json& value = member.value();
            if (value.is_null())
                continue; // as an empty cell: the field stays as it is
            // Values become the text a CSV cell would hold, so parseChange() judges both forms
            // alike. Unsigned numbers pass only for the ports and baud, and booleans only for
            // dhcp: 9600 becomes "9600" and true becomes "on", while -1 and 1.5 are refused.
            std::string typed;
            if (value.is_string())
                typed = value.get<std::string>();
            else if (value.is_number_unsigned() &&
                     (*field == Field::Port || *field == Field::RemotePort ||
                      *field == Field::Baud))
                typed = dumpJson(value);
            else if (value.is_boolean() && *field == Field::Dhcp)
                typed = value.get<bool>() ? "on" : "off";
            else {
                plan.error = entry.where + ": invalid value for " + member.key() + ": " +
                             dumpJson(value) + " is not a string";
                return plan;
            }
            std::string why;
            const auto change = parseChange(*field, typed, why);
            if (!change) {
                plan.error = entry.where + ": " + why;
                return plan;
            }
            entry.changes.push_back(*change);
        }
        if (!noteMac(seen, entry, plan))
            return plan;
        plan.entries.push_back(std::move(entry));
    }
    return plan;
}

} // namespace e2r::fleet
