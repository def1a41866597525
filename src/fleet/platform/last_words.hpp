// Every end of the program says why on standard error, also the ends no code of ours
// chooses: a fatal signal (a fault, an abort, a hang-up, a kill by another process but
// SIGKILL) and an exception that no code caught. The words go out before the end, which
// then takes its usual course (a sanitizer's report, a core, the signal's status).
#pragma once

#include <string>

namespace e2r::fleet {

// Once, at the program's start, on the main thread.
void reportFatalEnds();

// On each thread the program starts, first: a stack of its own for the fault handler, so
// that a stack overflow on that thread is reported too.
void prepareThreadForFaults();

// For the server: a write to a reader that went away (standard output, a socket) fails with
// an error that write reports, and never ends the program. A command piped into `head`
// keeps SIGPIPE's default, the quiet end such a pipe expects.
void keepOnBrokenPipes();

// What an uncaught exception leaves to say, inside std::terminate's handler: "e2r-fleet:
// ended by an error that no part of it caught", with the exception's own words where it
// has some. The platform's handler adds the status.
std::string uncaughtWords();

} // namespace e2r::fleet
