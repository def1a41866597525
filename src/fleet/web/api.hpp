// The JSON API under /api/v1: routing and every handler, over FleetOps (api.cpp routes,
// api_<concern>.cpp answer: modules, writes, plans, journals, doctor). The state the API
// keeps (the last scan, the plans, the events) lives on the server's loop thread; work on
// the modules is handed to the fleet thread and its result back to the loop through
// `Dispatch`, so that no lock is needed. In the unit tests both run the work at once.
#pragma once

#include "fleet/files/disk.hpp"
#include "fleet/values/plan.hpp"
#include "fleet/web/event_history.hpp"
#include "fleet/web/fleet_ops.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace e2r::fleet::web {

struct ApiRequest {
    std::string method;
    std::string target; // path and query
    std::string contentType;
    std::string body;
};

struct ApiResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

ApiResponse jsonResponse(int status, const Json& body);
ApiResponse errorResponse(int status, const std::string& error, Json more = Json::object());

struct Dispatch {
    std::function<void(std::function<void()>)> toFleet; // run on the fleet thread
    std::function<void(std::function<void()>)> toLoop;  // run on the loop thread
};

struct ApiSettings {
    std::string journalDir = ".";
    files::Disk* disk = nullptr; // none: the system's
    ScanAsk startScan;           // the server's own interfaces and ranges
    // The ranges the server was started with (--range), swept by every scan: shown to the
    // page, not asked again.
    std::vector<std::string> startRanges;
};

// The plans kept for GET and apply: past it a new plan drops the oldest that is not being
// applied; with every kept plan being applied a new one is refused (503).
inline constexpr std::size_t PlanLimit = 256;

class Api {
  public:
    Api(FleetOps& ops, Dispatch dispatch, ApiSettings settings);

    using Reply = std::function<void(ApiResponse)>;
    // Answers a request that passed the checks; `reply` is called once, on the loop thread.
    // An exception in its handler or in its work on the fleet thread is answered as a 500
    // (or, once answered, sent as an `error` event) and said on standard error: the server
    // goes on.
    void handle(const ApiRequest& request, Reply reply);

    // Starts a scan unless one runs; its rows arrive as events.
    void scan(ScanAsk ask);

    EventHistory& events() { return events_; }
    // Called with every event as it is added (the server sends it to the open streams).
    std::function<void(const Event&)> onEvent;

    // Nothing is running or waiting on the fleet thread.
    bool quiet() const { return busy_ == 0; }

  private:
    struct PlanState {
        std::string id;
        Plan plan;
        std::string state = "checked"; // checked, applying, done
        std::string journal;
        Json dryRun = Json::array();
        Json results = Json::array();
        // Set by a Stop while it applies; read on the fleet thread between exchanges.
        std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    };

    // The one commissioning run the server keeps: the last, or the one running.
    struct CommissionState {
        std::string state = "running"; // running, done
        Json steps = Json::array();    // each unit's steps as they ended
        Json results = Json::array();
        std::string journal;
        Json refusals = Json::array();
        std::string error;
    };

    // The reply of the request being handled, answered once whichever path answers first.
    struct ReplyOnce {
        Reply reply;
        bool sent = false;
        void send(ApiResponse response);
    };

    void emit(const std::string& name, const Json& data);
    // `work` on the fleet thread, what it returns on the loop. An exception in either is
    // answered to the request that started it; `undo` then puts the API's state back.
    void onFleet(std::function<std::function<void()>()> work) { onFleet({}, std::move(work)); }
    void onFleet(std::function<void()> undo, std::function<std::function<void()>()> work);
    // The request's handler (or work for it) threw: a 500, or an event once answered.
    void failed(const std::shared_ptr<ReplyOnce>& asked, const std::string& what);
    void route(const ApiRequest& request, const Reply& reply);
    // Room for one more plan (PlanLimit); false when every kept plan is being applied.
    bool makeRoomForPlan();
    // From the fleet thread, as a write ends: the `job` event, sent on the loop.
    void sendJob(Json plan, Json row);

    void getModules(const Reply& reply);
    void postScan(const ApiRequest& request, const Reply& reply);
    void getModule(const std::string& macText, const Reply& reply);
    void setModule(const std::string& macText, const ApiRequest& request, const Reply& reply);
    void postPlan(const ApiRequest& request, const Reply& reply);
    void applyPlan(const std::string& id, const Reply& reply);
    void getPlan(const std::string& id, const Reply& reply);
    void stopPlan(const std::string& id, const Reply& reply);
    void getJournals(const Reply& reply);
    void getJournal(const std::string& name, const Reply& reply);
    void postRestore(const ApiRequest& request, const Reply& reply);
    void getBackup(const Reply& reply);
    void getDoctor(const Reply& reply);
    void postCommission(const ApiRequest& request, const Reply& reply);
    void getCommission(const Reply& reply);

    // A run built by the write pipeline's builders from the last scan, its journal
    // going to the server's folder.
    WriteRun journaled(WriteRun run) const;
    // The name of a journal the fleet wrote in the folder, as the list gives it.
    std::string journalName(const std::string& path) const;
    // A journal of the folder by its name (one isJournalName takes), read whole.
    bool readJournal(const std::string& name, std::string& text) const;

    FleetOps& ops_;
    Dispatch dispatch_;
    ApiSettings settings_;
    EventHistory events_;
    std::vector<ScanRow> rows_;
    std::string scannedAt_; // empty before the first scan ends
    bool scanning_ = false;
    std::vector<Reply> scanWaiters_;
    std::map<std::string, std::shared_ptr<PlanState>> plans_;
    unsigned nextPlan_ = 1;
    std::shared_ptr<CommissionState> commission_;
    int busy_ = 0;
    std::shared_ptr<ReplyOnce> current_; // while a request's handler or work runs
};

// ISO-8601 UTC time of now, e.g. 2026-12-25T20:31:07Z.
std::string utcNow();
// A name the journal list takes from its folder: a JSON file's own name (the server's
// e2r-fleet-journal-<time>[_<n>].json, or one an operator gave), never a path or a hidden
// file.
bool isJournalName(const std::string& name);

} // namespace e2r::fleet::web
