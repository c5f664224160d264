#pragma once

// Stop signals: SIGTERM, SIGINT and SIGHUP. The handler only records the
// signal; the run notices it (the transfer within about a second, through
// libcurl's progress callback; the list run between files), puts in place
// the whole copies it holds, drops the rest, writes its line and ends by
// the same signal. A second stop signal asks the run to end as soon as it
// can: the copies not yet in place are dropped too, but the line is still
// written and no temporary name is left. A third ends the process at once.

#include <csignal>

// Installs the handler. A signal that was ignored when the run started
// (nohup, a background job) stays ignored.
void catchstopsignals();

// The stop signal that has arrived, or 0.
int stoprequested();

// True once a second stop signal has arrived.
bool stopnow();

// Ends the process by sig with its default action, as it would have ended
// without the handler, so that the caller (a shell, systemd) sees the
// signal.
[[noreturn]] void endbysignal(int sig);

// Blocks the stop signals in the calling thread, keeping the mask it had in
// *was: a thread started then inherits the blocked signals, so that only
// the threads that look for a stop take one.
void blockstopsignals(sigset_t *was);
void restoresignalmask(const sigset_t *was);
