// What the fleet tool asks the system about its own process: whether standard error is a
// terminal (a progress line only then), which system it runs on (doctor and the bind advice
// say what applies there) and the program's own path (for the setcap and firewall lines).
// One implementation per platform.
#pragma once

#include <string>
#include <vector>

namespace e2r::fleet {

bool standardErrorIsTerminal();
// Windows has a firewall prompt and no capabilities.
bool onWindows();
// The running program's path, or "e2r-fleet" when the system does not say.
std::string programPath();
// The command line's arguments in UTF-8, as every file call takes them. On Windows `argv`
// holds the code page's text, which cannot name every file: an argument that is not plain
// ASCII is taken from the system's wide command line instead.
std::vector<std::string> argumentsInUtf8(int argc, char** argv);

} // namespace e2r::fleet
