/*
 * Turns scan rows, module records and results into text as JSON, CSV or an aligned table, and
 * returns it without printing. Each kind has one function that picks the format and builds rows of
 * cells, which csvText or alignedTable then lays out. Scan cells are mostly read back from the
 * row's JSON, so the formats show the same values. Cells are matched to headers by position alone,
 * so a new column must go into both at the same place.
 */
#include "fleet/output.hpp"

#include "fleet/csv.hpp"
#include "fleet/text.hpp"
#include "fleet/writes/findings.hpp"

namespace e2r::fleet {

namespace {

// Separators go between items only: "ip" and "mask" with ";" give "ip;mask", and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0)
            out += separator;
        out += items[i];
    }
    return out;
}

std::vector<std::string> fieldNames(const std::vector<Field>& fields) {
    std::vector<std::string> names;
    for (Field field : fields)
        names.emplace_back(fieldName(field));
    return names;
}

// For tables, where columns are told apart by blanks and an empty cell would look like a missing
// one. CSV keeps such cells empty.
std::string orDash(const std::string& text) {
    return text.empty() ? "-" : text;
}

std::string csvText(const std::vector<std::string>& header,
                    const std::vector<std::vector<std::string>>& rows) {
    std::string out = csvLine(header);
    for (const auto& row : rows)
        out += csvLine(row);
    return out;
}

std::string jsonText(const Json& array) {
    return dumpJson(array, 2) + "\n";
}

} // namespace

Json scanRowJson(const ScanRow& row) {
    Json j;
    j["name"] = nameText(row.name.data());
    // The hex form covers every byte of the name field, whatever the readable form beside it
    // shows.
    j["name_hex"] = hexText(row.name.data(), row.name.size());
    j["ip"] = ipv4Text(row.ip);
    j["mac"] = macText(row.mac);
    j["interface"] = row.interfaceName;
    j["source"] = row.source == Source::Search ? "search" : "sweep";
    // Left out when there is no such address, so a reader of the JSON must expect the key to be
    // missing.
    if (row.from)
        j["from"] = ipv4Text(*row.from);
    j["problems"] = findingNames(row.problems);
    return j;
}

Json resultRowJson(const ResultRow& row, bool withDiff) {
    Json j;
    // `mac` and `ip` are present in every row, as null when unknown, while `new_ip` further down
    // appears only when it is set.
    if (row.mac)
        j["mac"] = macText(*row.mac);
    else
        j["mac"] = nullptr;
    if (row.ip)
        j["ip"] = ipv4Text(*row.ip);
    else
        j["ip"] = nullptr;
    j["result"] = resultName(row.result);
    j["fields"] = fieldNames(row.fields);
    // A failure has this key even when the reason is empty; other results have it only when there
    // is something to say.
    if (isFailure(row.result) || !row.reason.empty())
        j["reason"] = row.reason;
    if (row.newIp)
        j["new_ip"] = ipv4Text(*row.newIp);
    if (withDiff) {
        // Starts as an explicit object, so a row without changes still prints an empty one. It is
        // keyed by field name, so a field listed twice would keep only its last values.
        Json diff = Json::object();
        for (const FieldDiff& d : row.diff)
            diff[std::string(fieldName(d.field))] = {{"old", d.before}, {"new", d.after}};
        j["diff"] = diff;
    }
    return j;
}

// Measures first and prints second: a column is as wide as its longest cell, header included,
// counted in bytes. The header sets the number of columns, so a row must not have more cells than
// it.
std::string alignedTable(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths(header.size(), 0);
    auto widen = [&](const std::vector<std::string>& cells) {
        for (std::size_t i = 0; i < cells.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], cells[i].size());
    };
    widen(header);
    for (const auto& row : rows)
        widen(row);
    auto line = [&](const std::vector<std::string>& cells) {
        std::string out;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            out += cells[i];
            // Pads to the column's width plus a gap of two; the last cell gets none, so lines
            // carry no trailing blanks from padding. In a column 8 wide, "IP" is followed by 8 - 2
            // + 2 = 8 blanks and the next column starts at offset 10.
            if (i + 1 < cells.size())
                out += std::string(widths[i] - cells[i].size() + 2, ' ');
        }
        return out + "\n";
    };
    std::string out = line(header);
    for (const auto& row : rows)
        out += line(row);
    return out;
}

std::string scanOutput(const std::vector<ScanRow>& rows, Format format) {
    if (format == Format::JsonArray) {
        // An explicit array, so that no rows print as an empty list.
        Json array = Json::array();
        for (const ScanRow& row : rows)
            array.push_back(scanRowJson(row));
        return jsonText(array);
    }
    std::vector<std::vector<std::string>> cells;
    for (const ScanRow& row : rows) {
        const Json j = scanRowJson(row);
        const std::string from = row.from ? ipv4Text(*row.from) : "";
        // CSV joins the problems with ";" because the comma already separates cells. The table
        // uses "," and leaves out the hex name.
        if (format == Format::Csv)
            cells.push_back({j["name"], j["name_hex"], j["ip"], j["mac"], row.interfaceName,
                             j["source"], from, joined(findingNames(row.problems), ";")});
        else
            cells.push_back({j["name"], j["ip"], j["mac"], orDash(row.interfaceName), j["source"],
                             orDash(from), orDash(joined(findingNames(row.problems), ","))});
    }
    if (format == Format::Csv)
        return csvText({"name", "name_hex", "ip", "mac", "interface", "source", "from", "problems"},
                       cells);
    return alignedTable({"NAME", "IP", "MAC", "INTERFACE", "SOURCE", "FROM", "PROBLEMS"}, cells);
}

std::string recordsOutput(const std::vector<ModuleConfig>& records, Format format) {
    if (format == Format::JsonArray) {
        Json array = Json::array();
        for (const ModuleConfig& record : records)
            array.push_back(recordJson(record));
        return jsonText(array);
    }
    std::vector<std::vector<std::string>> cells;
    for (const ModuleConfig& record : records) {
        if (format == Format::Csv) {
            // The CSV cells and their header come from recordCells and recordColumns, which must
            // keep the same order.
            cells.push_back(recordCells(record));
            continue;
        }
        std::vector<std::string> row;
        row.push_back(fieldText(record, Field::Mac));
        row.push_back(orDash(fieldText(record, Field::Name)));
        // These nine follow MAC and NAME in the order of the table's header below; a field moved
        // here must move there too.
        for (Field field : {Field::Ip, Field::Mask, Field::Gateway, Field::Port, Field::Mode,
                            Field::RemoteIp, Field::RemotePort, Field::Baud, Field::Dhcp})
            row.push_back(fieldText(record, field));
        cells.push_back(row);
    }
    if (format == Format::Csv)
        return csvText(recordColumns(), cells);
    return alignedTable({"MAC", "NAME", "IP", "MASK", "GATEWAY", "PORT", "MODE", "REMOTE-IP",
                         "REMOTE-PORT", "BAUD", "DHCP"},
                        cells);
}

// `withDiff` adds the old and new values in each format's own way: an object in JSON, two more
// columns in CSV, and indented lines under each row in the table.
std::string resultsOutput(const std::vector<ResultRow>& rows, Format format, bool withDiff) {
    if (format == Format::JsonArray) {
        Json array = Json::array();
        for (const ResultRow& row : rows)
            array.push_back(resultRowJson(row, withDiff));
        return jsonText(array);
    }
    if (format == Format::Csv) {
        std::vector<std::string> header = {"mac", "ip", "result", "fields", "reason"};
        if (withDiff) {
            header.emplace_back("old");
            header.emplace_back("new");
        }
        std::vector<std::vector<std::string>> cells;
        for (const ResultRow& row : rows) {
            std::vector<std::string> line = {row.mac ? macText(*row.mac) : "",
                                             row.ip ? ipv4Text(*row.ip) : "",
                                             std::string(resultName(row.result)),
                                             joined(fieldNames(row.fields), ";"), row.reason};
            if (withDiff) {
                std::vector<std::string> before, after;
                // Both lists are filled in step, so the second old value and the second new value
                // belong to the same field.
                for (const FieldDiff& d : row.diff) {
                    before.push_back(d.before);
                    after.push_back(d.after);
                }
                line.push_back(joined(before, ";"));
                line.push_back(joined(after, ";"));
            }
            cells.push_back(line);
        }
        return csvText(header, cells);
    }
    std::vector<std::vector<std::string>> cells;
    for (const ResultRow& row : rows)
        cells.push_back({row.mac ? macText(*row.mac) : "-", row.ip ? ipv4Text(*row.ip) : "-",
                         std::string(resultName(row.result)),
                         orDash(joined(fieldNames(row.fields), ",")), orDash(row.reason)});
    const std::string table = alignedTable({"MAC", "IP", "RESULT", "FIELDS", "REASON"}, cells);
    if (!withDiff)
        return table;
    // Each module's row, then its old and new values beneath it, one field a line.
    std::string out;
    std::size_t start = 0;
    std::size_t lineNumber = 0;
    while (start < table.size()) {
        // Always finds a line end, because alignedTable closes each line with one; `start`
        // therefore lands on the table's size and the loop stops.
        const std::size_t end = table.find('\n', start);
        out += table.substr(start, end - start + 1);
        if (lineNumber > 0) {
            for (const FieldDiff& d : rows[lineNumber - 1].diff)
                out += "    " + std::string(fieldName(d.field)) + ": " + d.before + " -> " +
                       d.after + "\n";
        }
        start = end + 1;
        ++lineNumber;
    }
    return out;
}

} // namespace e2r::fleet
