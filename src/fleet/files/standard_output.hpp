// Standard output, checked. A write, flush or close that fails is said once on standard
// error with the system's reason ("e2r-fleet: standard output: No space left on device"),
// and the run ends with status 2. A reader that went away (a closed pipe, where SIGPIPE is
// ignored) ends the output quietly, as the signal would.
#pragma once

#include <string_view>

namespace e2r::fleet::files {

void writeStandardOutput(std::string_view text);
// Flushes and closes standard output: `status`, or 2 when any write of the run failed.
int closeStandardOutput(int status);

} // namespace e2r::fleet::files
