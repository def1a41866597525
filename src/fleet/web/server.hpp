// The server's parts and their one owner: the loop with the HTTP side, the API, the fleet
// over the command line's Session and the fleet thread that works it. The stop ends the HTTP
// side first, then stops and joins the fleet thread (a store in flight finishes), and only
// then are the parts they share destroyed, in whatever way the run ended.
#pragma once

#include "fleet/web/api.hpp"
#include "fleet/web/fleet_thread.hpp"
#include "fleet/web/http_server.hpp"
#include "fleet/web/session_ops.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <string>
#include <vector>

namespace e2r::fleet::web {

class Server {
  public:
    Server(Session& session, const ScanOptions& scan, std::vector<Ipv4> sweep,
           ApiSettings settings);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens; false with the system's reason.
    bool listen(const std::string& host, unsigned port, std::string& error);
    unsigned port() const { return http_.port(); }
    void setIdentity(ServerIdentity identity) { http_.setIdentity(std::move(identity)); }
    // Once the server answers: the browser opened at `address`, on a thread of its own, so
    // that the server never waits for the launcher.
    void openBrowserOnStart(std::string address) { browserAddress_ = std::move(address); }

    // Serves until a stop request (or a failure inside it), then stops; the status, with
    // why it ended said on standard error.
    int run();

  private:
    void watch();
    void keepStreamsAlive();
    void beginStop();
    void stop();

    boost::asio::io_context io_;
    FleetThread fleet_;
    SessionOps ops_;
    ApiSettings settings_;
    Api api_;
    HttpServer http_;
    boost::asio::steady_timer poll_;
    boost::asio::steady_timer keepAlive_;
    std::string browserAddress_;
    bool stopping_ = false;
    int flushTicks_ = -1; // once the fleet is idle: polls left for the last answers to go out
    std::string failure_; // what failed inside the server, when that ended it
    bool stopped_ = false;
};

} // namespace e2r::fleet::web
