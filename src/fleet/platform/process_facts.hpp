// What the fleet tool asks the system about its own process: whether standard error is a
// terminal (a progress line only then), which system it runs on (doctor and the bind advice
// say what applies there) and the program's own path (for the setcap and firewall lines).
// One implementation per platform.
#pragma once

#include <string>

namespace e2r::fleet {

bool standardErrorIsTerminal();
// Windows has a firewall prompt and no capabilities.
bool onWindows();
// The running program's path, or "e2r-fleet" when the system does not say.
std::string programPath();

} // namespace e2r::fleet
