// The running simulator: the event loop that takes requests, sends replies and junk at once
// or when their delay has passed, and logs every datagram.
#pragma once

#include "module_file.hpp"

#include <cstdint>

namespace e2r::sim {

struct RunOptions {
    const char* logPath = nullptr; // no log without it
    std::uint64_t durationNs = 0;  // the simulator ends by itself after this long
    std::uint64_t seed = 1;        // seed of the junk generator
};

// Binds the sockets, writes the ready line and serves requests until the duration ends
// or SIGTERM/SIGINT arrives. Returns the exit status.
int runSimulator(ModuleSet& set, const RunOptions& options);

} // namespace e2r::sim
