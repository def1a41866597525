// An exception of the system (an access violation, a stack overflow) and an abort reported
// before the end; the end itself is the system's (its status the exception's code).
#include "fleet/platform/last_words.hpp"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace e2r::fleet {

namespace {

std::atomic<bool> said{false};

void say(const std::string& words) {
    if (said.exchange(true))
        return;
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), words.data(), static_cast<DWORD>(words.size()),
              &written, nullptr);
}

LONG WINAPI onUnhandled(EXCEPTION_POINTERS* pointers) {
    const DWORD code =
        pointers && pointers->ExceptionRecord ? pointers->ExceptionRecord->ExceptionCode : 0;
    char words[128];
    std::snprintf(words, sizeof words, "e2r-fleet: ended by the system's exception 0x%08lX%s\n",
                  static_cast<unsigned long>(code),
                  code == EXCEPTION_STACK_OVERFLOW     ? " (a stack overflow)"
                  : code == EXCEPTION_ACCESS_VIOLATION ? " (a bad memory access)"
                                                       : "");
    say(words);
    return EXCEPTION_CONTINUE_SEARCH;
}

extern "C" void onAbort(int) {
    say("e2r-fleet: ended by an abort (status 3)\n");
}

[[noreturn]] void onTerminate() {
    std::string words = uncaughtWords();
    say(words + " (status 3)\n");
    std::abort();
}

} // namespace

void prepareThreadForFaults() {
    // Room for the handler after a stack overflow, on this thread.
    ULONG reserve = 64 * 1024;
    SetThreadStackGuarantee(&reserve);
}

void keepOnBrokenPipes() {} // Windows has no signal for it: the write fails

void reportFatalEnds() {
    prepareThreadForFaults();
    SetUnhandledExceptionFilter(onUnhandled);
    std::signal(SIGABRT, onAbort);
    std::set_terminate(onTerminate);
}

} // namespace e2r::fleet
