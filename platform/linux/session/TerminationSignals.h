#pragma once

#include <chrono>

// SIGTERM (the session manager at logout), SIGINT (Ctrl+C in a terminal) and SIGHUP (a closed
// terminal) end the program as Quit does, at any moment: through the event loop once it runs,
// so that what is on its way to the disk gets there first, and through the start-up code, which
// asks requested() between its steps. A handler may do almost nothing, so it only writes to a
// pipe; a thread of its own reads it, marks the request, wakes the event loop, and, should the
// main thread still be running after `bound` (held in a call that never returns, say), ends the
// process itself with status 0 and a line on standard error.
namespace TerminationSignals {

// Installs the handlers and starts the thread. Once, on the main thread, before anything that
// may take time (first thing in main).
void install(std::chrono::milliseconds bound);

// Whether one of the three signals has come since install(). Any thread.
bool requested();

// From now on a signal ends the main thread's event loop with status 0
// (QCoreApplication::exit(0)); a signal that came earlier does so as soon as the loop runs.
// Main thread, once the QCoreApplication exists; after install().
void endEventLoopOnSignal();

} // namespace TerminationSignals
