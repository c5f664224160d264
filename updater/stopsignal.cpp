#include "stopsignal.h"

#include <csignal>
#include <cstdlib>

// The one piece of state that the updater keeps outside main's frame: a
// signal handler can reach nothing else. Each is written whole, by the
// handler whichever thread takes the signal (libcurl resolves names on a
// thread of its own), or by the run around the placing of a copy.
static volatile sig_atomic_t stopsignal; // the first stop signal
static volatile sig_atomic_t placing;    // a copy is on its way into place
static volatile sig_atomic_t stopnow;    // a second stop came while it was

static const int stopsignals[] = {SIGTERM, SIGINT, SIGHUP};

// Async-signal-safe: it only records. A second stop means "now": the
// default action ends the process at once, or, while a copy is on its way
// into place, as soon as it is there.
static void notestop(int sig)
{
    if (stopsignal == 0) {
        stopsignal = sig;
        return;
    }
    if (placing) {
        stopnow = 1;
        return;
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void catchstopsignals()
{
    struct sigaction stop = {};
    stop.sa_handler = notestop;
    sigemptyset(&stop.sa_mask);
    // Interrupted system calls go on: the run looks at the signal where it
    // can act on it.
    stop.sa_flags = SA_RESTART;
    for (int sig : stopsignals) {
        struct sigaction was;
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
            sigaction(sig, &stop, nullptr);
    }
}

int stoprequested()
{
    return stopsignal;
}

void endbysignal(int sig)
{
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    // Not reached for a signal whose default action ends the process.
    _Exit(128 + sig);
}

void beginplacing()
{
    placing = 1;
}

void endplacing()
{
    placing = 0;
    if (stopnow)
        endbysignal(stopsignal);
}
