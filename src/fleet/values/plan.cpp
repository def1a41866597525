#include "fleet/values/plan.hpp"

#include "fleet/values/csv.hpp"
#include "fleet/values/record_json.hpp"
#include "fleet/values/text.hpp"

#include <map>
#include <optional>
#include <set>

namespace e2r::fleet {

namespace {

std::string_view withoutByteOrderMark(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    return text;
}

// What a column or key of a plan is: the key, a field to apply, or one the output shows
// only (get, backup and scan write them; a plan made from their output carries them).
struct Column {
    enum class Kind { Mac, Field, ShownOnly };
    Kind kind = Kind::ShownOnly;
    Field field = Field::Name;
    std::string_view canonical; // one name for every spelling: a column given twice
};

std::optional<Column> columnByName(std::string_view name) {
    static constexpr std::string_view shownOnly[] = {"name_hex",     "baud_index", "dhcp_flags",
                                                     "reserved_hex", "raw",        "interface",
                                                     "source",       "from",       "problems"};
    if (const auto field = settableFieldByName(name)) {
        const auto kind = *field == Field::Mac ? Column::Kind::Mac : Column::Kind::Field;
        return Column{kind, *field, fieldName(*field)};
    }
    for (std::string_view shown : shownOnly) {
        if (sameFieldName(name, shown))
            return Column{Column::Kind::ShownOnly, Field::Name, shown};
    }
    return std::nullopt;
}

std::string expectedColumns() {
    std::string out = "expected mac and the fields";
    for (Field field : settableFields) {
        if (field == Field::Mac)
            continue;
        out += field == Field::Name ? " " : ", ";
        out += fieldName(field);
    }
    return out + ", or a column the output shows only";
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

bool isNumberField(Field field) {
    return field == Field::Port || field == Field::RemotePort || field == Field::Baud ||
           field == Field::Mode;
}

// What a value of the field is called in "-1 is not a port".
std::string_view valueNoun(Field field) {
    switch (field) {
    case Field::Port:
    case Field::RemotePort:
        return "a port";
    case Field::Baud:
        return "a rate";
    case Field::Mode:
        return "a mode";
    case Field::Dhcp:
        return "true or false";
    case Field::Name:
        return "a name";
    default:
        return "an address";
    }
}

// A JSON value as the text `set` would take, where its meaning is plain: a whole number
// for a port, rate or mode (and as a name: a spreadsheet's number column), a string of
// it, true or false for dhcp. Otherwise the refusal in `error`.
std::optional<std::string> typedText(Field field, const Json& value, std::string& error) {
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_number_unsigned() && (isNumberField(field) || field == Field::Name))
        return dumpJson(value);
    if (value.is_boolean() && field == Field::Dhcp)
        return std::string(value.get<bool>() ? "on" : "off");
    error = "invalid value for " + std::string(fieldName(field)) + ": " +
            clipText(dumpJson(value)) + " is not " + std::string(valueNoun(field));
    return std::nullopt;
}

} // namespace

Plan readPlan(std::string_view text) {
    const std::string_view body = withoutByteOrderMark(text);
    const std::size_t first = body.find_first_not_of(" \t\r\n");
    const bool json = first != std::string_view::npos && (body[first] == '[' || body[first] == '{');
    // Judged by the content, whatever the file is called; the error says which was assumed.
    Plan plan = json ? readJsonPlan(text) : readCsvPlan(text);
    if (!plan.error.empty())
        plan.error = (json ? "read as JSON, " : "read as CSV, ") + plan.error;
    return plan;
}

Plan readCsvPlan(std::string_view text) {
    Plan plan;
    const CsvTable table = readCsv(text, csvSeparatorOf(withoutByteOrderMark(text)));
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
    std::vector<std::optional<Field>> columns;
    std::set<std::string_view> named;
    for (std::size_t c = 0; c < header.cells.size(); ++c) {
        const std::string& name = header.cells[c];
        const auto column = columnByName(name);
        if (!column) {
            plan.error =
                headerAt + ": unknown column " + quotedClip(name) + " (" + expectedColumns() + ")";
            return plan;
        }
        // Two spellings of one field (remote-ip and remote_ip) are the same column.
        if (!named.insert(column->canonical).second) {
            plan.error = headerAt + ": column " + quotedClip(name) + " appears twice";
            return plan;
        }
        columns.emplace_back();
        if (column->kind == Column::Kind::Mac)
            macColumn = c;
        else if (column->kind == Column::Kind::Field)
            columns.back() = column->field;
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
        if (row.cells.size() != header.cells.size()) {
            plan.error = entry.where + ": " + std::to_string(row.cells.size()) +
                         " cells, the header has " + std::to_string(header.cells.size());
            return plan;
        }
        const std::string_view macCell = csvCellValue(row.cells[*macColumn]);
        const auto mac = parseMacAddress(macCell);
        if (!mac) {
            plan.error = entry.where + ": invalid MAC " + quotedClip(macCell);
            return plan;
        }
        entry.mac = *mac;
        for (std::size_t c = 0; c < row.cells.size(); ++c) {
            // The formula guard of the output ('=...) comes off: the cell means its text.
            const std::string_view cell = csvCellValue(row.cells[c]);
            if (!columns[c] || cell.empty())
                continue;
            std::string why;
            const auto change = parseShownChange(*columns[c], cell, why);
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
    // refused instead, as a CSV header that names a column twice is. Two spellings of one
    // field count as the same key.
    std::size_t entries = 0;
    std::set<std::string> keys;
    std::optional<std::pair<std::size_t, std::string>> twice;
    const auto noteKeys = [&](int depth, Json::parse_event_t event, Json& parsed) {
        using Event = Json::parse_event_t;
        if (depth == 1 && (event == Event::object_start || event == Event::array_start ||
                           event == Event::value)) {
            ++entries;
            keys.clear();
        } else if (depth == 2 && event == Event::key && !twice) {
            const std::string key = parsed.get<std::string>();
            const auto column = columnByName(key);
            if (!keys.insert(column ? std::string(column->canonical) : key).second)
                twice.emplace(entries, key);
        }
        return true;
    };
    std::string error;
    const auto document = parseJsonText(text, error, noteKeys);
    if (!document) {
        plan.error = error;
        return plan;
    }
    if (!document->is_array()) {
        plan.error = "a plan in JSON is an array of objects";
        return plan;
    }
    std::map<Mac, std::string> seen;
    for (std::size_t n = 0; n < document->size(); ++n) {
        const Json& item = (*document)[n];
        PlanEntry entry;
        entry.where = "entry " + std::to_string(n + 1);
        if (!item.is_object()) {
            plan.error = entry.where + ": not an object";
            return plan;
        }
        if (twice && twice->first == n + 1) {
            plan.error = entry.where + ": " + quotedClip(twice->second) + " appears twice";
            return plan;
        }
        const Json* mac = nullptr;
        for (const auto& member : item.items()) {
            const auto column = columnByName(member.key());
            if (!column) {
                plan.error = entry.where + ": unknown field " + quotedClip(member.key());
                return plan;
            }
            if (column->kind == Column::Kind::Mac)
                mac = &member.value();
        }
        if (mac == nullptr || !mac->is_string()) {
            plan.error = entry.where + ": no \"mac\" string";
            return plan;
        }
        const auto parsedMac = parseMacAddress(mac->get<std::string>());
        if (!parsedMac) {
            plan.error = entry.where + ": invalid MAC " + quotedClip(mac->get<std::string>());
            return plan;
        }
        entry.mac = *parsedMac;
        for (const auto& member : item.items()) {
            const auto column = columnByName(member.key());
            if (column->kind != Column::Kind::Field)
                continue;
            const Json& value = member.value();
            if (value.is_null())
                continue; // as an empty cell: the field stays as it is (a rate shown as null)
            std::string why;
            const auto typed = typedText(column->field, value, why);
            if (!typed) {
                plan.error = entry.where + ": " + why;
                return plan;
            }
            const auto change = parseShownChange(column->field, *typed, why);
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
