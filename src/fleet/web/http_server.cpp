#include "fleet/web/http_server.hpp"

#include "fleet/web/page_files.hpp"
#include "fleet/web/web_platform.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>

namespace e2r::fleet::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

template <class Response> void secure(Response& response, bool api) {
    response.set("Content-Security-Policy",
                 "default-src 'self'; frame-ancestors 'none'; base-uri 'none'");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    if (api)
        response.set(http::field::cache_control, "no-store");
}

// The view points into the header's own storage and lasts only as long as that message. A missing
// field and an empty one both give an empty view, which is why Origin is also looked up by
// presence.
template <class Key> std::string_view headerOf(const http::request_header<>& head, Key field) {
    const auto it = head.find(field);
    if (it == head.end())
        return {};
    return std::string_view(it->value().data(), it->value().size());
}

} // namespace

// One open event stream: the response header, then the events as text, until the client or
// the server closes it.
class EventStream : public std::enable_shared_from_this<EventStream> {
  public:
    explicit EventStream(tcp::socket socket) : socket_(std::move(socket)) {}

    void send(std::string text) {
        if (closed_)
            return;
        if (waiting_ + text.size() > StreamBacklogBytes)
            return close();
        waiting_ += text.size();
        outbox_.push_back(std::move(text));
        if (outbox_.size() == 1)
            writeNext();
    }

    void close() {
        if (closed_)
            return;
        closed_ = true;
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    bool closed() const { return closed_; }
    // Closed once what is waiting has been sent.
    void closeAfterSent() {
        closeWhenSent_ = true;
        if (outbox_.empty())
            close();
    }

  private:
    void writeNext() {
        asio::async_write(socket_, asio::buffer(outbox_.front()),
                          [self = shared_from_this()](beast::error_code failed, std::size_t) {
                              if (failed)
                                  return self->close();
                              self->waiting_ -= self->outbox_.front().size();
                              self->outbox_.pop_front();
                              if (!self->outbox_.empty() && !self->closed_)
                                  self->writeNext();
                              else if (self->closeWhenSent_)
                                  self->close();
                          });
    }

    tcp::socket socket_;
    std::deque<std::string> outbox_;
    std::size_t waiting_ = 0; // bytes in the outbox
    bool closed_ = false;
    bool closeWhenSent_ = false;
};

// One client's connection: requests one after the other, each under its deadlines. Between
// requests it waits for the next one's first byte (idle); then the header; then the body and
// the answer.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    enum class Phase { Idle, Header, Busy, Closed };

    Connection(tcp::socket socket, HttpServer& server)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), server_(server) {}

    void start() { waitForRequest(); }
    // Past the connection limit with none to close: 503, and the connection ends.
    void refuse() {
        answer(errorResponse(503, "too many connections",
                             {{"limit", static_cast<std::uint64_t>(ConnectionLimit)}}),
               true, true);
    }

    Phase phase() const { return phase_; }
    std::chrono::steady_clock::time_point waitingSince() const { return since_; }

    void closeSocket() {
        phase_ = Phase::Closed;
        endDeadline();
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        socket_.close(ignored);
    }

  private:
    // The socket's pending operation ends when the time is up; `timedOut_` says why.
    void deadline(std::chrono::steady_clock::duration within) {
        timedOut_ = false;
        timer_.expires_after(within);
        // A deadline that expired as its operation ended may run after the next one is
        // set: only the newest counts.
        timer_.async_wait(
            [weak = weak_from_this(), generation = ++deadlines_](beast::error_code failed) {
                const auto self = weak.lock();
                if (failed || !self || generation != self->deadlines_)
                    return;
                self->timedOut_ = true;
                beast::error_code ignored;
                self->socket_.cancel(ignored);
            });
    }

    // The operation ended: its deadline, even one already expired and waiting to run, is
    // no longer of any account.
    void endDeadline() {
        ++deadlines_;
        timer_.cancel();
    }

    void setPhase(Phase phase) {
        phase_ = phase;
        since_ = std::chrono::steady_clock::now();
    }

    void waitForRequest() {
        setPhase(Phase::Idle);
        if (buffer_.size() > 0)
            return readHeader(); // the next request came with the last one
        deadline(IdleTimeout);
        socket_.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this()](beast::error_code failed) {
                               self->endDeadline();
                               if (failed || self->timedOut_)
                                   return self->closeSocket(); // idle: closed without a word
                               self->readHeader();
                           });
    }

    void readHeader() {
        setPhase(Phase::Header);
        parser_.emplace();
        parser_->header_limit(HeaderLimit);
        // The size bound is checked after the Host and the token, so the header is read
        // with none; the body is then read with it.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        deadline(HeaderTimeout);
        http::async_read_header(socket_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code failed, std::size_t) {
                                    self->endDeadline();
                                    self->onHeader(failed);
                                });
    }

    void onHeader(beast::error_code failed) {
        if (phase_ == Phase::Closed)
            return;
        phase_ = Phase::Busy;
        if (timedOut_)
            return answer(errorResponse(408, "the request's header took too long",
                                        {{"timeout_s", HeaderTimeout.count()}}),
                          false, true);
        if (failed == http::error::header_limit)
            return answer(errorResponse(431, "header too large",
                                        {{"limit", static_cast<std::uint64_t>(HeaderLimit)}}),
                          false, true);
        if (failed)
            return closeSocket();
        const auto& head = parser_->get();
        const std::string method(head.method_string());
        const std::string target(head.target());
        RequestHead checked;
        checked.method = method;
        checked.target = target;
        checked.host = headerOf(head, http::field::host);
        checked.authorization = headerOf(head, http::field::authorization);
        checked.contentType = headerOf(head, http::field::content_type);
        checked.hasOrigin = head.find(http::field::origin) != head.end();
        checked.origin = headerOf(head, http::field::origin);
        const bool api = isApiPath(target);
        keepAlive_ = head.keep_alive();
        const CheckVerdict verdict = checkRequest(server_.identity(), checked);
        if (verdict.status != 0)
            return answer(errorResponse(verdict.status, verdict.error), api, true);
        if (parser_->content_length() && *parser_->content_length() > BodyLimit)
            return answer(errorResponse(413, "body too large",
                                        {{"limit", static_cast<std::uint64_t>(BodyLimit)}}),
                          api, true);
        const std::string path = target.substr(0, target.find('?'));
        if (!api)
            return servePage(method, path);
        if (path == "/api/v1/events") {
            if (method != "GET")
                return answer(errorResponse(405, "method not allowed"), true, true);
            return startEvents(std::string(headerOf(head, "Last-Event-ID")));
        }
        parser_->body_limit(BodyLimit);
        deadline(BodyTimeout);
        http::async_read(socket_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                             self->endDeadline();
                             self->onBody(error);
                         });
    }

    void onBody(beast::error_code failed) {
        if (phase_ == Phase::Closed)
            return;
        if (timedOut_)
            return answer(errorResponse(408, "the request's body took too long",
                                        {{"timeout_s", BodyTimeout.count()}}),
                          true, true);
        if (failed == http::error::body_limit)
            return answer(errorResponse(413, "body too large",
                                        {{"limit", static_cast<std::uint64_t>(BodyLimit)}}),
                          true, true);
        if (failed)
            return closeSocket();
        const auto& request = parser_->get();
        ApiRequest asked;
        asked.method = std::string(request.method_string());
        asked.target = std::string(request.target());
        asked.contentType = std::string(headerOf(request, http::field::content_type));
        asked.body = request.body();
        server_.api().handle(asked, [self = shared_from_this()](ApiResponse response) {
            self->answer(std::move(response), true, false);
        });
    }

    void servePage(const std::string& method, const std::string& path) {
        if (method != "GET" && method != "HEAD")
            return answer(errorResponse(405, "method not allowed"), false, true);
        const PageFile* file = findPageFile(path);
        if (!file)
            return answer(errorResponse(404, "no such page"), false, false);
        ApiResponse response;
        response.contentType = std::string(pageFileType(file->path));
        response.body = method == "HEAD" ? std::string() : std::string(file->body);
        answer(std::move(response), false, false);
    }

    void startEvents(const std::string& lastEventId) {
        std::string text;
        EventHistory& history = server_.api().events();
        if (!lastEventId.empty()) {
            std::vector<Event> missed;
            const auto last = parseEventId(lastEventId);
            if (!last || !history.since(*last, missed))
                text += "event: reset\ndata: {}\n\n";
            for (const Event& event : missed)
                text += eventText(event);
        }
        http::response<http::empty_body> head{http::status::ok, 11};
        head.set(http::field::content_type, "text/event-stream");
        secure(head, true);
        head.keep_alive(false);
        // The header through Beast, then the stream takes the socket over; the events follow.
        std::string headerText;
        for (const auto& field : head)
            headerText +=
                std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
        headerText = "HTTP/1.1 200 OK\r\n" + headerText + "\r\n";
        auto stream = std::make_shared<EventStream>(std::move(socket_));
        phase_ = Phase::Closed; // the socket is the stream's now
        if (!server_.addStream(stream)) {
            // Past the streams' bound: refused, in the stream's own socket.
            const ApiResponse refused =
                errorResponse(429, "too many event streams",
                              {{"limit", static_cast<std::uint64_t>(EventStreamLimit)}});
            std::string words = "HTTP/1.1 429 Too Many Requests\r\nContent-Type: "
                                "application/json\r\nCache-Control: no-store\r\n"
                                "X-Content-Type-Options: nosniff\r\nConnection: close\r\n"
                                "Content-Length: " +
                                std::to_string(refused.body.size()) + "\r\n\r\n" + refused.body;
            stream->send(std::move(words));
            return stream->closeAfterSent();
        }
        stream->send(headerText + text);
    }

    void answer(ApiResponse response, bool api, bool close) {
        if (phase_ == Phase::Closed)
            return;
        phase_ = Phase::Busy;
        auto out = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(response.status), 11);
        out->set(http::field::content_type, response.contentType);
        for (const auto& [name, value] : response.headers)
            out->set(name, value);
        secure(*out, api);
        out->body() = std::move(response.body);
        out->keep_alive(keepAlive_ && !close);
        out->prepare_payload();
        deadline(WriteTimeout);
        http::async_write(socket_, *out,
                          [self = shared_from_this(), out](beast::error_code failed, std::size_t) {
                              self->endDeadline();
                              if (failed || self->timedOut_ || !out->keep_alive())
                                  return self->closeSocket();
                              self->waitForRequest();
                          });
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    HttpServer& server_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool keepAlive_ = true;
    bool timedOut_ = false;
    std::uint64_t deadlines_ = 0; // deadlines set so far
    Phase phase_ = Phase::Idle;
    std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

HttpServer::HttpServer(asio::io_context& io, Api& api)
    : io_(io), api_(api), acceptor_(io), acceptPause_(io) {
    connectionLimit_ = std::min(ConnectionLimit, std::max<std::size_t>(openFileLimit() / 2, 8));
}

bool HttpServer::listen(const std::string& host, unsigned port, std::string& error) {
    beast::error_code failed;
    const auto address = asio::ip::make_address(host, failed);
    if (failed) {
        error = "not an IP address: " + host;
        return false;
    }
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    acceptor_.open(endpoint.protocol(), failed);
    if (!failed &&
        !prepareListener(static_cast<std::uintptr_t>(acceptor_.native_handle()), error)) {
        beast::error_code ignored;
        acceptor_.close(ignored);
        return false;
    }
    if (!failed)
        acceptor_.bind(endpoint, failed);
    if (!failed)
        acceptor_.listen(asio::socket_base::max_listen_connections, failed);
    if (failed) {
        error = failed.message();
        beast::error_code ignored;
        acceptor_.close(ignored);
        return false;
    }
    return true;
}

unsigned HttpServer::port() const {
    beast::error_code ignored;
    // Asks the socket itself, so after listening on port 0 this gives the port the system chose.
    // If the lookup fails the result is 0.
    return acceptor_.local_endpoint(ignored).port();
}

void HttpServer::start() {
    accept();
}

std::size_t HttpServer::connections() {
    connections_.remove_if([](const std::weak_ptr<Connection>& c) {
        const auto open = c.lock();
        return !open || open->phase() == Connection::Phase::Closed;
    });
    return connections_.size();
}

bool HttpServer::closeOldestWaiting() {
    std::shared_ptr<Connection> oldest;
    for (const auto& weak : connections_) {
        const auto c = weak.lock();
        if (!c ||
            (c->phase() != Connection::Phase::Idle && c->phase() != Connection::Phase::Header))
            continue;
        if (!oldest || c->waitingSince() < oldest->waitingSince())
            oldest = c;
    }
    if (!oldest)
        return false;
    oldest->closeSocket();
    return true;
}

void HttpServer::accept() {
    acceptor_.async_accept(io_, [this](beast::error_code failed, tcp::socket socket) {
        if (!acceptor_.is_open())
            return;
        if (failed) {
            // No descriptor left (EMFILE, ENFILE), or another passing failure: the client
            // waits in the backlog while one is freed; accepting again at once would spin.
            if (failed == asio::error::no_descriptors ||
                failed == boost::system::errc::too_many_files_open_in_system)
                closeOldestWaiting();
            acceptPause_.expires_after(AcceptPause);
            acceptPause_.async_wait([this](beast::error_code stopped) {
                if (!stopped && acceptor_.is_open())
                    accept();
            });
            return;
        }
        keepFromChildren(static_cast<std::uintptr_t>(socket.native_handle()));
        auto connection = std::make_shared<Connection>(std::move(socket), *this);
        const bool room = connections() < connectionLimit_ || closeOldestWaiting();
        if (room) {
            connections_.push_back(connection);
            connection->start();
        } else {
            connection->refuse();
        }
        accept();
    });
}

void HttpServer::stopAccepting() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    acceptPause_.cancel();
    for (const auto& stream : streams_)
        stream->close();
    streams_.clear();
}

void HttpServer::closeAll() {
    stopAccepting();
    for (const auto& weak : connections_) {
        if (const auto c = weak.lock())
            c->closeSocket();
    }
    connections_.clear();
}

void HttpServer::broadcast(const std::string& text) {
    // Closed streams leave the list here and not when they close. A send below may close its
    // stream, but it does not change streams_, so the loop over it stays valid.
    std::erase_if(streams_,
                  [](const std::shared_ptr<EventStream>& stream) { return stream->closed(); });
    for (const auto& stream : streams_)
        stream->send(text);
}

bool HttpServer::addStream(const std::shared_ptr<EventStream>& stream) {
    std::erase_if(streams_, [](const std::shared_ptr<EventStream>& s) { return s->closed(); });
    if (!acceptor_.is_open()) {
        stream->close();
        return true; // stopping: closed, not refused
    }
    if (streams_.size() >= EventStreamLimit)
        return false;
    streams_.push_back(stream);
    return true;
}

} // namespace e2r::fleet::web
