// The server's pure parts: the request checks as a table, the event history, and the API's
// routing and handlers over a fake fleet (work done at once, no socket).
#include "fleet/web/api.hpp"
#include "fleet/web/request_checks.hpp"
#include "fleet/writes/journal.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace e2r::fleet::web {
namespace {

// --- the checks ----------------------------------------------------------------------------

TEST(RequestChecks, InOrderHostTokenTypeOrigin) {
    const ServerIdentity server{"127.0.0.1", 8021, "00112233445566778899aabbccddeeff", {}};
    const std::string good = "Bearer 00112233445566778899aabbccddeeff";
    const std::string json = "application/json";
    struct Case {
        const char* what;
        const char* method;
        const char* target;
        std::string host, authorization, contentType, origin;
        // Tells an absent Origin from an empty one: the "an empty origin" row is refused with 403,
        // while rows with the same empty text and false here can pass.
        bool hasOrigin;
        // 0 means that no check refused the request; any other value is the HTTP status it is
        // refused with.
        int status;
    };
    // Where a row breaks two rules, its status shows which check comes first. A foreign Host with
    // no token gives 403, so the Host is judged before the token; text/plain with no token gives
    // 401, so the token is judged before the type.
    const Case cases[] = {
        {"a read with the token", "GET", "/api/v1/modules", "127.0.0.1:8021", good, "", "", false,
         0},
        {"localhost names the server", "GET", "/api/v1/modules", "localhost:8021", good, "", "",
         false, 0},
        {"host names in any case", "GET", "/api/v1/modules", "LOCALHOST:8021", good, "", "", false,
         0},
        {"a rebinding name", "GET", "/api/v1/modules", "evil.example:8021", good, "", "", false,
         403},
        {"no port", "GET", "/api/v1/modules", "127.0.0.1", good, "", "", false, 403},
        {"a name ending in the server's", "GET", "/api/v1/modules", "evil.127.0.0.1:8021", good, "",
         "", false, 403},
        {"the server's name with a letter before", "GET", "/api/v1/modules", "x127.0.0.1:8021",
         good, "", "", false, 403},
        {"the server's name with more after", "GET", "/api/v1/modules", "127.0.0.1:80210", good, "",
         "", false, 403},
        {"another port", "GET", "/api/v1/modules", "127.0.0.1:80", good, "", "", false, 403},
        {"the Host before the token", "GET", "/api/v1/modules", "evil.example", "", "", "", false,
         403},
        {"no token", "GET", "/api/v1/modules", "127.0.0.1:8021", "", "", "", false, 401},
        {"a token one digit off", "GET", "/api/v1/modules", "127.0.0.1:8021",
         "Bearer 00112233445566778899aabbccddeefe", "", "", false, 401},
        {"a token cut short", "GET", "/api/v1/modules", "127.0.0.1:8021",
         "Bearer 00112233445566778899aabbccddee", "", "", false, 401},
        {"another scheme", "GET", "/api/v1/modules", "127.0.0.1:8021",
         "Basic 00112233445566778899aabbccddeeff", "", "", false, 401},
        {"the token before the type", "POST", "/api/v1/scan", "127.0.0.1:8021", "", "text/plain",
         "", false, 401},
        {"text with the right token (a form sends it unasked)", "POST", "/api/v1/scan",
         "127.0.0.1:8021", good, "text/plain", "", false, 403},
        {"text with a charset and the token", "POST", "/api/v1/plans", "127.0.0.1:8021", good,
         "text/plain; charset=utf-8", "", false, 403},
        {"a POST as JSON", "POST", "/api/v1/scan", "127.0.0.1:8021", good, json, "", false, 0},
        {"JSON with a charset", "POST", "/api/v1/scan", "127.0.0.1:8021", good,
         "application/json; charset=utf-8", "", false, 0},
        {"a form post", "POST", "/api/v1/scan", "127.0.0.1:8021", good,
         "application/x-www-form-urlencoded", "", false, 403},
        {"no type", "DELETE", "/api/v1/plans/1", "127.0.0.1:8021", good, "", "", false, 403},
        {"CSV for a plan", "POST", "/api/v1/plans", "127.0.0.1:8021", good, "text/csv", "", false,
         0},
        {"CSV elsewhere", "POST", "/api/v1/restore", "127.0.0.1:8021", good, "text/csv", "", false,
         403},
        {"the server's own origin", "POST", "/api/v1/scan", "127.0.0.1:8021", good, json,
         "http://127.0.0.1:8021", true, 0},
        {"another origin", "POST", "/api/v1/scan", "127.0.0.1:8021", good, json,
         "http://evil.example", true, 403},
        {"an origin ending in the server's", "POST", "/api/v1/scan", "127.0.0.1:8021", good, json,
         "http://evil.127.0.0.1:8021", true, 403},
        {"an origin with a letter before the server's", "POST", "/api/v1/scan", "127.0.0.1:8021",
         good, json, "http://x127.0.0.1:8021", true, 403},
        {"the server's origin over https", "POST", "/api/v1/scan", "127.0.0.1:8021", good, json,
         "https://127.0.0.1:8021", true, 403},
        {"an empty origin", "POST", "/api/v1/scan", "127.0.0.1:8021", good, json, "", true, 403},
        {"origin null (a sandboxed frame)", "PUT", "/api/v1/scan", "127.0.0.1:8021", good, json,
         "null", true, 403},
        {"a read from another origin", "GET", "/api/v1/modules", "127.0.0.1:8021", good, "",
         "http://evil.example", true, 0},
        {"the page without a token", "GET", "/", "127.0.0.1:8021", "", "", "", false, 0},
        {"the page needs the Host", "GET", "/index.html", "evil.example:8021", "", "", "", false,
         403},
        {"/apix is the page's", "GET", "/apix", "127.0.0.1:8021", "", "", "", false, 0},
        {"a query does not hide the API", "GET", "/api?x", "127.0.0.1:8021", "", "", "", false,
         401},
    };
    for (const Case& c : cases) {
        // A new head for each row, so nothing set for one case reaches the next.
        RequestHead head;
        head.method = c.method;
        head.target = c.target;
        head.host = c.host;
        head.authorization = c.authorization;
        head.contentType = c.contentType;
        head.origin = c.origin;
        head.hasOrigin = c.hasOrigin;
        EXPECT_EQ(checkRequest(server, head).status, c.status) << c.what;
    }
    // A server listening on another address takes that name too.
    const ServerIdentity lan{"192.168.7.33", 8021, "x", {}};
    // This head is reused down to the end of the test. Each later check keeps the fields it does
    // not set again, so moving or removing a block can change what the following ones prove.
    RequestHead head;
    head.method = "GET";
    head.target = "/";
    head.host = "192.168.7.33:8021";
    // The page needs no token, so with the target "/" the Host alone decides the status here and
    // in the two checks that follow.
    EXPECT_EQ(checkRequest(lan, head).status, 0);
    // Every address: the interfaces' addresses are names of the server, others are not.
    const ServerIdentity every{"0.0.0.0", 8021, "x", {"192.168.7.33", "10.20.0.33"}};
    head.host = "10.20.0.33:8021";
    EXPECT_EQ(checkRequest(every, head).status, 0);
    head.host = "10.20.0.34:8021";
    EXPECT_EQ(checkRequest(every, head).status, 403);
    head.method = "POST";
    head.target = "/api/v1/scan";
    head.host = "192.168.7.33:8021";
    head.contentType = "application/json";
    head.hasOrigin = true;
    head.origin = "http://192.168.7.33:8021";
    EXPECT_EQ(checkRequest(every, head).status, 401); // the checks go on to the token
    // Back to a read without an Origin, so that the next 401 can come from the token alone.
    head.method = "GET";
    head.hasOrigin = false;
    // No token configured: nothing matches, not even an empty Bearer.
    const ServerIdentity none{"127.0.0.1", 8021, "", {}};
    head.target = "/api/v1/modules";
    head.host = "127.0.0.1:8021";
    head.authorization = "Bearer ";
    EXPECT_EQ(checkRequest(none, head).status, 401);
    // On port 80 a browser sends Host and Origin without the port; both spellings name it.
    const ServerIdentity web{"127.0.0.1", 80, "x", {}};
    head.method = "POST";
    head.authorization = "Bearer x";
    head.hasOrigin = true;
    // The content type is still application/json from above, so these POSTs pass the type check.
    // The Origin is built from the same spelling as the Host, so both forms, with and without :80,
    // are tried in both headers.
    for (const char* host : {"127.0.0.1", "127.0.0.1:80", "localhost"}) {
        const std::string origin = "http://" + std::string(host);
        head.host = host;
        head.origin = origin;
        EXPECT_EQ(checkRequest(web, head).status, 0) << host;
    }
    for (const char* host : {"127.0.0.1:8080", "x127.0.0.1", "127.0.0.1:"}) {
        head.host = host;
        EXPECT_EQ(checkRequest(web, head).status, 403) << host;
    }
}

// --- the events ----------------------------------------------------------------------------

TEST(EventHistory, ResumesWithinItsBoundAndSaysWhenItCannot) {
    // Room for three events: after the five below, 1 and 2 are dropped and 3, 4 and 5 remain.
    EventHistory history(3);
    for (const char* name : {"a", "b", "c", "d", "e"})
        history.add(name, "{}");
    // Ids start at 1 and go on counting when old events are dropped.
    EXPECT_EQ(history.lastId(), 5u);
    std::vector<Event> got;
    // The argument is the last id the client has. True means that nothing is missing between it
    // and what is returned: after 2 comes 3, the oldest one kept.
    EXPECT_TRUE(history.since(2, got)); // 3, 4, 5 are kept
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].id, 3u);
    EXPECT_EQ(got[2].name, "e");
    got.clear();
    // A client that is up to date gets true and no events, which is not the same answer as a gap.
    EXPECT_TRUE(history.since(5, got));
    EXPECT_TRUE(got.empty());
    EXPECT_FALSE(history.since(1, got)); // 2 was dropped
    EXPECT_EQ(got.size(), 3u);           // what is kept still comes
    got.clear();
    // This history has reached 5, so it never gave out a 9. The answer is false and, unlike for
    // the gap above, no event is added.
    EXPECT_FALSE(history.since(9, got)); // from another server's life
    EXPECT_TRUE(got.empty());
    // The text of a server-sent event: one field a line, then the blank line that makes the client
    // deliver it.
    EXPECT_EQ(eventText(Event{7, "module", R"({"ip":"10.0.0.1"})"}),
              "id: 7\nevent: module\ndata: {\"ip\":\"10.0.0.1\"}\n\n");
    EXPECT_EQ(parseEventId("42"), 42u);
    // The last one is past the largest 64-bit number, 18446744073709551615, and has to be refused,
    // not wrapped into some other id.
    for (const char* bad : {"", "-1", "4 2", "0x10", "99999999999999999999"})
        EXPECT_FALSE(parseEventId(bad)) << bad;
}

TEST(JournalNames, AJsonFileOfTheFolderNoPath) {
    // The server's own names and those an operator gave a journal by hand.
    for (const char* good : {"e2r-fleet-journal-20261225T203112Z-1.json",
                             "e2r-fleet-journal-20261225T203112.345Z_2.json", "backup.json",
                             "site A before the upgrade.json"})
        EXPECT_TRUE(isJournalName(good)) << good;
    // Refused are names with a slash, a backslash or a drive's colon, which could point elsewhere;
    // names that start with a dot or end in .tmp; a name with a line break; and names with nothing
    // before the ending or nothing at all.
    for (const char* bad :
         {"../e2r-fleet-journal-x.json", "e2r-fleet-journal-a/b.json",
          "e2r-fleet-journal-a\\b.json", "C:x.json", ".e2r-fleet-journal-x.json.1-2.tmp",
          "e2r-fleet-journal-x.json.tmp", ".json", "a\nb.json", ""})
        EXPECT_FALSE(isJournalName(bad)) << bad;
}

// --- the API over a fake fleet -------------------------------------------------------------

ModuleConfig moduleRecord(std::uint8_t last, std::uint8_t baudIndex = 3) {
    // Starts with every byte zero, so two records made with the same arguments are equal byte for
    // byte; the roll-back test compares a whole record on that ground.
    ModuleConfig c{};
    const Ipv4 ip{192, 168, 7, last};
    writeField<4>(c.bytes, cfg::ipAddress, ip);
    writeField<6>(c.bytes, cfg::macAddress, Mac{0, 8, 0xdc, 0, 0, last});
    // The default index, 3, is the one the tests below read back as 9600 baud.
    c.bytes[cfg::baudIndex] = baudIndex;
    return c;
}

// The row a scan gives for a record. The tests use it for the expected values too, so the fake and
// the expectations agree on the interface name and on the members left at their defaults.
ScanRow rowOf(const ModuleConfig& record) {
    ScanRow row;
    row.ip = readField<4>(record.bytes, cfg::ipAddress);
    row.mac = readField<6>(record.bytes, cfg::macAddress);
    row.interfaceName = "eth0";
    return row;
}

// A fleet held in memory. A write that is not a dry run changes `modules`, so later scans, fetches
// and restores see its effect. The tests set the public members to choose how a call ends, and
// read the recorded calls to learn what the Api asked for, or that it asked for nothing.
class FakeFleet : public FleetOps {
  public:
    std::vector<ModuleConfig> modules{moduleRecord(50), moduleRecord(51)};
    // Every call of write as it was received, dry runs and calls that then throw included; an
    // empty list proves that a refused request went no further than the Api.
    std::vector<std::pair<std::vector<WriteTarget>, WriteSettings>> writes;
    int scans = 0;
    // Each index must be below the number of rows of the next write, as they are used unchecked.
    // Empty means the targets' order.
    std::vector<std::size_t> finishing; // the rows' indexes in the order their writes end
    bool throwing = false;              // every call throws, as a filesystem call may

    // eth0 is the one interface there is. The second text of the error names the request's field
    // at fault, which the answer repeats as "field". A request that names no interface passes.
    std::optional<AskError> checkScan(const ScanAsk& ask) const override {
        for (const std::string& name : ask.interfaces) {
            if (name != "eth0")
                return AskError{"no IPv4 interface named " + name, "interfaces"};
        }
        return std::nullopt;
    }
    // Each row as it arrives, then the rows of the end, the first with `lateFinding`.
    std::optional<Finding> lateFinding;
    // The rows go to onRow without findings, and `lateFinding` is added to the first one after
    // that. The Api can therefore learn of it only from the returned rows, by noticing that this
    // row differs from the one it was told.
    std::optional<std::vector<ScanRow>> scan(const ScanAsk&, AskError&,
                                             const RowSeen& onRow) override {
        ++scans;
        if (throwing)
            throw std::runtime_error("the scan threw");
        std::vector<ScanRow> rows;
        for (const ModuleConfig& m : modules) {
            rows.push_back(rowOf(m));
            onRow(rows.back());
        }
        // Needs at least one module, since front() of an empty vector is undefined.
        if (lateFinding)
            rows.front().problems.push_back(*lateFinding);
        return rows;
    }
    // Gives one record or nothing for each address, with its reason at the same index. The reasons
    // are appended, so the caller has to pass an empty list for the two to line up.
    std::vector<std::optional<ModuleConfig>> fetch(const std::vector<Ipv4>& addresses,
                                                   std::vector<std::string>& reasons) override {
        std::vector<std::optional<ModuleConfig>> out;
        for (const Ipv4& a : addresses) {
            // An address starts as unanswered, with its reason, and a module that holds it
            // replaces both. So no second pass is needed for the addresses nobody has.
            out.emplace_back();
            reasons.emplace_back("no reply to the fetch");
            for (const ModuleConfig& m : modules) {
                if (readField<4>(m.bytes, cfg::ipAddress) == a) {
                    out.back() = m;
                    reasons.back().clear();
                }
            }
        }
        return out;
    }
    // As the pipeline does it: the journal before the stores, each changed record kept.
    WriteReport write(const std::vector<WriteTarget>& targets,
                      const WriteSettings& settings) override {
        // Recorded before the throw, so a test can see that the write was asked for even when it
        // fails.
        writes.emplace_back(targets, settings);
        if (throwing)
            throw std::runtime_error("the write threw");
        WriteReport report;
        // The changed modules' records as they were before this write: what the journal will hold.
        std::vector<ModuleConfig> before;
        for (const WriteTarget& t : targets) {
            ResultRow row;
            row.mac = t.mac;
            row.ip = t.address;
            // A row starts as not found and keeps that unless a module matches below.
            row.result = WriteResult::NotFound;
            row.reason = "not found";
            for (ModuleConfig& m : modules) {
                // Modules are matched by address, not by MAC, and a target without an address
                // matches none. That is how a plan's line for a MAC the scan did not see ends as
                // not-found.
                if (!t.address || readField<4>(m.bytes, cfg::ipAddress) != *t.address)
                    continue;
                // The target carries a function from the present record to the wanted one, so the
                // settings a request does not name keep the module's own values.
                const ModuleConfig wanted = t.desired(m);
                // The fields and the diff have to be taken before `m` is overwritten below; after
                // that both records would be equal and the row would report no change.
                row.fields = differingFields(m, wanted);
                row.diff = diffOf(m, wanted);
                row.reason.clear();
                // No difference is asked first, so a dry run that would alter nothing says
                // unchanged, not would-change.
                row.result = row.fields.empty() ? WriteResult::Unchanged
                             : settings.dryRun  ? WriteResult::WouldChange
                                                : WriteResult::Changed;
                // A dry run ends here with the module as it was and nothing in `before`, so it
                // writes no journal either.
                if (row.result == WriteResult::Changed) {
                    // The old record is saved before it is replaced. The other way round the
                    // journal would hold the new values, and a restore from it would change
                    // nothing.
                    before.push_back(m);
                    m = wanted;
                }
            }
            report.rows.push_back(row);
        }
        // With nothing changed no file is made and the report's journal stays empty; the Api
        // answers that as null.
        if (!before.empty()) {
            std::string error;
            // A real file in the test's folder, so that the journal list, the download of one
            // journal and the restore read what a write left there.
            const auto written =
                writeJournal(files::systemDisk(), settings.journalPath, settings.journalDir,
                             std::chrono::system_clock::now(), backupTextOf(before), error);
            EXPECT_TRUE(written) << error;
            // If the file could not be written, the expectation above fails with the cause and the
            // report goes on with an empty name.
            report.journal = written.value_or("");
        }
        // Each row told once as it ends: in `finishing` order, else the targets'.
        std::vector<std::size_t> order = finishing;
        if (order.empty()) {
            for (std::size_t i = 0; i < report.rows.size(); ++i)
                order.push_back(i);
        }
        // The callback gets the row's place among the targets, not its place in the finishing
        // order. With {1, 2, 0} it is told 1 first. It runs after the journal is written, so the
        // name can go out with each row. A caller that set no callback is told nothing.
        for (std::size_t i = 0; settings.onRowDone && i < order.size(); ++i)
            settings.onRowDone(order[i], report.rows[order[i]], report.journal);
        return report;
    }
    // Commissioning: the right as asked of the system (nothing: held), each run's options,
    // and the outcome the pipeline gives, its steps told first.
    std::optional<platform::PinRight> right;
    std::vector<std::pair<std::size_t, CommissionOptions>> commissions; // entries, options
    CommissionOutcome outcome;
    std::vector<CommissionProgress> steps;
    std::optional<platform::PinRight> commissionRight() const override { return right; }
    // Plays back what the test prepared: first the steps, then the outcome. The input has no
    // influence on either, so a dry run returns the same outcome as a real one.
    CommissionOutcome commission(const CommissionInput& input, const CommissionOptions& options,
                                 const CommissionProgressFn& onProgress) override {
        // Dry runs are recorded too, so the list's size counts every run the Api started.
        commissions.emplace_back(input.plan.entries.size(), options);
        for (const CommissionProgress& step : steps) {
            if (onProgress)
                onProgress(step);
        }
        return outcome;
    }
    Json doctor() override {
        if (throwing)
            throw std::runtime_error("the doctor threw");
        return {{"port_1022", {{"bindable", true}}}};
    }

    // A JSON array with one object for each record: the text of a journal, which a restore reads
    // back.
    static std::string backupTextOf(const std::vector<ModuleConfig>& records) {
        Json array = Json::array();
        for (const ModuleConfig& r : records)
            array.push_back(recordJson(r));
        return dumpJson(array);
    }
};

// Gives each test its own folder, fake fleet and Api. Work runs at once on the calling thread, so
// when `call` returns, the work it started is over, its effects are in `fleet` and its events are
// in `events`.
class ApiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Named after the test, so that tests run side by side do not find one another's journals.
        folder = std::filesystem::path(::testing::TempDir()) /
                 ("fleet-web-" +
                  std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Nothing clears the folder at a test's end, so what an earlier run left goes here; an old
        // journal would otherwise be counted in the journal list.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        Dispatch inline_;
        // Both directions call the work directly instead of queueing it. A request answered with
        // 202 has therefore already finished when the test looks, and states such as "applying"
        // can be seen only from inside an event.
        inline_.toFleet = [](std::function<void()> work) { work(); };
        inline_.toLoop = [](std::function<void()> work) { work(); };
        ApiSettings settings;
        settings.journalDir = folder.string();
        api = std::make_unique<Api>(fleet, inline_, settings);
        // A test that sets its own onEvent replaces this one and has to add to `events` itself, or
        // eventNames() stays empty.
        api->onEvent = [this](const Event& e) { events.push_back(e); };
    }

    // Sends one request and returns its answer. The reply writes to locals by reference, so it has
    // to arrive before this returns, which the direct dispatch sees to. A handler that answers
    // twice, or not at all, fails here with its method and target.
    ApiResponse call(const std::string& method, const std::string& target,
                     const std::string& body = "", const std::string& type = "application/json") {
        ApiResponse got;
        int replies = 0;
        api->handle({method, target, type, body}, [&](ApiResponse r) {
            got = std::move(r);
            ++replies;
        });
        EXPECT_EQ(replies, 1) << method << " " << target;
        return got;
    }
    static Json body(const ApiResponse& r) { return Json::parse(r.body); }
    std::vector<std::string> eventNames() const {
        std::vector<std::string> names;
        for (const Event& e : events)
            names.push_back(e.name);
        return names;
    }

    std::filesystem::path folder;
    // Declared before `api`, so it is destroyed after the Api that was made over it.
    FakeFleet fleet;
    std::unique_ptr<Api> api;
    std::vector<Event> events;
};

TEST_F(ApiTest, RoutesEachPathAndMethod) {
    // An unknown path is 404, while a known path with the wrong method is 405. The plan 9 below
    // has a known form but does not exist, so it is 404 too.
    EXPECT_EQ(call("GET", "/api/v1/nothing").status, 404);
    EXPECT_EQ(call("GET", "/api/v2/modules").status, 404);
    EXPECT_EQ(call("DELETE", "/api/v1/modules").status, 405);
    EXPECT_EQ(call("GET", "/api/v1/scan").status, 405);
    EXPECT_EQ(call("GET", "/api/v1/plans/1/apply").status, 405);
    EXPECT_EQ(call("GET", "/api/v1/plans/9").status, 404);
    // The query is not part of the path that is matched.
    EXPECT_EQ(call("GET", "/api/v1/modules?x=1").status, 200);
    EXPECT_EQ(body(call("GET", "/api/v1/doctor")),
              Json::parse(R"({"port_1022":{"bindable":true}})"));
}

TEST_F(ApiTest, ModulesBeforeAndAfterAScanWithItsEvents) {
    EXPECT_EQ(body(call("GET", "/api/v1/modules")),
              Json::parse(R"({"scanning": false, "scanned_at": null, "ranges": [],
                              "applying": null, "modules": []})"));
    // The fake's checkScan refuses eth9, and the field it names comes out in the answer.
    const ApiResponse wrong = call("POST", "/api/v1/scan", R"({"interfaces": ["eth9"]})");
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(body(wrong)["field"], "interfaces");
    EXPECT_EQ(call("POST", "/api/v1/scan", R"({"expect": -1})").status, 400);
    EXPECT_EQ(call("POST", "/api/v1/scan", "[]").status, 400);
    // None of the three refused requests reached the fleet.
    EXPECT_EQ(fleet.scans, 0);
    // 202 says that the scan was accepted, not how it ended; the result is read from the module
    // list and the events.
    EXPECT_EQ(call("POST", "/api/v1/scan", R"({"interfaces": ["eth0"]})").status, 202);
    EXPECT_EQ(fleet.scans, 1);
    const Json got = body(call("GET", "/api/v1/modules"));
    EXPECT_FALSE(got["scanning"].get<bool>());
    EXPECT_TRUE(got["scanned_at"].is_string());
    ASSERT_EQ(got["modules"].size(), 2u);
    EXPECT_EQ(got["modules"][0], scanRowJson(rowOf(fleet.modules[0])));
    EXPECT_EQ(eventNames(),
              (std::vector<std::string>{"scan-started", "module", "module", "scan-done"}));
    // The event carries the same JSON as the module list, so a client can treat the two alike.
    EXPECT_EQ(events[1].data, dumpJson(scanRowJson(rowOf(fleet.modules[0]))));
    // Four events and a last id of 4: the refused scans above sent none.
    EXPECT_EQ(events.back().id, 4u);

    // A finding the end judges sends that row again, with it; the others are not repeated.
    events.clear();
    fleet.lateFinding = Finding::DuplicateMac;
    api->scan({});
    ASSERT_EQ(eventNames(), (std::vector<std::string>{"scan-started", "module", "module", "module",
                                                      "scan-done"}));
    // Event 0 is the start and 1 and 2 are the rows as they arrived, so 3 is the repeat: the first
    // module, 00:08:dc:00:00:32, now with its finding.
    EXPECT_EQ(Json::parse(events[3].data)["problems"], Json::parse(R"(["duplicate-mac"])"));
    EXPECT_EQ(Json::parse(events[3].data)["mac"], "00:08:dc:00:00:32");
}

TEST_F(ApiTest, SetRefusesBeforeSendingAndAnswersTheRowWithItsJournal) {
    const std::string press = "/api/v1/modules/00:08:dc:00:00:32";
    EXPECT_EQ(call("POST", press, R"({"fields": {"name": "x"}})").status, 404); // no scan yet
    api->scan({});
    struct Refusal {
        const char* body;
        int status;
        // Null where the answer's field is not checked: for the address conflict and for text that
        // is not JSON.
        const char* field;
    };
    // The status tells the kinds apart: 400 for a request that is wrong in itself, 409 for a valid
    // address that another scanned module holds.
    for (const Refusal& r : {Refusal{R"({"fields": {"baud": 9601}})", 400, "baud"},
                             Refusal{R"({"fields": {"speed": 9600}})", 400, "speed"},
                             Refusal{R"({"fields": {"name": ["a"]}})", 400, "name"},
                             Refusal{R"({"fields": {}})", 400, "fields"},
                             Refusal{R"({"fields": {"name": "a"}, "dry_run": 1})", 400, "dry_run"},
                             Refusal{R"({"fields": {"ip": "192.168.7.51"}})", 409, nullptr},
                             Refusal{"not json", 400, nullptr}}) {
        const ApiResponse got = call("POST", press, r.body);
        EXPECT_EQ(got.status, r.status) << r.body;
        if (r.field) {
            EXPECT_EQ(body(got)["field"], r.field) << r.body;
        }
    }
    // The answer names the holder, so a client can show which module is in the way: .51 is the
    // fake's second module, whose MAC ends in 33.
    EXPECT_EQ(body(call("POST", press, R"({"fields": {"ip": "192.168.7.51"}})")),
              Json::parse(R"({"error": "192.168.7.51 is held by 00:08:dc:00:00:33",
                              "address": "192.168.7.51", "holder": "00:08:dc:00:00:33"})"));
    // Every field's refusal at once, each at its field.
    const ApiResponse three = call(
        "POST", press, R"({"fields": {"baud": 9601, "remote-port": 70000, "gateway": "0.0.0.0"}})");
    EXPECT_EQ(three.status, 400);
    // Keyed by field, so the test does not depend on the order in which the errors are listed.
    std::map<std::string, std::string> errors;
    const Json answer = body(three);
    for (const Json& e : answer["errors"])
        errors[e["field"].get<std::string>()] = e["error"].get<std::string>();
    ASSERT_EQ(errors.size(), 3u) << three.body;
    EXPECT_NE(errors["baud"].find("9601"), std::string::npos);
    EXPECT_NE(errors["remote-port"].find("70000"), std::string::npos);
    EXPECT_NE(errors["gateway"].find("0.0.0.0"), std::string::npos);
    // The top-level "error" and "field" repeat one entry of the list, whichever it is, for a
    // client that shows a single message.
    EXPECT_EQ(answer["error"], errors[answer["field"].get<std::string>()]);
    EXPECT_TRUE(fleet.writes.empty()) << "a refused set reaches no module";
    // A well-formed MAC that the scan did not find is 404, like any module before the first scan.
    EXPECT_EQ(
        call("POST", "/api/v1/modules/00:08:dc:00:00:99", R"({"fields": {"name": "a"}})").status,
        404);

    // The baud is given as text here and as a number in the real set below; both forms are taken.
    const ApiResponse dry =
        call("POST", press, R"({"fields": {"baud": "19200"}, "dry_run": true})");
    EXPECT_EQ(body(dry)["result"], "would-change");
    EXPECT_TRUE(body(dry)["journal"].is_null());
    EXPECT_TRUE(fleet.writes.back().second.dryRun);
    // The Api sets no journal path for the dry run it hands on.
    EXPECT_TRUE(fleet.writes.back().second.journalPath.empty());

    events.clear();
    const Json row = body(call("POST", press, R"({"fields": {"baud": 19200, "name": "Press-2"}})"));
    EXPECT_EQ(row["result"], "changed");
    // The request gave baud first, but the row lists name first: the order is not the request's.
    EXPECT_EQ(row["fields"], Json::parse(R"(["name", "baud"])"));
    // 9600 is what the fake's default baud index stands for; the diff gives both values as text,
    // although the request sent a number.
    EXPECT_EQ(row["diff"]["baud"], Json::parse(R"({"old": "9600", "new": "19200"})"));
    ASSERT_TRUE(row["journal"].is_string());
    EXPECT_TRUE(isJournalName(row["journal"].get<std::string>()));
    // The answer gives the bare file name, so it has to be joined to the journal folder to find
    // the file.
    EXPECT_TRUE(std::filesystem::exists(folder / row["journal"].get<std::string>()));
    ASSERT_EQ(fleet.writes.back().first.size(), 1u);
    // The request named a MAC; the address of the target comes from the scan, which is why a set
    // needs one first.
    EXPECT_EQ(fleet.writes.back().first[0].address, (Ipv4{192, 168, 7, 50}));
    EXPECT_EQ(eventNames(), std::vector<std::string>{"job"});

    const Json journals = body(call("GET", "/api/v1/journals"));
    ASSERT_EQ(journals.size(), 1u);
    EXPECT_EQ(journals[0]["modules"], Json::parse(R"(["00:08:dc:00:00:32"])"));
    const Json records = body(call("GET", "/api/v1/journals/" + row["journal"].get<std::string>()));
    // The journal keeps the value from before the set, 9600, not the 19200 just written.
    EXPECT_EQ(records[0]["baud"], 9600);
    // %2F is an encoded slash: a name that would climb out of the folder is answered like one that
    // does not exist.
    EXPECT_EQ(call("GET", "/api/v1/journals/..%2Fsecret.json").status, 404);
}

TEST_F(ApiTest, PlanDryRunApplyOnceAndRollBack) {
    api->scan({});
    // One line with a bad MAC refuses the whole plan, whereas a good MAC that was not scanned, as
    // below, is a not-found row in an accepted one.
    EXPECT_EQ(call("POST", "/api/v1/plans", "mac,baud\nzz,9600\n", "text/csv").status, 400);
    const Json plan =
        body(call("POST", "/api/v1/plans", "mac,name\n00:08:dc:00:00:32,A\n00:08:dc:00:00:77,B\n",
                  "text/csv"));
    ASSERT_EQ(plan["results"].size(), 2u);
    EXPECT_EQ(plan["results"][0]["result"], "would-change");
    EXPECT_EQ(plan["results"][1]["result"], "not-found");
    // Making a plan already runs a write, as a dry run; that is where its first results come from.
    EXPECT_TRUE(fleet.writes.back().second.dryRun);
    const std::string id = plan["id"].get<std::string>();
    const Json json =
        body(call("POST", "/api/v1/plans", R"([{"mac": "00:08:dc:00:00:33", "name": "C"}])"));
    EXPECT_NE(json["id"], plan["id"]);

    events.clear();
    EXPECT_EQ(call("POST", "/api/v1/plans/" + id + "/apply", "{}").status, 202);
    EXPECT_FALSE(fleet.writes.back().second.dryRun);
    // The module not found gets its job event too, so a client can count the jobs up to the number
    // of rows.
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"job", "job", "plan-done"}));
    // The one failure is the not-found row.
    EXPECT_EQ(Json::parse(events.back().data)["failed"], 1);
    // A plan is applied once: the second request is refused as a conflict, although the first has
    // ended.
    EXPECT_EQ(call("POST", "/api/v1/plans/" + id + "/apply", "{}").status, 409);
    const Json state = body(call("GET", "/api/v1/plans/" + id));
    EXPECT_EQ(state["state"], "done");
    EXPECT_EQ(state["results"][0]["result"], "changed");
    const std::string journal = state["journal"].get<std::string>();

    // The dry run has to come before the real restore; afterwards the module would equal the
    // journal and the row would say unchanged.
    const Json dry = body(
        call("POST", "/api/v1/restore", Json({{"journal", journal}, {"dry_run", true}}).dump()));
    EXPECT_EQ(dry["results"][0]["result"], "would-change");
    // Without dry_run the restore is carried out.
    const Json back = body(call("POST", "/api/v1/restore", Json({{"journal", journal}}).dump()));
    EXPECT_EQ(back["results"][0]["result"], "changed");
    // The whole record is compared, not just the name the plan changed, so a restore that
    // disturbed another byte would fail here.
    EXPECT_EQ(fleet.modules[0].bytes, moduleRecord(50).bytes) << "the first bytes again";
    // A journal name with a path is 404, while a request that names nothing to restore from is
    // 400.
    EXPECT_EQ(call("POST", "/api/v1/restore", R"({"journal": "../x.json"})").status, 404);
    EXPECT_EQ(call("POST", "/api/v1/restore", R"({"dry_run": true})").status, 400);
}

TEST_F(ApiTest, DeepDocumentsAreRefusedAndABadJournalLeavesTheListWhole) {
    api->scan({});
    // 100000 arrays inside one another, far past the 64 levels that the refusal names.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    for (const char* target : {"/api/v1/restore", "/api/v1/plans", "/api/v1/scan",
                               "/api/v1/modules/00:08:dc:00:00:32"}) {
        // The body has both a "backup" and a "fields", so one text serves all four targets; the
        // limit holds for a key the target has no use for as well.
        const ApiResponse refused =
            call("POST", target, R"({"backup": )" + deep + R"(, "fields": )" + deep + "}");
        EXPECT_EQ(refused.status, 400) << target;
        EXPECT_NE(body(refused)["error"].get<std::string>().find("deeper than 64 levels"),
                  std::string::npos)
            << refused.body;
    }
    const std::size_t writes = fleet.writes.size();
    // Here the deep text is the whole document, not a value within an object.
    EXPECT_EQ(call("POST", "/api/v1/plans", deep).status, 400);
    EXPECT_EQ(fleet.writes.size(), writes) << "nothing was tried";
    // A journal that nests too deep is left out; the others are listed.
    std::ofstream(folder / "e2r-fleet-journal-20270101T000000Z.json") << deep;
    // An empty array is a readable journal without records, so it is the one entry the list has to
    // show.
    std::ofstream(folder / "e2r-fleet-journal-20270101T000001Z.json") << "[]";
    // So is a link to nothing named like a journal (where the system makes links: Windows
    // gives them to administrators only).
    std::error_code noLinks;
    // With the error code passed, a system that refuses the link does not throw; the list must
    // then have one entry all the same.
    std::filesystem::create_symlink(folder / "gone.json",
                                    folder / "e2r-fleet-journal-20270101T000002Z.json", noLinks);
    const ApiResponse list = call("GET", "/api/v1/journals");
    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(body(list).size(), 1u);
    EXPECT_EQ(body(list)[0]["name"], "e2r-fleet-journal-20270101T000001Z.json");
    // Asked for by name, the file that cannot be read is 500, not 404: it is there, and the list
    // merely left it out.
    EXPECT_EQ(call("GET", "/api/v1/journals/e2r-fleet-journal-20270101T000000Z.json").status, 500);
}

TEST_F(ApiTest, WorkThatThrowsIsAnsweredAndTheApiGoesOn) {
    // The scan has to come before the throwing starts, because the set and the plan below both
    // need a scanned module.
    api->scan({});
    fleet.throwing = true;
    // Before an answer: the request's own 500.
    for (const auto& [method, target, text] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"GET", "/api/v1/doctor", ""},
             {"POST", "/api/v1/modules/00:08:dc:00:00:32", R"({"fields": {"name": "X"}})"},
             {"POST", "/api/v1/plans", R"([{"mac": "00:08:dc:00:00:32", "name": "X"}])"}}) {
        const ApiResponse failed = call(method, target, text);
        EXPECT_EQ(failed.status, 500) << target;
        // The cause is not told to the client (it may name the server's files).
        EXPECT_EQ(body(failed),
                  Json({{"error", "the server failed inside; its standard error says why"}}));
    }
    // An apply that throws ends as an apply. (Here the work runs before the 202; in the
    // server it comes after, and the failure is an `error` event.)
    fleet.throwing = false;
    // Made while nothing throws, since the dry run that makes a plan is a write as well and would
    // fail first.
    const Json plan =
        body(call("POST", "/api/v1/plans", "mac,name\n00:08:dc:00:00:32,A\n", "text/csv"));
    const std::string id = plan["id"].get<std::string>();
    fleet.throwing = true;
    events.clear();
    EXPECT_EQ(call("POST", "/api/v1/plans/" + id + "/apply", "{}").status, 500);
    // The fake throws before it tells any row, so there is no job event; plan-done is still sent,
    // so a client that waits for it is not left waiting.
    ASSERT_EQ(eventNames(), std::vector<std::string>{"plan-done"});
    // The plan's single row counts as failed, although no result came back for it.
    EXPECT_EQ(Json::parse(events[0].data)["failed"], 1);
    // The state must not stay at "applying", or the plan would seem to run for ever.
    EXPECT_EQ(body(call("GET", "/api/v1/plans/" + id))["state"], "done");
    // A scan that throws ends as a scan, so that the next one may start.
    events.clear();
    EXPECT_EQ(call("POST", "/api/v1/scan", "{}").status, 500);
    // No module event lies between the two, as the throw comes before the first row.
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"scan-started", "scan-done"}));
    EXPECT_EQ(Json::parse(events[1].data)["error"], "the scan failed inside the server");
    EXPECT_FALSE(body(call("GET", "/api/v1/modules"))["scanning"]);
    fleet.throwing = false;
    EXPECT_EQ(call("GET", "/api/v1/doctor").status, 200);
    EXPECT_TRUE(api->quiet());
}

TEST_F(ApiTest, JobsGoOutAsEachWriteEndsInThatOrder) {
    api->scan({});
    const std::string plan = "mac,name\n00:08:dc:00:00:32,A\n00:08:dc:00:00:33,B\n"
                             "00:08:dc:00:00:77,C\n";
    const std::string id = body(call("POST", "/api/v1/plans", plan, "text/csv"))["id"];
    // At each job, the plan as a client reads it then: still applying, the rows so far.
    std::vector<std::pair<std::string, Json>> seen;
    // Calls the Api again from inside its own event. This works only if the Api has stored the row
    // and the state before it sends the event, which is what the checks below rely on.
    api->onEvent = [&](const Event& e) {
        events.push_back(e);
        if (e.name == "job")
            seen.emplace_back(Json::parse(e.data)["row"]["mac"],
                              body(call("GET", "/api/v1/plans/" + id)));
    };
    events.clear();
    // The second target ends first, then the third, then the first: MACs ending in 33, 77 and 32,
    // as `ended` lists them.
    fleet.finishing = {1, 2, 0};
    EXPECT_EQ(call("POST", "/api/v1/plans/" + id + "/apply", "{}").status, 202);
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"job", "job", "job", "plan-done"}));
    const std::vector<std::string> ended = {"00:08:dc:00:00:33", "00:08:dc:00:00:77",
                                            "00:08:dc:00:00:32"};
    ASSERT_EQ(seen.size(), 3u);
    for (std::size_t k = 0; k < seen.size(); ++k) {
        EXPECT_EQ(seen[k].first, ended[k]);
        EXPECT_EQ(seen[k].second["state"], "applying");
        // At job k the plan shows k + 1 rows, the newest last: while it applies, the results stand
        // in the order the writes ended.
        ASSERT_EQ(seen[k].second["results"].size(), k + 1);
        EXPECT_EQ(seen[k].second["results"][k]["mac"], ended[k]);
    }
    // Done: the rows in the plan's order, as the dry run lists them.
    const Json state = body(call("GET", "/api/v1/plans/" + id));
    EXPECT_EQ(state["state"], "done");
    std::vector<std::string> macs;
    for (const Json& row : state["results"])
        macs.push_back(row["mac"]);
    // The order changes when the run is done: 32, 33, 77 as in the plan, not 33, 77, 32 as the
    // writes ended.
    EXPECT_EQ(macs, (std::vector<std::string>{"00:08:dc:00:00:32", "00:08:dc:00:00:33",
                                              "00:08:dc:00:00:77"}));
    EXPECT_EQ(state["results"][2]["result"], "not-found");

    // A restore's jobs too, before its answer, which keeps the backup's order.
    events.clear();
    seen.clear();
    // Two indexes are enough: the module not found was never changed, so the journal holds two
    // records.
    fleet.finishing = {1, 0};
    const Json back =
        body(call("POST", "/api/v1/restore", Json({{"journal", state["journal"]}}).dump()));
    ASSERT_EQ(events.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        // A null plan marks a job that belongs to no plan: a restore here, a set below.
        EXPECT_TRUE(Json::parse(events[k].data)["plan"].is_null());
        // The writes end in the reverse of the backup's order, so job 0 is the answer's row 1 and
        // job 1 is its row 0.
        EXPECT_EQ(Json::parse(events[k].data)["row"], back["results"][1 - k]);
    }
    // A set's job carries its journal, as its answer does.
    events.clear();
    // Needed before the set: it has a single row, and the index 1 left from the restore would
    // reach past it.
    fleet.finishing.clear();
    const Json row =
        body(call("POST", "/api/v1/modules/00:08:dc:00:00:32", R"({"fields": {"name": "D"}})"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(Json::parse(events[0].data), Json({{"plan", nullptr}, {"row", row}}));
    EXPECT_TRUE(row["journal"].is_string());
}

TEST_F(ApiTest, AStopReachesTheRunOfThePlanThatAppliesOnly) {
    api->scan({});
    const std::string plan = "mac,name\n00:08:dc:00:00:32,A\n00:08:dc:00:00:33,B\n";
    const std::string id = body(call("POST", "/api/v1/plans", plan, "text/csv"))["id"];
    // Three refusals told apart: 409 for a plan that exists but is not applying, 404 for an
    // unknown one, 405 for the wrong method.
    EXPECT_EQ(call("POST", "/api/v1/plans/" + id + "/stop", "{}").status, 409) << "not applying";
    EXPECT_EQ(call("POST", "/api/v1/plans/77/stop", "{}").status, 404);
    EXPECT_EQ(call("GET", "/api/v1/plans/" + id + "/stop").status, 405);
    // Stopped at its first row's end, twice: once told, the flag its run reads set, the
    // module list saying what applies meanwhile.
    std::vector<int> stops;
    Json applying;
    api->onEvent = [&](const Event& e) {
        events.push_back(e);
        // Acts at the first job alone. The stop sends an event of its own, which comes back into
        // this handler, so the test on the name matters as well as the one on `stops`.
        if (e.name == "job" && stops.empty()) {
            stops.push_back(call("POST", "/api/v1/plans/" + id + "/stop", "{}").status);
            stops.push_back(call("POST", "/api/v1/plans/" + id + "/stop", "{}").status);
            // Has to be read inside the run, as "applying" is null again once the plan has ended.
            applying = body(call("GET", "/api/v1/modules"))["applying"];
        }
    };
    events.clear();
    EXPECT_EQ(call("POST", "/api/v1/plans/" + id + "/apply", "{}").status, 202);
    // The second stop is accepted like the first but sends nothing: the event list below has a
    // single plan-stopping.
    EXPECT_EQ(stops, (std::vector<int>{202, 202}));
    // One row of two has ended at this moment, and the stop has already been taken in.
    EXPECT_EQ(applying,
              Json::parse(R"({"plan": ")" + id + R"(", "done": 1, "total": 2, "stopping": true})"));
    // The settings hold the flag through a pointer, so the run can see it change after it has
    // started; ASSERT guards the load on the next line.
    ASSERT_TRUE(fleet.writes.back().second.stop);
    EXPECT_TRUE(fleet.writes.back().second.stop->load());
    // The fake does not read the flag, so its second row still ends and sends a job after the
    // stop.
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"job", "plan-stopping", "job", "plan-done"}));
    EXPECT_EQ(Json::parse(events.back().data)["stopped"], true);
    EXPECT_EQ(call("POST", "/api/v1/plans/" + id + "/stop", "{}").status, 409) << "ended";
    // Another plan's run starts with its own flag, not stopped.
    const std::string next = body(call("POST", "/api/v1/plans", plan, "text/csv"))["id"];
    call("POST", "/api/v1/plans/" + next + "/apply", "{}");
    EXPECT_FALSE(fleet.writes.back().second.stop->load());
    EXPECT_TRUE(body(call("GET", "/api/v1/modules"))["applying"].is_null());
}

TEST_F(ApiTest, BackupIsADownloadOfEveryModuleFound) {
    fleet.modules.push_back(moduleRecord(52));
    api->scan({});
    const std::string gone = "00:08:dc:00:00:34"; // 52
    fleet.modules.pop_back(); // gone since the scan: counted as failed, the rest kept
    const ApiResponse got = call("GET", "/api/v1/backup");
    EXPECT_EQ(got.status, 200);
    // The backup fetches the modules anew: the scan knew three, two answer, and the missing one
    // does not spoil the download.
    EXPECT_EQ(body(got).size(), 2u);
    bool download = false, failed = false;
    std::string missing;
    for (const auto& [name, value] : got.headers) {
        // The start of the file name is compared and the rest is left open.
        download = download || (name == "Content-Disposition" &&
                                value.rfind("attachment; filename=\"e2r-fleet-backup-", 0) == 0);
        failed = failed || (name == "X-Fleet-Failed" && value == "1");
        if (name == "X-Fleet-Missing")
            missing = value;
    }
    EXPECT_TRUE(download);
    EXPECT_TRUE(failed);
    EXPECT_EQ(missing, gone); // named, so the page can say which
}

TEST_F(ApiTest, CommissionWithoutTheRightToPinSaysTheCauseAndTheRemedyAndRunsNothing) {
    fleet.right = platform::PinRight{false, "this process lacks CAP_NET_ADMIN",
                                     "run it as root, or grant the capability"};
    // A dry run is refused as well, so the operator learns of the missing right before trying the
    // real run.
    for (const bool dryRun : {true, false}) {
        const Json request = {{"plan", "mac,ip\n00:08:dc:00:00:32,192.168.7.60\n"},
                              {"dry_run", dryRun}};
        const ApiResponse got = call("POST", "/api/v1/commission", dumpJson(request));
        EXPECT_EQ(got.status, 403);
        EXPECT_EQ(body(got)["cause"], "this process lacks CAP_NET_ADMIN");
        EXPECT_EQ(body(got)["remedy"], "run it as root, or grant the capability");
        // The cause is also part of the main message, for a client that shows nothing but "error".
        EXPECT_NE(body(got)["error"].get<std::string>().find("CAP_NET_ADMIN"), std::string::npos);
    }
    // The right is checked before the pipeline is entered, and the state stays idle as if nothing
    // had been asked.
    EXPECT_TRUE(fleet.commissions.empty());
    EXPECT_EQ(body(call("GET", "/api/v1/commission"))["state"], "idle");
}

TEST_F(ApiTest, CommissionRunsThePipelineWithTheServersJournalsAndSaysEachStep) {
    const std::string plan = "mac,ip\n00:08:dc:00:00:32,192.168.7.60\n";
    // Refused by the pipeline's clash check: the dry run says so, with its words.
    fleet.outcome.refusals = {"address clash, 192.168.7.51: wanted by 00:08:dc:00:00:32"};
    // A dry run answers with its outcome directly; the real run further down answers 202 and is
    // followed through the events and the state.
    Json dry =
        body(call("POST", "/api/v1/commission", dumpJson(Json{{"plan", plan}, {"dry_run", true}})));
    EXPECT_TRUE(dry["refused"]);
    EXPECT_EQ(dry["refusals"], Json::array({fleet.outcome.refusals[0]}));
    ASSERT_EQ(fleet.commissions.size(), 1u);
    EXPECT_TRUE(fleet.commissions[0].second.dryRun);

    fleet.outcome.refusals.clear();
    ResultRow row;
    row.mac = Mac{0, 8, 0xdc, 0, 0, 0x32};
    row.ip = Ipv4{192, 168, 7, 60};
    row.result = WriteResult::Changed;
    fleet.outcome.report.rows = {row};
    // As the pipeline names it: in the folder it was given.
    fleet.outcome.report.journal = files::joinPath(folder.string(), "e2r-fleet-journal-x.json");
    const auto step = [&](CommissionStep which) {
        CommissionProgress p;
        p.mac = Mac{0, 8, 0xdc, 0, 0, 0x32};
        p.current = Ipv4{192, 168, 7, 254};
        p.target = Ipv4{192, 168, 7, 60};
        p.step = which;
        return p;
    };
    fleet.steps = {step(CommissionStep::Pin), step(CommissionStep::ReadBack)};
    events.clear();
    const ApiResponse started =
        call("POST", "/api/v1/commission", dumpJson(Json{{"plan", plan}, {"dry_run", false}}));
    EXPECT_EQ(started.status, 202);
    ASSERT_EQ(fleet.commissions.size(), 2u);
    EXPECT_FALSE(fleet.commissions[1].second.dryRun);
    EXPECT_EQ(fleet.commissions[1].second.journalDir, folder.string()); // --journal-dir
    const std::vector<std::string> names = eventNames();
    // The range of four names below would run past the end of a shorter list, so the test stops
    // here in that case.
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
              (std::vector<std::string>{"commission-started", "commission-step", "commission-step",
                                        "commission-done"}));
    // Then a scan: the units answer at their new addresses.
    EXPECT_NE(std::find(names.begin(), names.end(), "scan-started"), names.end());
    // Event 0 is the start and 1 is the pin, so 2 is the ReadBack step, which clients see as
    // "seen".
    EXPECT_EQ(Json::parse(events[2].data)["step"], "seen");
    EXPECT_EQ(Json::parse(events[2].data)["to"], "192.168.7.60");
    const Json state = body(call("GET", "/api/v1/commission"));
    EXPECT_EQ(state["state"], "done");
    // The pipeline gave a full path and the answer keeps the file name, the form in which the
    // journal requests take it.
    EXPECT_EQ(state["journal"], "e2r-fleet-journal-x.json"); // as the journal list names it
    EXPECT_EQ(state["steps"].size(), 2u);
    EXPECT_EQ(state["results"][0]["result"], "changed");

    // The roll-back names a journal of the folder; a name elsewhere is none.
    EXPECT_EQ(
        call("POST", "/api/v1/commission", R"({"journal": "../etc/passwd.json", "dry_run": true})")
            .status,
        404);
    EXPECT_EQ(
        call("POST", "/api/v1/commission", R"({"plan": "mac,ip\nnot-a-mac,1.2.3.4\n"})").status,
        400);
    // A request with neither a plan nor a journal has nothing to run.
    EXPECT_EQ(call("POST", "/api/v1/commission", R"({"dry_run": true})").status, 400);
    // Still the dry run and the real run from above: the three refused requests started none.
    EXPECT_EQ(fleet.commissions.size(), 2u);
}

} // namespace
} // namespace e2r::fleet::web
