#include "fleet/platform/stop_request.hpp"

#include <atomic>
#include <cstdlib>
#include <windows.h>

namespace e2r::fleet {

namespace {

std::atomic<int> lastSignal{0};
std::atomic<int> requests{0};

BOOL WINAPI onConsoleEvent(DWORD kind) {
    if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT && kind != CTRL_CLOSE_EVENT)
        return FALSE;
    lastSignal = kind == CTRL_C_EVENT ? 2 : 15;
    if (++requests >= 2)
        std::_Exit(130);
    return TRUE;
}

} // namespace

void installStopHandlers() {
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

int stopSignal() {
    return lastSignal;
}

int stopRequests() {
    return requests;
}

} // namespace e2r::fleet
