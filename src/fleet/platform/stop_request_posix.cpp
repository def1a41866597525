#include "fleet/platform/stop_request.hpp"

#include <csignal>
#include <unistd.h>

namespace e2r::fleet {

namespace {

volatile std::sig_atomic_t lastSignal = 0;
volatile std::sig_atomic_t requests = 0;

extern "C" void onStopSignal(int signal) {
    lastSignal = signal;
    requests = requests + 1;
    if (requests >= 2)
        _exit(128 + signal); // a second request: the operator means now
}

} // namespace

void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int stopSignal() {
    return lastSignal == SIGINT ? 2 : lastSignal == SIGTERM ? 15 : 0;
}

int stopRequests() {
    return requests;
}

} // namespace e2r::fleet
