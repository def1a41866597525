// The check that every address a module uses is one of this host's.
#pragma once

#include "module_file.hpp"

#include <string>

namespace e2r::sim {

// Every `ip`, `reply-from` and `junk-from` must be an address of this host, or no reply
// could leave from it. On failure `error` holds "FILE:LINE: message".
bool checkHostAddresses(const ModuleSet& set, const char* modulesPath, std::string& error);

} // namespace e2r::sim
