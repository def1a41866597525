/*
 * Serves the page files, the API and the event streams over HTTP/1.1. HttpServer accepts sockets
 * and hands each to a Connection, which reads and checks a header, then answers with a page, reads
 * the body for the API, or turns its socket into an EventStream. Each pending read or write holds
 * a shared_ptr to its object, which keeps it alive until the handler has run. broadcast sends to
 * the streams that the server keeps. There are no locks, so handlers, broadcast and stopAccepting
 * must not run at the same time.
 */
#include "fleet/web/http_server.hpp"

#include "fleet/web/page_files.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <deque>
#include <limits>

namespace e2r::fleet::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t HeaderLimit = 16 * 1024;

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
    explicit EventStream(beast::tcp_stream stream) : stream_(std::move(stream)) {}

    // Keeps one write going at a time. The front of outbox_ is the text being written, so a size
    // of 1 after the push means that no write was running. With A and then B sent, A starts at
    // once, B waits, and A's handler removes A and starts B.
    void send(std::string text) {
        if (closed_)
            return;
        // A client that reads too slowly is cut off here, so its queue cannot grow without end.
        if (outbox_.size() >= StreamBacklogLimit)
            return close();
        outbox_.push_back(std::move(text));
        if (outbox_.size() == 1)
            writeNext();
    }

    void close() {
        if (closed_)
            return;
        // Set before the socket is closed: the pending write then fails, and its handler's own
        // call to close returns at once. outbox_ is left alone because that write may still refer
        // to its front.
        closed_ = true;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

    bool closed() const { return closed_; }

  private:
    void writeNext() {
        // The buffer only refers to the text. Later pushes to a deque do not move its front, so
        // the text stays in place until the handler removes it.
        asio::async_write(stream_.socket(), asio::buffer(outbox_.front()),
                          [self = shared_from_this()](beast::error_code failed, std::size_t) {
                              if (failed)
                                  return self->close();
                              self->outbox_.pop_front();
                              if (!self->outbox_.empty() && !self->closed_)
                                  self->writeNext();
                          });
    }

    beast::tcp_stream stream_;
    std::deque<std::string> outbox_;
    bool closed_ = false;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(tcp::socket socket, HttpServer& server)
        : stream_(std::move(socket)), server_(server) {}

    void start() { readHeader(); }

  private:
    void readHeader() {
        // A parser handles one message, so each request on the connection gets a new one. buffer_
        // is kept, since it may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(HeaderLimit);
        // The size bound is checked after the Host and the token, so the header is read
        // with none; the body is then read with it.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code failed, std::size_t) {
                                    self->onHeader(failed);
                                });
    }

    void onHeader(beast::error_code failed) {
        if (failed == http::error::end_of_stream || failed)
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
        // Runs for pages and API alike, before the size, the path or the method is looked at. A
        // status of 0 means that the request may go on.
        const CheckVerdict verdict = checkRequest(server_.identity(), checked);
        // The connection is closed after this answer because the body was not read: its bytes
        // would otherwise be taken for the next request's header.
        if (verdict.status != 0)
            return answer(errorResponse(verdict.status, verdict.error), api, true);
        // Refuses by the declared length, before any of the body is read. A chunked body declares
        // none, so it passes here and is stopped by the parser's limit, which onBody answers with
        // the same 413.
        if (parser_->content_length() && *parser_->content_length() > BodyLimit)
            return answer(errorResponse(413, "body too large",
                                        {{"limit", static_cast<std::uint64_t>(BodyLimit)}}),
                          api, true);
        // The query is cut off for the comparison: "/api/v1/events?a=1" becomes "/api/v1/events".
        // handle() still gets the full target.
        const std::string path = target.substr(0, target.find('?'));
        if (!api)
            return servePage(method, path);
        if (path == "/api/v1/events") {
            if (method != "GET")
                return answer(errorResponse(405, "method not allowed"), true, true);
            return startEvents(std::string(headerOf(head, "Last-Event-ID")));
        }
        parser_->body_limit(BodyLimit);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                             self->onBody(error);
                         });
    }

    void onBody(beast::error_code failed) {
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
        // The API may answer much later, after fleet work; the captured pointer keeps the
        // connection alive until then. No further header is read before the answer is written, so
        // requests on one connection are answered in order.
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

    // Turns this connection into an event stream. A client that sends no last id starts with new
    // events only; one that does first gets the events it missed.
    void startEvents(const std::string& lastEventId) {
        std::string text;
        EventHistory& history = server_.api().events();
        if (!lastEventId.empty()) {
            std::vector<Event> missed;
            const auto last = parseEventId(lastEventId);
            // An unreadable id, or a gap that the history cannot fill, sends a reset before
            // anything else. since may have filled the list even when it returns false, so the
            // events still kept follow the reset.
            if (!last || !history.since(*last, missed))
                text += "event: reset\ndata: {}\n\n";
            for (const Event& event : missed)
                text += eventText(event);
        }
        http::response<http::empty_body> head{http::status::ok, 11};
        head.set(http::field::content_type, "text/event-stream");
        secure(head, true);
        head.keep_alive(false);
        // The socket leaves this Connection here. It starts no more reads or writes, and ends when
        // the handler that called it returns.
        auto stream = std::make_shared<EventStream>(std::move(stream_));
        // The header through Beast, then the stream takes the socket over; the events follow.
        auto headerText = std::make_shared<std::string>();
        for (const auto& field : head)
            *headerText +=
                std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
        *headerText = "HTTP/1.1 200 OK\r\n" + *headerText + "\r\n";
        // Added before the first send: if the server has stopped, addStream closes the stream and
        // the send does nothing. No event can come between reading the history and joining the
        // list, as both happen in one handler.
        server_.addStream(stream);
        stream->send(*headerText + text);
    }

    void answer(ApiResponse response, bool api, bool close) {
        // The write refers to this message until it ends, so its handler holds it too.
        auto out = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(response.status), 11);
        out->set(http::field::content_type, response.contentType);
        for (const auto& [name, value] : response.headers)
            out->set(name, value);
        // Set after the response's own headers, so these values replace any of the same name.
        secure(*out, api);
        out->body() = std::move(response.body);
        out->keep_alive(keepAlive_ && !close);
        // Works out the content length from the body, so it has to come after the body is in
        // place.
        out->prepare_payload();
        http::async_write(stream_, *out,
                          [self = shared_from_this(), out](beast::error_code failed, std::size_t) {
                              // A kept connection goes back to reading a header; this is the step
                              // that serves the next request.
                              if (failed || !out->keep_alive())
                                  return self->closeSocket();
                              self->readHeader();
                          });
    }

    void closeSocket() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.socket().close(ignored);
    }

    beast::tcp_stream stream_;
    HttpServer& server_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool keepAlive_ = true;
};

} // namespace

HttpServer::HttpServer(asio::io_context& io, Api& api) : io_(io), api_(api), acceptor_(io) {}

// Opens, binds and listens in that order, and the first failure skips the rest. On failure the
// acceptor is closed again and error says why.
bool HttpServer::listen(const std::string& host, unsigned port, std::string& error) {
    beast::error_code failed;
    const auto address = asio::ip::make_address(host, failed);
    if (failed) {
        error = "not an IP address: " + host;
        return false;
    }
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    acceptor_.open(endpoint.protocol(), failed);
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

void HttpServer::accept() {
    acceptor_.async_accept(io_, [this](beast::error_code failed, tcp::socket socket) {
        if (failed) {
            // Tells a failed accept from a stopped server: while the acceptor is open the next
            // accept is started, and once stopAccepting has closed it the chain ends.
            if (acceptor_.is_open())
                accept();
            return;
        }
        std::make_shared<Connection>(std::move(socket), *this)->start();
        accept();
    });
}

void HttpServer::stopAccepting() {
    beast::error_code ignored;
    // Closed before the streams, because addStream takes a closed acceptor as the sign that the
    // server has stopped.
    acceptor_.close(ignored);
    for (const auto& stream : streams_)
        stream->close();
    streams_.clear();
}

void HttpServer::broadcast(const std::string& text) {
    // Closed streams leave the list here and not when they close. A send below may close its
    // stream, but it does not change streams_, so the loop over it stays valid.
    std::erase_if(streams_,
                  [](const std::shared_ptr<EventStream>& stream) { return stream->closed(); });
    for (const auto& stream : streams_)
        stream->send(text);
}

void HttpServer::addStream(const std::shared_ptr<EventStream>& stream) {
    // A connection accepted before the stop can still ask for events afterwards; its stream is
    // closed at once instead of joining a list already emptied.
    if (acceptor_.is_open())
        streams_.push_back(stream);
    else
        stream->close();
}

} // namespace e2r::fleet::web
