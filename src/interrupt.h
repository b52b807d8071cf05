// Stopping a run from outside. SIGINT, SIGTERM and SIGHUP only note that the run is to stop, so
// that it can finish the frame in hand and close every output; from then on each of them has
// its default action again, so a second one ends the process at once.
#pragma once

namespace interruption {

// Installs the handlers; a signal that the process was started with ignored (as nohup leaves
// SIGHUP) stays ignored. False when the system refuses one; the run then goes on without it.
bool install();

// The signal that asked the run to stop, or 0. Safe to ask from any thread.
int requested();

// After the clean-up: ends the process by the signal that stopped it, with that signal's
// default action, so that a shell or a service manager sees how the run ended (a shell shows
// status 128 + the signal number). Standard output and standard error are flushed first.
// Returns at once when no signal came.
void endLikeTheSignal();

}  // namespace interruption
