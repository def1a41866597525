// A stop asked for by the operator: SIGINT and SIGTERM, and Ctrl+C or Ctrl+Break in a Windows
// console. The handlers only count; the program looks at the count between exchanges, ends
// what is in flight and reports. A second request means "now".
#pragma once

namespace e2r::fleet {

// Installs the handlers; once per process, before the first exchange.
void installStopHandlers();

// 0 while no stop was asked, else 2 (SIGINT, Ctrl+C, Ctrl+Break) or 15 (SIGTERM): the
// signal of the first request, so that the exit status can be 128 + it.
int stopSignal();

// How many stop requests arrived (a second one ends the program at once).
int stopRequests();

// A second request: the end, now, from whichever thread sees it. The caller has said why;
// the streams are flushed and the process ends with `status` without running destructors
// (another thread may still be using what they would destroy, as the server's do).
[[noreturn]] void stopNow(int status);

} // namespace e2r::fleet
