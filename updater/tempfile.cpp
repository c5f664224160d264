#include "tempfile.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text.h"

// The temporary files that a stop must remove: the body being written, the
// new list, which stays a temporary file until the run has gone through it,
// and the copies that wait in a list run's queue. A signal handler can
// reach only file-scope state, so this is the one place where the updater
// keeps any. A slot changes only while the stop signals are blocked, so
// that the handler never sees a half-written path.
enum { STOP_SLOTS = QUEUE_FILES + 2 };
static char stoptemppaths[STOP_SLOTS][256];
static volatile sig_atomic_t stophastemp[STOP_SLOTS];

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
    for (int slot = 0; slot < STOP_SLOTS; slot++)
        if (stophastemp[slot])
            unlink(stoptemppaths[slot]);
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

// With the stop signals blocked: notes path for the handler. False when no
// slot is free or the path does not fit.
static bool registertemporary(const char *path)
{
    for (int slot = 0; slot < STOP_SLOTS; slot++) {
        if (stophastemp[slot])
            continue;
        if (!composetext(stoptemppaths[slot], sizeof stoptemppaths[slot], "%s", path)) {
            errno = ENAMETOOLONG;
            return false;
        }
        stophastemp[slot] = 1;
        return true;
    }
    errno = EMFILE;
    return false;
}

// With the stop signals blocked: the handler no longer removes path.
static void forgettemporary(const char *path)
{
    for (int slot = 0; slot < STOP_SLOTS; slot++)
        if (stophastemp[slot] && strcmp(stoptemppaths[slot], path) == 0)
            stophastemp[slot] = 0;
}

bool opentemporary(char *temppath, char *buffer, size_t buffersize, bodyfile *body)
{
    // Blocked from creation to registration: a stop in between would
    // otherwise leave a file that the handler does not know.
    sigset_t saved;
    blockstopsignals(&saved);
    int fd = mkstemp(temppath);
    bool registered = fd >= 0 && registertemporary(temppath);
    restoresignals(&saved);
    if (fd < 0)
        return false;
    FILE *stream = registered ? fdopen(fd, "w") : nullptr;
    if (!stream) {
        int err = errno;
        close(fd);
        puttemporary(temppath, nullptr, false);
        errno = err;
        return false;
    }
    setvbuf(stream, buffer, _IOFBF, buffersize);
    *body = bodyfile{stream, fd, static_cast<off_t>(buffersize), 0, 0, 0, false, 0, 0};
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

// Keeps the errno of the first step of a body that failed.
static void noteerror(bodyfile *body, int err)
{
    if (!body->error)
        body->error = err ? err : EIO;
}

// Starts the write-back of [writeback, end) and waits for the step before
// it: the disk works while the network does, fdatasync at the end has little
// more than two steps left to wait for, and a large body never fills the
// page cache with data that waits for the disk.
static void writebackstep(bodyfile *body, off_t end)
{
    if (!syncrange(body->fd, body->writeback, end - body->writeback, SYNC_FILE_RANGE_WRITE) ||
        !syncrange(body->fd, body->waited, body->writeback - body->waited,
                   SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER)) {
        body->lost = true;
        noteerror(body, errno);
    }
    body->waited = body->writeback;
    body->writeback = end;
}

size_t writebody(char *data, size_t size, size_t nmemb, void *userp)
{
    bodyfile *body = static_cast<bodyfile *>(userp);
    size_t n = fwrite(data, size, nmemb, body->stream);
    if (n < nmemb)
        noteerror(body, errno);
    body->written += static_cast<off_t>(n * size);
    // Everything before the stream's buffer has reached the file.
    off_t infile = body->written - body->buffered;
    if (infile - body->writeback >= WRITEBACK_STEP)
        writebackstep(body, infile);
    return n;
}

// libcurl sees only its own writes, not the last buffer that fclose writes
// out: writes that out and, for a body that is to become the copy, gives the
// file its time, after the last write, which would otherwise move it again.
// False when any byte may not have reached the file.
static bool finishbody(bodyfile *body, bool keep)
{
    bool whole = !body->lost && !ferror(body->stream);
    if (whole && fflush(body->stream) != 0) {
        noteerror(body, errno);
        whole = false;
    }
    const struct timespec times[2] = {{0, UTIME_OMIT}, {body->copytime, 0}};
    if (whole && keep && futimens(body->fd, times) != 0) {
        noteerror(body, errno);
        whole = false;
    }
    return whole;
}

// Closes the stream of a body that was whole so far; false when it was not,
// or the close fails, with body->error saying why.
static bool closebody(bodyfile *body, bool whole)
{
    if (fclose(body->stream) != 0) {
        noteerror(body, errno);
        whole = false;
    }
    if (!whole)
        noteerror(body, 0);
    return whole;
}

// The rename that follows may reach the disk before the data does: a power
// cut would then leave an empty or partial file in place of the copy, unless
// the data is forced out first.
bool closetemporary(bodyfile *body, bool keep)
{
    bool whole = finishbody(body, keep);
    if (whole && keep && fdatasync(body->fd) != 0 && !cannotsync(errno)) {
        noteerror(body, errno);
        whole = false;
    }
    return closebody(body, whole);
}

bool puttemporary(const char *temppath, const char *localpath, bool keep)
{
    // Blocked while the file changes from ours to the local copy, so that a
    // stop never removes a file that is already in place, nor leaves one
    // that is no longer registered.
    sigset_t saved;
    blockstopsignals(&saved);
    forgettemporary(temppath);
    bool renamed = keep && rename(temppath, localpath) == 0;
    int err = errno;
    if (!renamed)
        remove(temppath);
    restoresignals(&saved);
    errno = err;
    return renamed;
}

// The descriptors that this process has open, or -1 when /proc does not say.
static int openfiles()
{
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int count = 0;
    while (struct dirent *entry = readdir(dir))
        count += entry->d_name[0] != '.';
    closedir(dir);
    return count - 1; // the directory's own
}

void startqueue(copyqueue *queue)
{
    queue->count = 0;
    queue->bytes = 0;
    queue->bound = QUEUE_FILES;
    // A quarter of the descriptors still free: those open already (what the
    // caller left open for us among them) are not ours to take.
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return;
    rlim_t free = limit.rlim_cur;
    int open = openfiles();
    if (open > 0)
        free = static_cast<rlim_t>(open) < free ? free - static_cast<rlim_t>(open) : 0;
    if (free / 4 < QUEUE_FILES)
        queue->bound = free >= 8 ? static_cast<int>(free / 4) : 1;
}

bool queuefull(const copyqueue *queue)
{
    return queue->count >= queue->bound || queue->bytes >= QUEUE_BYTES;
}

bool queuetemporary(bodyfile *body, const char *temppath, const char *localpath, const char *name,
                    copyqueue *queue)
{
    pendingcopy *copy = &queue->copies[queue->count];
    bool whole = queue->count < QUEUE_FILES && finishbody(body, true);
    // The rest of the body goes to the disk while the next ones arrive; the
    // queue's completion then has little left to wait for.
    if (whole && !syncrange(body->fd, body->writeback, body->written - body->writeback, SYNC_FILE_RANGE_WRITE)) {
        noteerror(body, errno);
        whole = false;
    }
    if (whole && (!composetext(copy->temppath, sizeof copy->temppath, "%s", temppath) ||
                  !composetext(copy->localpath, sizeof copy->localpath, "%s", localpath) ||
                  !composetext(copy->name, sizeof copy->name, "%s", name))) {
        noteerror(body, ENAMETOOLONG);
        whole = false;
    }
    int kept = whole ? fcntl(body->fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (whole && kept < 0) {
        noteerror(body, errno);
        whole = false;
    }
    if (!closebody(body, whole)) {
        if (kept >= 0)
            close(kept);
        return false;
    }
    struct stat st;
    copy->fd = kept;
    copy->device = fstat(kept, &st) == 0 ? st.st_dev : 0;
    copy->size = body->written;
    queue->count++;
    queue->bytes += body->written;
    return true;
}

// Waits until the data of copies [0, *end) has reached the disk, and the
// disk has been told to keep it (its cache flushed). Each copy's data is
// written and waited for on its own, which reports a write error to the
// copy that it befell; then one fdatasync on each file system that holds
// copies, on its last copy, commits what the copies need and flushes the
// cache once for all of them. fdatasync on each copy would flush the cache
// once a copy, even where the journal commit that carried its data has
// already been made. At a copy that fails, *end becomes its index.
static int forcecopies(copyqueue *queue, int *end)
{
    // A file system that cannot write a range on request leaves the copy's
    // data to its own fdatasync.
    bool ownsync[QUEUE_FILES] = {};
    for (int i = 0; i < *end; i++) {
        const pendingcopy *copy = &queue->copies[i];
        if (copy->size == 0 || sync_file_range(copy->fd, 0, copy->size,
                                               SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                                   SYNC_FILE_RANGE_WAIT_AFTER) == 0)
            continue;
        if (cannotsync(errno)) {
            ownsync[i] = true;
            continue;
        }
        *end = i;
        return errno;
    }
    // From the last copy backwards: the first one met on each file system is
    // its last one.
    int failed = -1, err = 0;
    for (int i = *end - 1; i >= 0 && failed < 0; i--) {
        bool forced = false;
        for (int j = i + 1; j < *end && !forced; j++)
            forced = queue->copies[j].device == queue->copies[i].device;
        if ((ownsync[i] || !forced) && fdatasync(queue->copies[i].fd) != 0 && !cannotsync(errno)) {
            failed = i;
            err = errno;
        }
    }
    if (failed < 0)
        return 0;
    // Which copies the failure concerns cannot be told: each copy before the
    // one whose fdatasync failed is forced on its own, in order, and the
    // first that fails, or that one, ends the batch. That one is not asked
    // again: it has reported its error once and would not report it again.
    for (int i = 0; i < failed; i++) {
        if (fdatasync(queue->copies[i].fd) != 0 && !cannotsync(errno)) {
            *end = i;
            return errno;
        }
    }
    *end = failed;
    return err;
}

void completequeue(copyqueue *queue, queueresult *result)
{
    memset(result, 0, sizeof *result);
    int end = queue->count;
    int err = forcecopies(queue, &end);
    result->syncfailed = err != 0;
    for (int i = 0; i < queue->count; i++) {
        pendingcopy *copy = &queue->copies[i];
        bool keep = i < end;
        close(copy->fd);
        if (puttemporary(copy->temppath, copy->localpath, keep)) {
            result->placed++;
        } else if (keep) {
            // The ones after a copy that cannot be put in place are not.
            err = errno ? errno : EIO;
            end = i;
        }
        if (i == end && err) {
            result->error = err;
            composetext(result->name, sizeof result->name, "%s", copy->name);
        }
    }
    queue->count = 0;
    queue->bytes = 0;
}

void discardqueue(copyqueue *queue)
{
    for (int i = 0; i < queue->count; i++) {
        close(queue->copies[i].fd);
        puttemporary(queue->copies[i].temppath, nullptr, false);
    }
    queue->count = 0;
    queue->bytes = 0;
}
