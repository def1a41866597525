/*
 * Sends text to stdout and flushes it at once, so a failure shows up in the call that met it. Two
 * flags shared by the functions remember how the output ended: once either is set, later writes do
 * nothing, and the close turns `failed` into the exit status.
 */
#include "fleet/files/standard_output.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace e2r::fleet::files {

namespace {

bool failed = false; // said already; the run ends with status 2
bool readerGone = false;

void noteFailure(int code) {
    if (failed || readerGone)
        return;
    if (code == EPIPE) {
        readerGone = true;
        return;
    }
    failed = true;
    std::fprintf(stderr, "e2r-fleet: standard output: %s\n",
                 code != 0 ? std::strerror(code) : "the write failed");
    std::fflush(stderr);
}

} // namespace

void writeStandardOutput(std::string_view text) {
    if (failed || readerGone)
        return;
    // Cleared first, so a failure that sets no errno gets the general wording and not the reason
    // of some earlier call.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        noteFailure(errno);
}

int closeStandardOutput(int status) {
    errno = 0;
    if (std::fclose(stdout) != 0)
        noteFailure(errno);
    return failed ? 2 : status;
}

} // namespace e2r::fleet::files
