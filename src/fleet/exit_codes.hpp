// The fleet tool's exit statuses.
#pragma once

namespace e2r::fleet {

inline constexpr int ExitOk = 0;
inline constexpr int ExitModuleProblem = 1; // a module failed, was not found, too few answered
inline constexpr int ExitUsage = 2;         // usage error, bad file, system failure

} // namespace e2r::fleet
