#pragma once

// Stop signals: SIGTERM, SIGINT and SIGHUP. The handler only records the
// signal; the run notices it (the transfer within about a second, through
// libcurl's progress callback; the list run between files), puts in place
// the whole copies it holds, drops the rest, writes its line and ends by
// the same signal. A second stop signal ends the process at once.

// Installs the handler. A signal that was ignored when the run started
// (nohup, a background job) stays ignored.
void catchstopsignals();

// The stop signal that has arrived, or 0.
int stoprequested();

// Ends the process by sig with its default action, as it would have ended
// without the handler, so that the caller (a shell, systemd) sees the
// signal.
[[noreturn]] void endbysignal(int sig);

// Marks the time a copy goes from a temporary name to its place (link,
// force, rename): a second stop that arrives then ends the run as soon as
// that copy is in place (endplacing), not before, so that it leaves no
// temporary name.
void beginplacing();
void endplacing();
