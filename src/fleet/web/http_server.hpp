// The HTTP face of the server over Boost.Beast: accepts connections on one io_context, runs
// every request through the checks, answers the page's files, streams the events, and hands
// the API requests to Api. All of it on the loop thread.
#pragma once

#include "fleet/web/api.hpp"
#include "fleet/web/request_checks.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace e2r::fleet::web {

// What one client may hold of the server, each named in docs/api.md with its answer.
// The largest request body taken (413): a plan of 10,000 modules fits well.
inline constexpr std::size_t BodyLimit = 1024 * 1024;
// The largest request line and header (431).
inline constexpr std::size_t HeaderLimit = 16 * 1024;
// A request's header, from its first byte, and its body must arrive within these (408).
inline constexpr std::chrono::seconds HeaderTimeout{10};
inline constexpr std::chrono::seconds BodyTimeout{30};
// A connection with no request begun (a new one, or kept alive after an answer) is closed.
inline constexpr std::chrono::seconds IdleTimeout{30};
// An answer the client does not take in this time is dropped with its connection.
inline constexpr std::chrono::seconds WriteTimeout{30};
// Open connections at most (and at most half the process's open-file limit): past it, a new
// one closes the connection that has waited longest for a request, idle or in its header;
// with none such, the new one is answered 503.
inline constexpr std::size_t ConnectionLimit = 512;
// Open event streams at most (429 past it), and the text each may have waiting to be sent:
// a stream that falls that far behind is closed (the client reconnects and resumes).
inline constexpr std::size_t EventStreamLimit = 32;
inline constexpr std::size_t StreamBacklogBytes = 1024 * 1024;
// After a failed accept (no descriptor left, say), the next one waits this long.
inline constexpr std::chrono::milliseconds AcceptPause{100};

class EventStream;
class Connection;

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
    // False (the stream is not taken) past EventStreamLimit.
    bool addStream(const std::shared_ptr<EventStream>& stream);
    // Ends every connection and stream now (the server's stop, after the last answers).
    void closeAll();

    Api& api() { return api_; }
    std::size_t connections();

  private:
    void accept();
    // Closes the connection waiting longest for a request; false when none waits.
    bool closeOldestWaiting();

    boost::asio::io_context& io_;
    Api& api_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer acceptPause_;
    ServerIdentity identity_;
    std::size_t connectionLimit_ = ConnectionLimit;
    std::list<std::weak_ptr<Connection>> connections_;  // in the order they came
    std::vector<std::shared_ptr<EventStream>> streams_; // held until closed
};

} // namespace e2r::fleet::web
