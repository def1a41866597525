#include "fleet/web/api.hpp"

#include "fleet/backup_file.hpp"
#include "fleet/files/disk.hpp"
#include "fleet/text.hpp"
#include "fleet/writes/clash_check.hpp"
#include "fleet/writes/journal.hpp"
#include "fleet/writes/results.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string_view>

namespace e2r::fleet::web {

namespace {

constexpr std::string_view prefix = "/api/v1/";

std::vector<std::string> segments(std::string_view path) {
    std::vector<std::string> out;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        out.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

bool mediaIs(const std::string& contentType, std::string_view type) {
    std::string t = contentType.substr(0, contentType.find(';'));
    while (!t.empty() && t.back() == ' ')
        t.pop_back();
    std::transform(t.begin(), t.end(), t.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return t == type;
}

// A JSON object from the body, or the 400 to answer.
std::optional<Json> bodyObject(const ApiRequest& request, ApiResponse& refusal) {
    Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        refusal = errorResponse(400, "the body is not a JSON object");
        return std::nullopt;
    }
    return body;
}

bool flag(const Json& body, const char* key, bool& out, ApiResponse& refusal) {
    if (!body.contains(key))
        return true;
    if (!body[key].is_boolean()) {
        refusal = errorResponse(400, std::string(key) + " is not true or false", {{"field", key}});
        return false;
    }
    out = body[key].get<bool>();
    return true;
}

// A field's value as `set` takes it typed: strings as they are, whole numbers in decimal,
// true and false as on and off.
std::optional<std::string> valueText(const Json& value) {
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_number_unsigned())
        return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer())
        return std::to_string(value.get<std::int64_t>());
    if (value.is_boolean())
        return std::string(value.get<bool>() ? "on" : "off");
    return std::nullopt;
}

Json rowsJson(const std::vector<ResultRow>& rows) {
    Json out = Json::array();
    for (const ResultRow& row : rows)
        out.push_back(resultRowJson(row, true));
    return out;
}

std::function<ModuleConfig(const ModuleConfig&)> applying(std::vector<Change> changes) {
    return [changes = std::move(changes)](const ModuleConfig& current) {
        ModuleConfig next = current;
        for (const Change& change : changes)
            applyChange(next, change);
        return next;
    };
}

// "20261225T203112Z" or "20261225T203112.345Z" of a journal's name as 2026-12-25T20:31:12Z.
std::string journalTime(const std::string& name) {
    const std::string stamp = name.substr(18, 20);
    const bool seconds = stamp.size() >= 16 && stamp[15] == 'Z';
    const bool millis = stamp.size() >= 20 && stamp[15] == '.' && stamp[19] == 'Z';
    if (stamp.size() < 16 || stamp[8] != 'T' || !(seconds || millis))
        return "";
    return stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + "T" +
           stamp.substr(9, 2) + ":" + stamp.substr(11, 2) + ":" + stamp.substr(13, 2) + "Z";
}

} // namespace

std::string utcNow() {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto today = floor<days>(now);
    const year_month_day date{today};
    const hh_mm_ss time{now - today};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", int{date.year()},
                  unsigned{date.month()}, unsigned{date.day()},
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

bool isJournalName(const std::string& name) {
    constexpr std::string_view head = "e2r-fleet-journal-";
    constexpr std::string_view tail = ".json";
    if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    for (std::size_t i = head.size(); i < name.size() - tail.size(); ++i) {
        const char c = name[i];
        const auto digit = [](char d) { return d >= '0' && d <= '9'; };
        // A dot only between digits: the milliseconds of the command line's own names.
        const bool millisDot = c == '.' && digit(name[i - 1]) && digit(name[i + 1]);
        if (!(digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
              c == '_' || millisDot))
            return false;
    }
    return true;
}

ApiResponse jsonResponse(int status, const Json& body) {
    ApiResponse response;
    response.status = status;
    response.body = dumpJson(body) + "\n";
    return response;
}

ApiResponse errorResponse(int status, const std::string& error, Json more) {
    Json body = {{"error", error}};
    for (auto it = more.begin(); it != more.end(); ++it)
        body[it.key()] = it.value();
    return jsonResponse(status, body);
}

Api::Api(FleetOps& ops, Dispatch dispatch, ApiSettings settings)
    : ops_(ops), dispatch_(std::move(dispatch)), settings_(std::move(settings)) {}

void Api::emit(const std::string& name, const Json& data) {
    const Event& event = events_.add(name, dumpJson(data));
    if (onEvent)
        onEvent(event);
}

void Api::onFleet(std::function<std::function<void()>()> work) {
    ++busy_;
    dispatch_.toFleet([this, work = std::move(work)] {
        std::function<void()> then = work();
        dispatch_.toLoop([this, then = std::move(then)] {
            --busy_;
            then();
        });
    });
}

void Api::sendJob(Json plan, Json row) {
    dispatch_.toLoop([this, plan = std::move(plan), row = std::move(row)] {
        emit("job", {{"plan", plan}, {"row", row}});
    });
}

void Api::handle(const ApiRequest& request, Reply reply) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (path.compare(0, prefix.size(), prefix) != 0)
        return reply(errorResponse(404, "no such path"));
    const std::vector<std::string> s = segments(std::string_view(path).substr(prefix.size()));
    const std::string& m = request.method;
    const auto wrongMethod = [&] { reply(errorResponse(405, "method not allowed")); };
    const std::size_t n = s.size();
    const std::string first = n > 0 ? s[0] : "";

    if (first == "modules" && n == 1)
        return m == "GET" ? getModules(reply) : wrongMethod();
    if (first == "modules" && n == 2) {
        if (m == "GET")
            return getModule(s[1], reply);
        if (m == "POST")
            return setModule(s[1], request, reply);
        return wrongMethod();
    }
    if (first == "scan" && n == 1)
        return m == "POST" ? postScan(request, reply) : wrongMethod();
    if (first == "plans" && n == 1)
        return m == "POST" ? postPlan(request, reply) : wrongMethod();
    if (first == "plans" && n == 2)
        return m == "GET" ? getPlan(s[1], reply) : wrongMethod();
    if (first == "plans" && n == 3 && s[2] == "apply")
        return m == "POST" ? applyPlan(s[1], reply) : wrongMethod();
    if (first == "journals" && n == 1)
        return m == "GET" ? getJournals(reply) : wrongMethod();
    if (first == "journals" && n == 2)
        return m == "GET" ? getJournal(s[1], reply) : wrongMethod();
    if (first == "restore" && n == 1)
        return m == "POST" ? postRestore(request, reply) : wrongMethod();
    if (first == "backup" && n == 1)
        return m == "GET" ? getBackup(reply) : wrongMethod();
    if (first == "doctor" && n == 1)
        return m == "GET" ? getDoctor(reply) : wrongMethod();
    reply(errorResponse(404, "no such path"));
}

// --- modules and scans ---------------------------------------------------------------------

void Api::getModules(const Reply& reply) {
    Json modules = Json::array();
    for (const ScanRow& row : rows_)
        modules.push_back(scanRowJson(row));
    reply(jsonResponse(200, {{"scanning", scanning_},
                             {"scanned_at", scannedAt_.empty() ? Json(nullptr) : Json(scannedAt_)},
                             {"modules", modules}}));
}

void Api::scan(ScanAsk ask) {
    if (scanning_)
        return;
    scanning_ = true;
    // The rows sent as they arrived, by their text: the end sends only those it changed.
    auto sent = std::make_shared<std::set<std::string>>();
    onFleet([this, ask, sent] {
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
    ScanAsk ask = settings_.startScan;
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
        if (!expect.is_number_unsigned() || expect.get<std::uint64_t>() > 1000000)
            return reply(errorResponse(400, "expect is not a count of modules 0..1000000",
                                       {{"field", "expect"}}));
        ask.expect = expect.get<std::size_t>();
    }
    if (const auto wrong = ops_.checkScan(ask))
        return reply(errorResponse(400, wrong->error, {{"field", wrong->field}}));
    scan(ask);
    reply(jsonResponse(202, {{"scanning", true}}));
}

void Api::getModule(const std::string& macTyped, const Reply& reply) {
    const auto mac = parseMacAddress(macTyped);
    if (!mac)
        return reply(errorResponse(400, "not a MAC address"));
    const Location location = locateModule(rows_, *mac);
    if (location.kind == Location::Kind::NotFound)
        return reply(errorResponse(404, "not seen by a scan"));
    if (location.kind == Location::Kind::SharedAddress)
        return reply(errorResponse(409, "another module answers at its address",
                                   {{"address", ipv4Text(location.address)}}));
    onFleet([this, address = location.address, reply] {
        std::vector<std::string> reasons;
        auto records = ops_.fetch({address}, reasons);
        return [records = std::move(records), reasons, reply] {
            if (records.empty() || !records.front())
                return reply(errorResponse(502, reasons.empty() ? "no reply" : reasons.front()));
            reply(jsonResponse(200, recordJson(*records.front())));
        };
    });
}

void Api::setModule(const std::string& macTyped, const ApiRequest& request, const Reply& reply) {
    const auto mac = parseMacAddress(macTyped);
    if (!mac)
        return reply(errorResponse(400, "not a MAC address"));
    ApiResponse refusal;
    const auto body = bodyObject(request, refusal);
    if (!body)
        return reply(refusal);
    bool dryRun = false;
    if (!flag(*body, "dry_run", dryRun, refusal))
        return reply(refusal);
    if (!body->contains("fields") || !(*body)["fields"].is_object() || (*body)["fields"].empty())
        return reply(errorResponse(400, "fields is not an object of fields to change",
                                   {{"field", "fields"}}));
    std::vector<Change> changes;
    for (auto it = (*body)["fields"].begin(); it != (*body)["fields"].end(); ++it) {
        const auto field = settableFieldByName(it.key());
        if (!field)
            return reply(errorResponse(400, "no field named " + it.key(), {{"field", it.key()}}));
        const auto text = valueText(it.value());
        if (!text)
            return reply(errorResponse(400,
                                       "the value of " + it.key() + " is not a string or a number",
                                       {{"field", it.key()}}));
        std::string error;
        const auto change = parseChange(*field, *text, error);
        if (!change)
            return reply(errorResponse(400, error, {{"field", it.key()}}));
        changes.push_back(*change);
    }
    const Location location = locateModule(rows_, *mac);
    if (location.kind == Location::Kind::NotFound)
        return reply(errorResponse(404, "not seen by a scan"));
    if (location.kind == Location::Kind::SharedAddress)
        return reply(errorResponse(409, "another module answers at its address",
                                   {{"address", ipv4Text(location.address)}}));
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
    WriteTarget target;
    target.mac = *mac;
    target.address = location.address;
    target.desired = applying(changes);
    WriteSettings settings;
    settings.dryRun = dryRun;
    std::string journal;
    if (!dryRun)
        settings.journalPath = nextJournalPath(journal);
    // The journal is written before the store: once the row is final, it is there or never.
    if (!dryRun)
        settings.onRowDone = [this, journal, path = settings.journalPath](std::size_t,
                                                                          const ResultRow& done) {
            Json row = resultRowJson(done, true);
            row["journal"] = std::filesystem::exists(path) ? Json(journal) : Json(nullptr);
            sendJob(nullptr, std::move(row));
        };
    onFleet([this, target, settings, journal, dryRun, reply] {
        WriteReport report = ops_.write({target}, settings);
        const bool written = !dryRun && std::filesystem::exists(settings.journalPath);
        return [report = std::move(report), journal, written, reply] {
            Json row = report.rows.empty() ? Json::object() : resultRowJson(report.rows[0], true);
            row["journal"] = written ? Json(journal) : Json(nullptr);
            reply(jsonResponse(200, row));
        };
    });
}

// --- plans ---------------------------------------------------------------------------------

std::vector<WriteTarget> Api::planTargets(const Plan& plan) const {
    std::vector<WriteTarget> targets;
    for (const PlanEntry& entry : plan.entries) {
        WriteTarget target;
        target.mac = entry.mac;
        const Location location = locateModule(rows_, entry.mac);
        if (location.kind != Location::Kind::NotFound)
            target.address = location.address;
        if (location.kind == Location::Kind::SharedAddress)
            target.failure = sharedAddressReason();
        target.desired = applying(entry.changes);
        targets.push_back(std::move(target));
    }
    return targets;
}

void Api::postPlan(const ApiRequest& request, const Reply& reply) {
    Plan plan = mediaIs(request.contentType, "text/csv") ? readCsvPlan(request.body)
                                                         : readJsonPlan(request.body);
    if (!plan.error.empty())
        return reply(errorResponse(400, "the plan, " + plan.error));
    auto state = std::make_shared<PlanState>();
    state->id = std::to_string(nextPlan_++);
    state->plan = std::move(plan);
    WriteSettings settings;
    settings.dryRun = true;
    onFleet([this, state, targets = planTargets(state->plan), settings, reply] {
        WriteReport report = ops_.write(targets, settings);
        return [this, state, report = std::move(report), reply] {
            state->dryRun = rowsJson(report.rows);
            plans_[state->id] = state;
            reply(jsonResponse(200, {{"id", state->id}, {"results", state->dryRun}}));
        };
    });
}

void Api::applyPlan(const std::string& id, const Reply& reply) {
    const auto found = plans_.find(id);
    if (found == plans_.end())
        return reply(errorResponse(404, "no such plan"));
    const std::shared_ptr<PlanState> state = found->second;
    if (state->state != "checked")
        return reply(errorResponse(409, "the plan was applied already", {{"state", state->state}}));
    state->state = "applying";
    WriteSettings settings;
    settings.journalPath = nextJournalPath(state->journal);
    // Each row as its write ends: an event, and the plan's rows so far in that order.
    settings.onRowDone = [this, state](std::size_t, const ResultRow& row) {
        dispatch_.toLoop([this, state, j = resultRowJson(row, true)] {
            state->results.push_back(j);
            emit("job", {{"plan", state->id}, {"row", j}});
        });
    };
    onFleet([this, state, targets = planTargets(state->plan), settings] {
        WriteReport report = ops_.write(targets, settings);
        const bool written = std::filesystem::exists(settings.journalPath);
        return [this, state, report = std::move(report), written] {
            std::size_t failed = 0;
            if (!written)
                state->journal.clear();
            // Done: every row in the plan's order.
            state->results = rowsJson(report.rows);
            for (const ResultRow& row : report.rows) {
                if (isFailure(row.result))
                    ++failed;
            }
            state->state = "done";
            emit("plan-done",
                 {{"plan", state->id},
                  {"journal", state->journal.empty() ? Json(nullptr) : Json(state->journal)},
                  {"failed", failed}});
        };
    });
    reply(jsonResponse(202, {{"id", id}, {"state", "applying"}}));
}

void Api::getPlan(const std::string& id, const Reply& reply) {
    const auto found = plans_.find(id);
    if (found == plans_.end())
        return reply(errorResponse(404, "no such plan"));
    const PlanState& state = *found->second;
    reply(
        jsonResponse(200, {{"id", state.id},
                           {"state", state.state},
                           {"journal", state.journal.empty() ? Json(nullptr) : Json(state.journal)},
                           {"dry_run", state.dryRun},
                           {"results", state.results}}));
}

// --- journals, restore, backup, doctor -----------------------------------------------------

std::string Api::nextJournalPath(std::string& name) {
    // The command line's names, so that both list, sort and restore alike in one folder.
    const std::string stamp = journalStamp(std::chrono::system_clock::now());
    for (int counter = 1;; ++counter) {
        name = defaultJournalName(stamp, counter);
        const std::filesystem::path path = std::filesystem::path(settings_.journalDir) / name;
        if (!std::filesystem::exists(path))
            return path.string();
    }
}

void Api::getJournals(const Reply& reply) {
    std::vector<std::string> names;
    std::error_code failure;
    for (const auto& entry : std::filesystem::directory_iterator(settings_.journalDir, failure)) {
        const std::string name = entry.path().filename().string();
        if (isJournalName(name) && entry.is_regular_file(failure))
            names.push_back(name);
    }
    if (failure)
        return reply(errorResponse(500, "the journal folder cannot be read"));
    std::sort(names.rbegin(), names.rend());
    Json list = Json::array();
    for (const std::string& name : names) {
        std::string text, error;
        if (!files::readFile((std::filesystem::path(settings_.journalDir) / name).string(), text,
                             error))
            continue;
        const BackupRecords records = parseBackup(text);
        if (!records.error.empty())
            continue;
        Json macs = Json::array();
        for (const ModuleConfig& record : records.records)
            macs.push_back(macText(readField<6>(record.bytes, cfg::macAddress)));
        const std::string time = journalTime(name);
        list.push_back({{"name", name},
                        {"time", time.empty() ? Json(nullptr) : Json(time)},
                        {"modules", macs}});
    }
    reply(jsonResponse(200, list));
}

void Api::getJournal(const std::string& name, const Reply& reply) {
    std::string text, error;
    if (!isJournalName(name) ||
        !files::readFile((std::filesystem::path(settings_.journalDir) / name).string(), text,
                         error))
        return reply(errorResponse(404, "no such journal"));
    const BackupRecords records = parseBackup(text);
    if (!records.error.empty())
        return reply(errorResponse(500, "the journal is not readable: " + records.error));
    ApiResponse response;
    response.body = backupText(records.records);
    reply(response);
}

void Api::postRestore(const ApiRequest& request, const Reply& reply) {
    ApiResponse refusal;
    const auto body = bodyObject(request, refusal);
    if (!body)
        return reply(refusal);
    bool dryRun = false;
    if (!flag(*body, "dry_run", dryRun, refusal))
        return reply(refusal);
    std::string text;
    if (body->contains("journal")) {
        const Json& name = (*body)["journal"];
        std::string error;
        if (!name.is_string() || !isJournalName(name.get<std::string>()) ||
            !files::readFile(
                (std::filesystem::path(settings_.journalDir) / name.get<std::string>()).string(),
                text, error))
            return reply(errorResponse(404, "no such journal", {{"field", "journal"}}));
    } else if (body->contains("backup")) {
        text = dumpJson((*body)["backup"]);
    } else {
        return reply(errorResponse(400, "give a journal or a backup", {{"field", "journal"}}));
    }
    const BackupRecords backup = parseBackup(text);
    if (!backup.error.empty())
        return reply(errorResponse(400, "the backup, " + backup.error));
    std::set<Mac> seen;
    std::vector<WriteTarget> targets;
    for (const ModuleConfig& record : backup.records) {
        const Mac mac = readField<6>(record.bytes, cfg::macAddress);
        if (!seen.insert(mac).second)
            return reply(errorResponse(400, "the MAC " + macText(mac) +
                                                " is in two records; which one to restore is "
                                                "not clear"));
        WriteTarget target;
        target.mac = mac;
        target.desired = [record](const ModuleConfig&) { return record; };
        const Location location = locateModule(rows_, mac);
        if (location.kind != Location::Kind::NotFound)
            target.address = location.address;
        if (location.kind == Location::Kind::SharedAddress)
            target.failure = sharedAddressReason();
        targets.push_back(std::move(target));
    }
    WriteSettings settings;
    settings.dryRun = dryRun;
    if (!dryRun)
        settings.onRowDone = [this](std::size_t, const ResultRow& row) {
            sendJob(nullptr, resultRowJson(row, true));
        };
    onFleet([this, targets, settings, reply] {
        WriteReport report = ops_.write(targets, settings);
        return [report = std::move(report), reply] {
            reply(jsonResponse(200, {{"results", rowsJson(report.rows)}}));
        };
    });
}

void Api::getBackup(const Reply& reply) {
    const std::vector<Ipv4> shared = sharedAddresses(rows_);
    std::vector<Ipv4> addresses;
    std::set<Ipv4> taken;
    for (const ScanRow& row : rows_) {
        if (std::find(shared.begin(), shared.end(), row.ip) == shared.end() &&
            taken.insert(row.ip).second)
            addresses.push_back(row.ip);
    }
    onFleet([this, addresses, reply] {
        std::vector<std::string> reasons;
        auto fetched = ops_.fetch(addresses, reasons);
        return [fetched = std::move(fetched), reply] {
            std::vector<ModuleConfig> records;
            std::size_t failed = 0;
            for (const auto& record : fetched) {
                if (record)
                    records.push_back(*record);
                else
                    ++failed;
            }
            ApiResponse response;
            response.body = backupText(records);
            std::string stamp;
            for (char c : utcNow()) {
                if (c != '-' && c != ':')
                    stamp += c;
            }
            response.headers.emplace_back("Content-Disposition",
                                          "attachment; filename=\"e2r-fleet-backup-" + stamp +
                                              ".json\"");
            response.headers.emplace_back("X-Fleet-Failed", std::to_string(failed));
            reply(response);
        };
    });
}

void Api::getDoctor(const Reply& reply) {
    onFleet([this, reply] {
        Json report = ops_.doctor();
        return [report = std::move(report), reply] { reply(jsonResponse(200, report)); };
    });
}

} // namespace e2r::fleet::web
