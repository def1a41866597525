// What the commands that write (set, restore, apply, commission) share around the write
// run: --journal checked before anything is sent, and at the end the results printed, each
// module to look at named on standard error, and the status.
#pragma once

#include "fleet/session.hpp"

#include <string>

namespace e2r::fleet {

// False, with the reason said, when --journal names a file that exists: a journal never
// replaces one, and this is known before anything is sent.
bool journalOptionUsable(const std::string& path);

// Prints the results, names every failed, missing or not yet seen module on standard
// error, and gives the report's status.
int finishResults(const CommonOptions& common, const WriteReport& report, bool withDiff);

} // namespace e2r::fleet
