// Fatal signals reported with async-signal-safe writes, then passed on to the handler that
// was there before (a sanitizer's, or the system's default).
#include "fleet/platform/last_words.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <unistd.h>

namespace e2r::fleet {

namespace {

struct Fatal {
    int signal;
    const char* words; // written as is from the handler
};

const Fatal fatals[] = {
    {SIGSEGV, "e2r-fleet: ended by SIGSEGV (a bad memory access; status 139)\n"},
    {SIGBUS, "e2r-fleet: ended by SIGBUS (a bad memory access; status 135)\n"},
    {SIGFPE, "e2r-fleet: ended by SIGFPE (an arithmetic fault; status 136)\n"},
    {SIGILL, "e2r-fleet: ended by SIGILL (an illegal instruction; status 132)\n"},
    {SIGABRT, "e2r-fleet: ended by SIGABRT (an abort; status 134)\n"},
    {SIGHUP, "e2r-fleet: ended by SIGHUP (its terminal hung up; status 129)\n"},
    {SIGQUIT, "e2r-fleet: ended by SIGQUIT (status 131)\n"},
    {SIGUSR1, "e2r-fleet: ended by SIGUSR1 (status 138)\n"},
    {SIGUSR2, "e2r-fleet: ended by SIGUSR2 (status 140)\n"},
    {SIGALRM, "e2r-fleet: ended by SIGALRM (status 142)\n"},
};
constexpr std::size_t FatalCount = sizeof fatals / sizeof fatals[0];
struct sigaction before[FatalCount];

// Said already (the terminate handler's words come before its abort's).
std::atomic<bool> said{false};

void writeAll(const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n <= 0)
            return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

extern "C" void onFatal(int signal, siginfo_t* info, void*) {
    for (std::size_t i = 0; i < FatalCount; ++i) {
        if (fatals[i].signal != signal)
            continue;
        if (!said.exchange(true))
            writeAll(fatals[i].words);
        sigaction(signal, &before[i], nullptr);
        // Sent by a process (kill, raise, abort): sent again, to the handler before, once
        // this one returns. A fault happens again as the faulting instruction runs again.
        if (info == nullptr || info->si_code <= 0 || signal == SIGHUP)
            raise(signal);
        return;
    }
}

[[noreturn]] void onTerminate() {
    std::string words = uncaughtWords();
    words += " (status 134)\n";
    if (!said.exchange(true))
        writeAll(words.c_str());
    std::abort();
}

} // namespace

void prepareThreadForFaults() {
    // Freed by the system as the thread or the process ends; never reused, never read.
    static thread_local char* stack = nullptr;
    if (stack != nullptr)
        return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0)
        return; // one is set already (a sanitizer sets its own)
    constexpr std::size_t size = 64 * 1024;
    stack = static_cast<char*>(std::malloc(size));
    if (stack == nullptr)
        return;
    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = size;
    sigaltstack(&alternate, nullptr);
}

void keepOnBrokenPipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

void reportFatalEnds() {
    prepareThreadForFaults();
    std::set_terminate(onTerminate);
    for (std::size_t i = 0; i < FatalCount; ++i) {
        struct sigaction old {};
        sigaction(fatals[i].signal, nullptr, &old);
        // An ignored signal stays ignored (a service started with SIGPIPE or SIGHUP ignored).
        if (old.sa_handler == SIG_IGN && (old.sa_flags & SA_SIGINFO) == 0)
            continue;
        before[i] = old;
        struct sigaction action {};
        action.sa_sigaction = onFatal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigaction(fatals[i].signal, &action, nullptr);
    }
}

} // namespace e2r::fleet
