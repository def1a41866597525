#include "fleet/web/api.hpp"

#include "fleet/messages.hpp"
#include "fleet/values/text.hpp"
#include "fleet/web/api_parts.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string_view>

namespace e2r::fleet::web {

namespace {

constexpr std::string_view prefix = "/api/v1/";

// plans/7/apply gives three segments, an empty path none. A slash at the end adds no empty
// segment, so modules/ routes like modules, while a doubled slash inside does add one.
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

// A missing key counts as success and leaves out at the caller's default; only a present value of
// another type fills refusal.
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

} // namespace

std::optional<Json> bodyObject(const ApiRequest& request, ApiResponse& refusal) {
    std::string error;
    auto body = parseJsonText(request.body, error);
    if (!body) {
        refusal = errorResponse(400, "the body is not a JSON object: " + error);
        return std::nullopt;
    }
    if (!body->is_object()) {
        refusal = errorResponse(400, "the body is not a JSON object");
        return std::nullopt;
    }
    return body;
}

// On nullopt the refusal has already been sent, so the caller must return without calling reply
// again.
std::optional<WriteBody> writeBody(const ApiRequest& request, const Api::Reply& reply) {
    ApiResponse refusal;
    auto body = bodyObject(request, refusal);
    WriteBody out;
    if (!body || !flag(*body, "dry_run", out.dryRun, refusal)) {
        reply(refusal);
        return std::nullopt;
    }
    out.object = std::move(*body);
    return out;
}

ApiResponse fieldRefusals(const std::vector<FieldRefusal>& refusals) {
    Json errors = Json::array();
    for (const FieldRefusal& refusal : refusals)
        errors.push_back({{"field", refusal.field}, {"error", refusal.error}});
    return errorResponse(400, refusals.front().error,
                         {{"field", refusals.front().field}, {"errors", errors}});
}

Json rowsJson(const std::vector<ResultRow>& rows) {
    Json out = Json::array();
    for (const ResultRow& row : rows)
        out.push_back(resultRowJson(row, true));
    return out;
}

std::optional<ApiResponse> locationRefusal(const Location& location) {
    if (location.kind == Location::Kind::NotFound)
        return errorResponse(404, "not seen by a scan");
    if (location.kind == Location::Kind::SharedAddress)
        return errorResponse(409, "another module answers at its address",
                             {{"address", ipv4Text(location.address)}});
    return std::nullopt;
}

std::string utcNow() {
    using namespace std::chrono;
    // Rounding down keeps 20:31:07.9 at second 07, and now minus today stays under 24 hours.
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

ApiResponse jsonResponse(int status, const Json& body) {
    ApiResponse response;
    response.status = status;
    response.body = dumpJson(body) + "\n";
    return response;
}

ApiResponse errorResponse(int status, const std::string& error, Json more) {
    Json body = {{"error", error}};
    // Extra keys join error at the top level, as field does for a refused flag; a key named error
    // would replace the message.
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

namespace {

// The words of whatever was thrown.
std::string thrownText(const std::exception_ptr& thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an error of no known kind";
    }
}

} // namespace

void Api::ReplyOnce::send(ApiResponse response) {
    if (sent)
        return;
    sent = true;
    reply(std::move(response));
}

void Api::failed(const std::shared_ptr<ReplyOnce>& asked, const std::string& what) {
    // The cause goes to standard error only: an answer says nothing of the server's inside.
    sayError("serve: a request failed inside the server: " + what);
    const std::string words = "the server failed inside; its standard error says why";
    if (asked && !asked->sent)
        return asked->send(errorResponse(500, words));
    emit("error", {{"error", words}});
}

void Api::onFleet(std::function<void()> undo, std::function<std::function<void()>()> work) {
    ++busy_;
    dispatch_.toFleet([this, work = std::move(work), undo = std::move(undo), asked = current_] {
        std::function<void()> then;
        std::exception_ptr thrown;
        try {
            then = work();
        } catch (...) {
            thrown = std::current_exception();
        }
        dispatch_.toLoop([this, then = std::move(then), thrown, undo, asked] {
            --busy_;
            const std::shared_ptr<ReplyOnce> outer = std::exchange(current_, asked);
            try {
                if (thrown)
                    std::rethrow_exception(thrown);
                if (then)
                    then();
            } catch (...) {
                if (undo)
                    undo();
                failed(asked, thrownText(std::current_exception()));
            }
            current_ = outer;
        });
    });
}

bool Api::makeRoomForPlan() {
    if (plans_.size() < PlanLimit)
        return true;
    // The ids count up: the oldest is the smallest number.
    auto oldest = plans_.end();
    for (auto it = plans_.begin(); it != plans_.end(); ++it) {
        if (it->second->state != "applying" &&
            (oldest == plans_.end() || std::stoul(it->first) < std::stoul(oldest->first)))
            oldest = it;
    }
    if (oldest == plans_.end())
        return false;
    plans_.erase(oldest);
    return true;
}

void Api::sendJob(Json plan, Json row) {
    dispatch_.toLoop([this, plan = std::move(plan), row = std::move(row)] {
        emit("job", {{"plan", plan}, {"row", row}});
    });
}

void Api::handle(const ApiRequest& request, Reply reply) {
    const auto asked = std::make_shared<ReplyOnce>();
    asked->reply = std::move(reply);
    const std::shared_ptr<ReplyOnce> outer = std::exchange(current_, asked);
    try {
        route(request, [asked](ApiResponse response) { asked->send(std::move(response)); });
    } catch (...) {
        failed(asked, thrownText(std::current_exception()));
    }
    current_ = outer;
}

void Api::route(const ApiRequest& request, const Reply& reply) {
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
    if (first == "plans" && n == 3 && s[2] == "stop")
        return m == "POST" ? stopPlan(s[1], reply) : wrongMethod();
    if (first == "journals" && n == 1)
        return m == "GET" ? getJournals(reply) : wrongMethod();
    if (first == "journals" && n == 2)
        return m == "GET" ? getJournal(s[1], reply) : wrongMethod();
    if (first == "restore" && n == 1)
        return m == "POST" ? postRestore(request, reply) : wrongMethod();
    if (first == "backup" && n == 1)
        return m == "GET" ? getBackup(reply) : wrongMethod();
    if (first == "commission" && n == 1)
        return m == "POST"  ? postCommission(request, reply)
               : m == "GET" ? getCommission(reply)
                            : wrongMethod();
    if (first == "doctor" && n == 1)
        return m == "GET" ? getDoctor(reply) : wrongMethod();
    reply(errorResponse(404, "no such path"));
}

} // namespace e2r::fleet::web
