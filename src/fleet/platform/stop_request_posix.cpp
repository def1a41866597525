// SIGINT and SIGTERM counted by an async-signal-safe handler.
#include "fleet/platform/stop_request.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace e2r::fleet {

namespace {

std::atomic<int> firstSignal{0};
std::atomic<int> requests{0};

extern "C" void onStopSignal(int signal) {
    int none = 0;
    firstSignal.compare_exchange_strong(none, signal);
    requests.fetch_add(1);
}

} // namespace

void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // Writes in progress go on; the runner's waits are short, so the request is seen soon.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int stopSignal() {
    return firstSignal.load();
}

int stopRequests() {
    return requests.load();
}

void stopNow(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace e2r::fleet
