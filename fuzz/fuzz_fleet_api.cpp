// The API's body parsers as requests arrive over HTTP: a set's fields, a plan as CSV or
// JSON, a restore's backup, a scan's ask, each to its path, over a fake fleet that does the
// work at once. Holds: no crash, hang or leak; each request is answered exactly once, with
// a status the API documents and a JSON body, an error body with "error"; a refused
// request (4xx) reaches no module.
#include "fleet/web/api.hpp"
#include "fuzz_support.hpp"

#include <set>
#include <string>

using namespace e2r;
using namespace e2r::fleet;
using namespace e2r::fleet::web;

namespace {

ModuleConfig moduleAt(std::uint8_t last) {
    ModuleConfig c{};
    writeField<4>(c.bytes, cfg::ipAddress, Ipv4{192, 168, 7, last});
    writeField<6>(c.bytes, cfg::macAddress, Mac{0, 8, 0xdc, 0, 0, last});
    return c;
}

class Fleet : public FleetOps {
  public:
    int calls = 0;
    std::optional<AskError> checkScan(const ScanAsk&) const override { return std::nullopt; }
    std::optional<std::vector<ScanRow>> scan(const ScanAsk&, AskError&, const RowSeen&) override {
        ++calls;
        std::vector<ScanRow> rows(2);
        for (std::uint8_t i = 0; i < 2; ++i) {
            rows[i].ip = Ipv4{192, 168, 7, static_cast<std::uint8_t>(50 + i)};
            rows[i].mac = Mac{0, 8, 0xdc, 0, 0, static_cast<std::uint8_t>(50 + i)};
        }
        return rows;
    }
    std::vector<std::optional<ModuleConfig>> fetch(const std::vector<Ipv4>& addresses,
                                                   std::vector<std::string>& reasons) override {
        ++calls;
        reasons.assign(addresses.size(), "");
        std::vector<std::optional<ModuleConfig>> out;
        for (const Ipv4& a : addresses)
            out.emplace_back(moduleAt(a[3]));
        return out;
    }
    WriteReport write(const std::vector<WriteTarget>& targets, const WriteSettings&) override {
        ++calls;
        WriteReport report;
        for (const WriteTarget& t : targets) {
            ResultRow row;
            row.mac = t.mac;
            row.ip = t.address;
            const ModuleConfig before = moduleAt(t.address ? (*t.address)[3] : 0);
            const ModuleConfig after = t.desired(before);
            row.fields = differingFields(before, after);
            row.result = row.fields.empty() ? WriteResult::Unchanged : WriteResult::WouldChange;
            report.rows.push_back(row);
        }
        return report;
    }
    Json doctor() override { return Json::object(); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    static const char* const paths[] = {"/api/v1/modules/00:08:dc:00:00:32", "/api/v1/plans",
                                        "/api/v1/plans", "/api/v1/restore", "/api/v1/scan"};
    const std::size_t which = data[0] % 5;
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

    Fleet fleet;
    Dispatch now;
    now.toFleet = [](std::function<void()> work) { work(); };
    now.toLoop = [](std::function<void()> work) { work(); };
    ApiSettings settings;
    settings.journalDir = "/nonexistent-fuzz-folder"; // journals are never read or written
    Api api(fleet, now, settings);
    api.scan({});
    const int before = fleet.calls;

    ApiRequest request{"POST", paths[which], which == 1 ? "text/csv" : "application/json", body};
    int replies = 0;
    ApiResponse got;
    api.handle(request, [&](ApiResponse r) {
        ++replies;
        got = std::move(r);
    });
    FUZZ_CHECK(replies == 1, "answered exactly once");
    static const std::set<int> statuses = {200, 202, 400, 404, 409};
    FUZZ_CHECK(statuses.count(got.status) == 1, "a documented status");
    const Json answer = Json::parse(got.body, nullptr, false);
    FUZZ_CHECK(!answer.is_discarded(), "the body is JSON");
    if (got.status >= 400) {
        FUZZ_CHECK(answer.is_object() && answer.contains("error") && answer["error"].is_string(),
                   "an error says what");
        FUZZ_CHECK(fleet.calls == before, "a refused request reaches no module");
    }
    return 0;
}
