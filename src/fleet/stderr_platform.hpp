// The two facts about its own process that the fleet tool asks the system for: whether
// standard error is a terminal (a progress line only then) and the program's own path (for
// the setcap line of the bind advice), and which system it is. One implementation per
// platform.
#pragma once

#include <string>

namespace e2r::fleet {

bool standardErrorIsTerminal();
// Windows has a firewall prompt and no capabilities; doctor says what applies.
bool onWindows();
// The running program's path, or "e2r-fleet" when the system does not say.
std::string programPath();

} // namespace e2r::fleet
