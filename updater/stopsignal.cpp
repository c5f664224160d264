// The stop signals, recorded for the run to act on.

#include "stopsignal.h"

#include <atomic>
#include <cstdlib>
#include <pthread.h>

// The one piece of state that the updater keeps outside main's frame: a
// signal handler can reach nothing else. Lock-free atomics, so that the
// handler may write them whichever thread takes the signal (libcurl
// resolves names on a thread of its own) and the thread that completes a
// batch may read them.
static std::atomic<int> stopsignal; // the first stop signal
static std::atomic<int> stops;      // how many have come
static_assert(std::atomic<int>::is_always_lock_free);

static const int stopsignals[] = {SIGTERM, SIGINT, SIGHUP};

// Async-signal-safe: it only records. A third stop means "now": the default
// action ends the process at once.
static void notestop(int sig)
{
    int expected = 0;
    stopsignal.compare_exchange_strong(expected, sig);
    if (stops.fetch_add(1) >= 2) {
        signal(sig, SIG_DFL);
        raise(sig);
    }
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
    return stopsignal.load();
}

bool stopnow()
{
    return stops.load() >= 2;
}

void endbysignal(int sig)
{
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    // Not reached for a signal whose default action ends the process.
    _Exit(128 + sig);
}

void blockstopsignals(sigset_t *was)
{
    sigset_t block;
    sigemptyset(&block);
    for (int sig : stopsignals)
        sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, was);
}

void restoresignalmask(const sigset_t *was)
{
    pthread_sigmask(SIG_SETMASK, was, nullptr);
}
