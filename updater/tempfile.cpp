#include "tempfile.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "text.h"

// The temporary file of the download in progress, for the stop handler.
// A signal handler can reach only file-scope state, so this is the one place
// where the updater keeps any. It is set and cleared only while the stop
// signals are blocked, so that the handler never sees a half-written path.
static char stoptemppath[256];
static volatile sig_atomic_t stophastemp;

static const int stopsignals[] = {SIGTERM, SIGINT, SIGHUP};

static void stopsignalset(sigset_t *set)
{
    sigemptyset(set);
    for (int sig : stopsignals)
        sigaddset(set, sig);
}

// Only async-signal-safe calls: unlink, sigaction, raise.
static void removetempandstop(int sig)
{
    if (stophastemp)
        unlink(stoptemppath);
    struct sigaction deflt = {};
    deflt.sa_handler = SIG_DFL;
    sigemptyset(&deflt.sa_mask);
    sigaction(sig, &deflt, nullptr);
    // Delivered again as soon as the handler returns, now with the default
    // action: the process ends by this signal.
    raise(sig);
}

void catchstopsignals()
{
    struct sigaction stop = {};
    stop.sa_handler = removetempandstop;
    stopsignalset(&stop.sa_mask);
    for (int sig : stopsignals) {
        struct sigaction was;
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
            sigaction(sig, &stop, nullptr);
    }
}

static void blockstopsignals(sigset_t *saved)
{
    sigset_t stops;
    stopsignalset(&stops);
    sigprocmask(SIG_BLOCK, &stops, saved);
}

static void restoresignals(const sigset_t *saved)
{
    sigprocmask(SIG_SETMASK, saved, nullptr);
}

FILE *opentemporary(char *temppath, char *buffer, size_t buffersize)
{
    // Blocked from creation to registration: a stop in between would
    // otherwise leave a file that the handler does not know.
    sigset_t saved;
    blockstopsignals(&saved);
    int fd = mkstemp(temppath);
    if (fd >= 0 && composetext(stoptemppath, sizeof stoptemppath, "%s", temppath))
        stophastemp = 1;
    restoresignals(&saved);
    if (fd < 0)
        return nullptr;
    FILE *stream = fdopen(fd, "w");
    if (!stream || !stophastemp) {
        if (stream)
            fclose(stream);
        else
            close(fd);
        puttemporary(temppath, nullptr, false);
        return nullptr;
    }
    setvbuf(stream, buffer, _IOFBF, buffersize);
    return stream;
}

// libcurl sees only its own writes, not the last buffer that fclose writes
// out.
bool closetemporary(FILE *stream)
{
    bool whole = fflush(stream) == 0 && !ferror(stream);
    if (fclose(stream) != 0)
        whole = false;
    return whole;
}

bool puttemporary(const char *temppath, const char *localpath, bool keep)
{
    // Blocked while the file changes from ours to the local copy, so that a
    // stop never removes a file that is already in place, nor leaves one
    // that is no longer registered.
    sigset_t saved;
    blockstopsignals(&saved);
    stophastemp = 0;
    bool renamed = keep && rename(temppath, localpath) == 0;
    if (!renamed)
        remove(temppath);
    restoresignals(&saved);
    return renamed;
}
