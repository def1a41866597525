// Ctrl+C and Ctrl+Break in a console (and SIGTERM where the C runtime raises it), counted by
// a console control handler, which Windows runs on a thread of its own; closing the console
// counts as SIGTERM.
#include "fleet/platform/stop_request.hpp"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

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
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The process ends as this handler returns (or when the system's few seconds are
        // up): it waits instead, so that a store in flight finishes and its pin goes while
        // the program stops as for Ctrl+C, and its end ends this thread too.
        count(SIGTERM);
        Sleep(INFINITE);
        return TRUE;
    }
    return FALSE;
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

void stopNow(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace e2r::fleet
