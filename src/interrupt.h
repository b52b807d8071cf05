// Stopping a run from outside, and a console that goes away. SIGINT, SIGTERM and SIGHUP only
// note that the run is to stop, so that it can finish the frame in hand and close every
// output. The same signal again within half a second is the same request (a closed terminal
// sends SIGHUP twice, `timeout` sends SIGTERM to the program and then to its process group);
// any stop signal after that, or another one at any time, ends the process at once. SIGPIPE
// and SIGXFSZ are ignored: a console whose reader went away and a file past the size limit
// make only their writes fail, so the run still closes everything else.
#pragma once

namespace interruption {

// The exit status of a run that was finished and closed every output, but whose console (its
// standard output or standard error) could not be written: 128 + SIGPIPE's number, what a
// shell shows for a program whose pipe reader went away.
constexpr int kConsoleLostStatus = 141;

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

// After the run's last console line: true when a write to standard output or standard error
// failed (a pipe whose reader ended, as `| head -1` does; a full disk under a redirected
// console), after saying so on standard error when that still can be written:
// "console lost: the run went on to its end and closed every output".
bool consoleLost();

}  // namespace interruption
