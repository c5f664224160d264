#include "tempfile.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

bool opentemporary(char *temppath, char *buffer, size_t buffersize, bodyfile *body)
{
    // Blocked from creation to registration: a stop in between would
    // otherwise leave a file that the handler does not know.
    sigset_t saved;
    blockstopsignals(&saved);
    int fd = mkstemp(temppath);
    bool registered = fd >= 0 && composetext(stoptemppath, sizeof stoptemppath, "%s", temppath);
    if (registered)
        stophastemp = 1;
    restoresignals(&saved);
    if (fd < 0)
        return false;
    FILE *stream = registered ? fdopen(fd, "w") : nullptr;
    if (!stream) {
        close(fd);
        puttemporary(temppath, nullptr, false);
        return false;
    }
    setvbuf(stream, buffer, _IOFBF, buffersize);
    *body = bodyfile{stream, fd, static_cast<off_t>(buffersize), 0, 0, 0, false};
    return true;
}

// A file system that cannot force data to the disk at all: the copy is then
// as safe as that file system makes it, and no download fails for it.
static bool cannotsync(int err)
{
    return err == EINVAL || err == EOPNOTSUPP || err == ENOSYS;
}

// Asks the kernel to write a range of the file, or wait for it; a length
// of 0 would mean "to the end of the file", so an empty range asks nothing.
// An error reported here may not be reported again by fdatasync.
static bool syncrange(int fd, off_t from, off_t length, unsigned int flags)
{
    if (length == 0)
        return true;
    return sync_file_range(fd, from, length, flags) == 0 || cannotsync(errno);
}

// Starts the write-back of [writeback, end) and waits for the step before
// it: the disk works while the network does, fdatasync at the end has little
// more than two steps left to wait for, and a large body never fills the
// page cache with data that waits for the disk.
static void writebackstep(bodyfile *body, off_t end)
{
    if (!syncrange(body->fd, body->writeback, end - body->writeback, SYNC_FILE_RANGE_WRITE) ||
        !syncrange(body->fd, body->waited, body->writeback - body->waited,
                   SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER))
        body->lost = true;
    body->waited = body->writeback;
    body->writeback = end;
}

size_t writebody(char *data, size_t size, size_t nmemb, void *userp)
{
    bodyfile *body = static_cast<bodyfile *>(userp);
    size_t n = fwrite(data, size, nmemb, body->stream);
    body->written += static_cast<off_t>(n * size);
    // Everything before the stream's buffer has reached the file.
    off_t infile = body->written - body->buffered;
    if (infile - body->writeback >= WRITEBACK_STEP)
        writebackstep(body, infile);
    return n;
}

// libcurl sees only its own writes, not the last buffer that fclose writes
// out. The rename that follows may reach the disk before the data does: a
// power cut would then leave an empty or partial file in place of the copy,
// unless the data is forced out first.
bool closetemporary(bodyfile *body, bool durable)
{
    bool whole = fflush(body->stream) == 0 && !ferror(body->stream) && !body->lost;
    if (whole && durable && fdatasync(body->fd) != 0 && !cannotsync(errno))
        whole = false;
    if (fclose(body->stream) != 0)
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
