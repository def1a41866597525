// The API's writes: a set of one module's fields, a restore of a backup or a journal.
#include "fleet/web/api.hpp"

#include "fleet/values/backup_file.hpp"
#include "fleet/values/set_fields.hpp"
#include "fleet/values/text.hpp"
#include "fleet/web/api_parts.hpp"
#include "fleet/writes/clash_check.hpp"

#include <set>

namespace e2r::fleet::web {

namespace {

// A field's value as `set` takes it typed: strings as they are, whole numbers in decimal,
// true and false as on and off.
std::optional<std::string> valueText(const Json& value) {
    if (value.is_string())
        return value.get<std::string>();
    // The unsigned case comes before the signed one, which is also true for unsigned numbers: a
    // value above the signed 64-bit maximum would not fit there. Thus 7 gives "7" and -7 gives
    // "-7", while 1.5, null, lists and objects give nothing.
    if (value.is_number_unsigned())
        return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer())
        return std::to_string(value.get<std::int64_t>());
    if (value.is_boolean())
        return std::string(value.get<bool>() ? "on" : "off");
    return std::nullopt;
}

} // namespace

void Api::setModule(const std::string& macTyped, const ApiRequest& request, const Reply& reply) {
    const auto mac = parseMacAddress(macTyped);
    if (!mac)
        return reply(errorResponse(400, "not a MAC address"));
    const auto write = writeBody(request, reply);
    if (!write)
        return;
    const Json& body = write->object;
    const bool dryRun = write->dryRun;
    if (!body.contains("fields") || !body["fields"].is_object() || body["fields"].empty())
        return reply(errorResponse(400, "fields is not an object of fields to change",
                                   {{"field", "fields"}}));
    // Every field checked (values/set_fields): the answer names each refusal at once.
    std::vector<TypedField> typed;
    std::vector<FieldRefusal> refusals;
    for (auto it = body["fields"].begin(); it != body["fields"].end(); ++it) {
        if (const auto text = valueText(it.value()))
            typed.push_back({it.key(), *text});
        else
            refusals.push_back(
                {it.key(), "the value of " + it.key() + " is not a string or a number"});
    }
    SetFields parsed = parseSetFields(typed);
    refusals.insert(refusals.end(), parsed.refusals.begin(), parsed.refusals.end());
    if (!refusals.empty())
        return reply(fieldRefusals(refusals));
    const std::vector<Change> changes = std::move(parsed.changes);
    const Location location = locateModule(rows_, *mac);
    if (const auto refusal = locationRefusal(location))
        return reply(*refusal);
    // The clash check of every write run, on the moves the request names, against the
    // last scan: refused before anything is sent.
    if (const auto to = addressNamedBy(changes); to && *to != location.address) {
        const ClashReport report =
            checkAddressClashes({plannedMove(*mac, location.address, *to)}, holdersOf(rows_), {});
        for (const AddressClash& clash : report.clashes) {
            if (clash.holders.empty())
                continue;
            return reply(errorResponse(
                409, ipv4Text(clash.address) + " is held by " + macText(clash.holders.front()),
                {{"address", ipv4Text(clash.address)},
                 {"holder", macText(clash.holders.front())}}));
        }
    }
    WriteRun run = journaled(setRun(location.address, *mac, changes, ops_.plantView(rows_)));
    run.settings.dryRun = dryRun;
    // The journal is written before the store: once the row is final, it is there or never.
    if (!dryRun)
        run.settings.onRowDone = [this](std::size_t, const ResultRow& done,
                                        const std::string& journal) {
            Json row = resultRowJson(done, true);
            row["journal"] = journal.empty() ? Json(nullptr) : Json(journalName(journal));
            sendJob(nullptr, std::move(row));
        };
    onFleet([this, run = std::move(run), reply] {
        WriteReport report = ops_.write(run.targets, run.settings);
        return [this, report = std::move(report), reply] {
            Json row = report.rows.empty() ? Json::object() : resultRowJson(report.rows[0], true);
            row["journal"] =
                report.journal.empty() ? Json(nullptr) : Json(journalName(report.journal));
            reply(jsonResponse(200, row));
        };
    });
}

void Api::postRestore(const ApiRequest& request, const Reply& reply) {
    const auto write = writeBody(request, reply);
    if (!write)
        return;
    const Json& body = write->object;
    const bool dryRun = write->dryRun;
    std::string text;
    if (body.contains("journal")) {
        const Json& name = body["journal"];
        if (!name.is_string() || !readJournal(name.get<std::string>(), text))
            return reply(errorResponse(404, "no such journal", {{"field", "journal"}}));
    } else if (body.contains("backup")) {
        text = dumpJson(body["backup"]);
    } else {
        return reply(errorResponse(400, "give a journal or a backup", {{"field", "journal"}}));
    }
    const BackupRecords backup = parseBackup(text);
    if (!backup.error.empty())
        return reply(errorResponse(400, "the backup, " + backup.error));
    std::set<Mac> seen;
    for (const ModuleConfig& record : backup.records) {
        const Mac mac = readField<6>(record.bytes, cfg::macAddress);
        if (!seen.insert(mac).second)
            return reply(errorResponse(400, "the MAC " + macText(mac) +
                                                " is in two records; which one to restore is "
                                                "not clear"));
    }
    WriteRun run = journaled(restoreRun(backup.records, ops_.plantView(rows_)));
    run.settings.dryRun = dryRun;
    if (!dryRun)
        run.settings.onRowDone = [this](std::size_t, const ResultRow& row, const std::string&) {
            sendJob(nullptr, resultRowJson(row, true));
        };
    onFleet([this, run = std::move(run), reply] {
        WriteReport report = ops_.write(run.targets, run.settings);
        return [this, report = std::move(report), reply] {
            reply(jsonResponse(
                200, {{"results", rowsJson(report.rows)},
                      {"journal", report.journal.empty() ? Json(nullptr)
                                                         : Json(journalName(report.journal))}}));
        };
    });
}

} // namespace e2r::fleet::web
