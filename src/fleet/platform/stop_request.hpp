// A stop asked for from outside: SIGINT and SIGTERM (Ctrl+C and Ctrl+Break on Windows).
// The handlers only count; whoever runs a loop looks at stopSignal() and ends cleanly.
#pragma once

namespace e2r::fleet {

void installStopHandlers();
int stopSignal();   // 0 while no stop was asked, else 2 (SIGINT) or 15 (SIGTERM)
int stopRequests(); // how many stop requests arrived (a second one ends at once)

} // namespace e2r::fleet
