// The HTTP face of the server over Boost.Beast: accepts connections on one io_context, runs
// every request through the checks, answers the page's files, streams the events, and hands
// the API requests to Api. All of it on the loop thread.
#pragma once

#include "fleet/web/api.hpp"
#include "fleet/web/request_checks.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace e2r::fleet::web {

// The largest request body taken: a plan of 10,000 modules fits well.
inline constexpr std::size_t BodyLimit = 1024 * 1024;
// An event stream that falls this far behind is closed (the client reconnects and resumes).
inline constexpr std::size_t StreamBacklogLimit = 8192;

class EventStream;

class HttpServer {
  public:
    HttpServer(boost::asio::io_context& io, Api& api);

    // Binds and listens; false with the system's reason.
    bool listen(const std::string& host, unsigned port, std::string& error);
    unsigned port() const;
    void setIdentity(ServerIdentity identity) { identity_ = std::move(identity); }
    const ServerIdentity& identity() const { return identity_; }

    void start();
    // No new connections; the open event streams are closed.
    void stopAccepting();

    // Sends `text` to every open event stream.
    void broadcast(const std::string& text);
    void addStream(const std::shared_ptr<EventStream>& stream);

    Api& api() { return api_; }

  private:
    void accept();

    boost::asio::io_context& io_;
    Api& api_;
    boost::asio::ip::tcp::acceptor acceptor_;
    ServerIdentity identity_;
    std::vector<std::shared_ptr<EventStream>> streams_; // held until closed
};

} // namespace e2r::fleet::web
