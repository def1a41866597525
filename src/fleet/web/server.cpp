#include "fleet/web/server.hpp"

#include "fleet/exit_codes.hpp"
#include "fleet/messages.hpp"
#include "fleet/platform/stop_request.hpp"
#include "fleet/web/web_platform.hpp"

#include <boost/asio/post.hpp>

#include <chrono>
#include <csignal>
#include <exception>
#include <thread>

namespace e2r::fleet::web {

namespace asio = boost::asio;

namespace {

constexpr auto StopPoll = std::chrono::milliseconds(100);
constexpr auto KeepAlive = std::chrono::seconds(15);

std::string signalName(int signal) {
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    default:
        return "signal " + std::to_string(signal);
    }
}

std::string currentText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an error of no known kind";
    }
}

} // namespace

Server::Server(Session& session, const ScanOptions& scan, std::vector<Ipv4> sweep,
               ApiSettings settings)
    : ops_(session, scan, std::move(sweep)), settings_(std::move(settings)),
      api_(ops_,
           Dispatch{[this](std::function<void()> work) { fleet_.post(std::move(work)); },
                    [this](std::function<void()> work) { asio::post(io_, std::move(work)); }},
           settings_),
      http_(io_, api_), poll_(io_), keepAlive_(io_) {
    api_.onEvent = [this](const Event& event) { http_.broadcast(eventText(event)); };
}

Server::~Server() {
    stop();
}

bool Server::listen(const std::string& host, unsigned port, std::string& error) {
    return http_.listen(host, port, error);
}

void Server::stop() {
    if (stopped_)
        return;
    stopped_ = true;
    // The HTTP side first: nothing new reaches the API. Then the fleet thread ends its piece
    // in progress (a store in flight) and is joined; the loop's handlers left are dropped
    // with the loop, after the parts they name are gone, and never run.
    http_.closeAll();
    fleet_.stop();
    fleet_.join();
    io_.stop();
}

void Server::beginStop() {
    if (stopping_)
        return;
    stopping_ = true;
    http_.stopAccepting();
    fleet_.stop();
}

// The stop: no new requests, the work in progress on the modules finishes (a store in
// flight is never cut), its answers are sent, then the loop ends.
void Server::watch() {
    poll_.expires_after(StopPoll);
    poll_.async_wait([this](const boost::system::error_code& cancelled) {
        if (cancelled)
            return;
        if (stopSignal() != 0 && stopRequests() > 1) {
            sayError("serve: a second stop request: stopped at once; a store in flight may or "
                     "may not have reached its module (status " +
                     std::to_string(128 + stopSignal()) + ")");
            stopNow(128 + stopSignal());
        }
        if (const std::string failed = fleet_.failure(); !failed.empty() && failure_.empty())
            failure_ = failed;
        if (stopSignal() != 0 || !failure_.empty())
            beginStop();
        if (stopping_ && flushTicks_ < 0 && fleet_.idle())
            flushTicks_ = 5;
        if (flushTicks_ == 0)
            return io_.stop();
        if (flushTicks_ > 0)
            --flushTicks_;
        watch();
    });
}

void Server::keepStreamsAlive() {
    keepAlive_.expires_after(KeepAlive);
    keepAlive_.async_wait([this](const boost::system::error_code& cancelled) {
        if (cancelled)
            return;
        http_.broadcast(": keep-alive\n\n");
        keepStreamsAlive();
    });
}

int Server::run() {
    http_.start();
    api_.scan(settings_.startScan);
    watch();
    keepStreamsAlive();
    if (!browserAddress_.empty()) {
        // The server answers from here on; the launcher may take its time.
        std::thread([address = browserAddress_] {
            try {
                std::string error;
                if (!openInBrowser(address, error))
                    sayError("cannot open the browser: " + error);
            } catch (...) {
                sayError("cannot open the browser: " + currentText());
            }
        }).detach();
    }
    for (;;) {
        try {
            io_.run();
            break;
        } catch (...) {
            // A handler that threw: said, and the server stops as for a stop request.
            if (failure_.empty())
                failure_ = "the server's loop: " + currentText();
            sayError("serve: " + failure_);
            beginStop();
        }
    }
    stop();
    forgetBrowserFile();
    if (!failure_.empty()) {
        sayError("serve: stopped after a failure inside the server (" + failure_ + "); status " +
                 std::to_string(ExitUsage));
        return ExitUsage;
    }
    sayError("serve: stopped on " + signalName(stopSignal()) + "; status " +
             std::to_string(ExitOk));
    return ExitOk;
}

} // namespace e2r::fleet::web
