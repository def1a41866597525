// The running simulator: sockets, the event loop, replies, junk and the datagram log.
#pragma once

#include "module_file.hpp"

#include <cstdint>
#include <string>

namespace e2r::sim {

struct RunOptions {
    const char* logPath = nullptr; // no log without it
    std::uint64_t durationNs = 0;  // the simulator ends by itself after this long
    std::uint64_t seed = 1;        // seed of the junk generator
};

// Every `ip`, `reply-from` and `junk-from` must be an address of this host, or no reply
// could leave from it. On failure `error` holds "FILE:LINE: message".
bool checkHostAddresses(const ModuleSet& set, const char* modulesPath, std::string& error);

// Binds the sockets, writes the ready line and serves requests until the duration ends
// or SIGTERM/SIGINT arrives. Returns the exit status.
int runSimulator(ModuleSet& set, const RunOptions& options);

} // namespace e2r::sim
