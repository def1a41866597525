// The API's modules and scans: the last scan's rows, a scan started, one module's record.
#include "fleet/web/api.hpp"

#include "fleet/web/api_parts.hpp"

#include <memory>
#include <set>

namespace e2r::fleet::web {

void Api::getModules(const Reply& reply) {
    Json modules = Json::array();
    for (const ScanRow& row : rows_)
        modules.push_back(scanRowJson(row));
    // A plan that applies: the fleet thread answers a module's fetch after it.
    Json applying = nullptr;
    for (const auto& [id, plan] : plans_) {
        if (plan->state == "applying")
            applying = {{"plan", id},
                        {"done", plan->results.size()},
                        {"total", plan->plan.entries.size()},
                        {"stopping", plan->stop->load()}};
    }
    reply(jsonResponse(200, {{"scanning", scanning_},
                             {"scanned_at", scannedAt_.empty() ? Json(nullptr) : Json(scannedAt_)},
                             {"ranges", settings_.startRanges},
                             {"applying", applying},
                             {"modules", modules}}));
}

void Api::scan(ScanAsk ask) {
    if (scanning_)
        return;
    scanning_ = true;
    // The rows sent as they arrived, by their text: the end sends only those it changed.
    auto sent = std::make_shared<std::set<std::string>>();
    // The scan failed inside the server: it ends, so that the next one may start.
    const auto failedInside = [this] {
        scanning_ = false;
        emit("scan-done", {{"modules", rows_.size()},
                           {"scanned_at", scannedAt_},
                           {"error", "the scan failed inside the server"}});
    };
    onFleet(failedInside, [this, ask, sent] {
        // Named on the fleet thread, which owns the interfaces chosen; sent before any row.
        dispatch_.toLoop([this, ranges = ask.ranges, names = ops_.scanInterfaces(ask)] {
            emit("scan-started", {{"interfaces", names}, {"ranges", ranges}});
        });
        AskError error;
        auto rows = ops_.scan(ask, error, [this, sent](const ScanRow& row) {
            dispatch_.toLoop([this, sent, row] {
                std::string text = dumpJson(scanRowJson(row));
                if (sent->insert(text).second)
                    emit("module", scanRowJson(row));
            });
        });
        return [this, rows = std::move(rows), error, sent] {
            scanning_ = false;
            if (rows) {
                rows_ = *rows;
                scannedAt_ = utcNow();
                for (const ScanRow& row : rows_) {
                    if (sent->count(dumpJson(scanRowJson(row))) == 0)
                        emit("module", scanRowJson(row));
                }
            }
            Json done = {{"modules", rows_.size()}, {"scanned_at", scannedAt_}};
            if (!rows)
                done["error"] = error.error;
            emit("scan-done", done);
        };
    });
}

void Api::postScan(const ApiRequest& request, const Reply& reply) {
    if (scanning_)
        return reply(jsonResponse(202, {{"scanning", true}}));
    ApiResponse refusal;
    const auto body = bodyObject(request, refusal);
    if (!body)
        return reply(refusal);
    // The server's start settings are the base, and a key in the body replaces only its own part
    // of them.
    ScanAsk ask = settings_.startScan;
    // A missing key leaves the list alone and counts as success, while an empty list clears it.
    // After a false the list may be half filled, so the caller must drop the ask.
    const auto strings = [&](const char* key, std::vector<std::string>& out) {
        if (!body->contains(key))
            return true;
        const Json& list = (*body)[key];
        if (!list.is_array())
            return false;
        out.clear();
        for (const Json& item : list) {
            if (!item.is_string())
                return false;
            out.push_back(item.get<std::string>());
        }
        return true;
    };
    if (!strings("interfaces", ask.interfaces))
        return reply(
            errorResponse(400, "interfaces is not a list of names", {{"field", "interfaces"}}));
    if (!strings("ranges", ask.ranges))
        return reply(
            errorResponse(400, "ranges is not a list of CIDR blocks", {{"field", "ranges"}}));
    if (body->contains("expect")) {
        const Json& expect = (*body)["expect"];
        // The type is tested before the value is read. 1000000 passes; 1000001, -1 and 2.5 get the
        // 400.
        if (!expect.is_number_unsigned() || expect.get<std::uint64_t>() > 1000000)
            return reply(errorResponse(400, "expect is not a count of modules 0..1000000",
                                       {{"field", "expect"}}));
        ask.expect = expect.get<std::size_t>();
    }
    // Checked before the scan is queued, so a bad ask gets a 400 that names its field and
    // scanning_ stays false.
    if (const auto wrong = ops_.checkScan(ask))
        return reply(errorResponse(400, wrong->error, {{"field", wrong->field}}));
    scan(ask);
    reply(jsonResponse(202, {{"scanning", true}}));
}

void Api::getModule(const std::string& macTyped, const Reply& reply) {
    const auto mac = parseMacAddress(macTyped);
    if (!mac)
        return reply(errorResponse(400, "not a MAC address"));
    // The address comes from the last scan's rows, so a module has to be in them before its record
    // can be read.
    const Location location = locateModule(rows_, *mac);
    if (const auto refusal = locationRefusal(location))
        return reply(*refusal);
    onFleet([this, address = location.address, reply] {
        std::vector<std::string> reasons;
        auto records = ops_.fetch({address}, reasons);
        return [records = std::move(records), reasons, reply] {
            // One address was asked, so only the first entry counts. No entry, or an empty one,
            // becomes a 502 with the first reason given.
            if (records.empty() || !records.front())
                return reply(errorResponse(502, reasons.empty() ? "no reply" : reasons.front()));
            reply(jsonResponse(200, recordJson(*records.front())));
        };
    });
}

} // namespace e2r::fleet::web
