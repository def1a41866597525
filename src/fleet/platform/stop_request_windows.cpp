// Ctrl+C and Ctrl+Break in a console (and SIGTERM where the C runtime raises it), counted by
// a console control handler, which Windows runs on a thread of its own.
#include "fleet/platform/stop_request.hpp"

#include <windows.h>

#include <atomic>
#include <csignal>

namespace e2r::fleet {

namespace {

std::atomic<int> firstSignal{0};
std::atomic<int> requests{0};

void count(int signal) {
    int none = 0;
    firstSignal.compare_exchange_strong(none, signal);
    requests.fetch_add(1);
}

BOOL WINAPI onConsoleControl(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        count(SIGINT);
        return TRUE; // handled: the process goes on and ends by itself
    }
    return FALSE; // closing the console, logging off: the system's default
}

extern "C" void onTerminate(int signal) {
    count(signal);
    std::signal(SIGTERM, onTerminate);
}

} // namespace

void installStopHandlers() {
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
    std::signal(SIGTERM, onTerminate);
}

int stopSignal() {
    return firstSignal.load();
}

int stopRequests() {
    return requests.load();
}

} // namespace e2r::fleet
