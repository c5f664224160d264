#include "copyqueue.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "durability.h"
#include "text.h"

// The descriptors that this process has open.
static int openfiles(rlim_t limit)
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir) {
        int count = 0;
        while (struct dirent *entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
        return count - 1; // the directory's own
    }
    // Without /proc, asked one by one.
    int count = 0;
    for (rlim_t fd = 0; fd < limit && fd < 4096; fd++)
        count += fcntl(static_cast<int>(fd), F_GETFD) >= 0;
    return count;
}

long descriptorroom()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1L << 30)
        return 1L << 30;
    return static_cast<long>(limit.rlim_cur) - openfiles(limit.rlim_cur);
}

void startqueue(copyqueue *queue)
{
    queue->count = 0;
    queue->bytes = 0;
    queue->bound = QUEUE_FILES;
    queue->lastdevice = 0;
    queue->lastforcing = -1;
    struct stat here;
    queue->listdevice = stat(".", &here) == 0 ? here.st_dev : 0;
    long room = descriptorroom() - DOWNLOAD_DESCRIPTORS;
    if (room < QUEUE_FILES)
        queue->bound = room > 1 ? static_cast<int>(room) : 1;
}

// The forcing of the file system that holds fd, asked once for a run of
// copies on the same file system.
static int forcingfor(copyqueue *queue, int fd, dev_t device)
{
    if (queue->lastforcing < 0 || device != queue->lastdevice) {
        queue->lastdevice = device;
        queue->lastforcing = forcingof(fd);
    }
    return queue->lastforcing;
}

bool queuebody(copyqueue *queue, bodyfile *body, const char *name)
{
    // Found now, not when the batch is completed: the names after this one
    // are then never asked for.
    if (copyisdirectory(body)) {
        dropbody(body);
        errno = EISDIR;
        return false;
    }
    // The caller completes a full queue before another copy arrives.
    pendingcopy *copy = &queue->copies[queue->count];
    struct stat st;
    copy->device = fstat(body->fd, &st) == 0 ? st.st_dev : 0;
    copy->forcing = forcingfor(queue, body->fd, copy->device);
    composetext(copy->name, sizeof copy->name, "%s", name);
    copy->body = *body;
    body->fd = -1;
    queue->count++;
    queue->bytes += copy->body.written;
    return true;
}

bool queuefull(const copyqueue *queue)
{
    return queue->count >= queue->bound || queue->bytes >= QUEUE_BYTES;
}

bool ispending(const copyqueue *queue, const char *name)
{
    char wanted[256], pending[256];
    if (!canonicalname(name, wanted, sizeof wanted))
        return false;
    for (int i = 0; i < queue->count; i++)
        if (canonicalname(queue->copies[i].name, pending, sizeof pending) && strcmp(wanted, pending) == 0)
            return true;
    return false;
}

// Notes the failure of copy i, unless one earlier in the list has failed
// already: that one ends the run.
static void notefailed(queueresult *result, int *failedat, int i, const pendingcopy *copy, const char *what,
                       int err)
{
    if (*failedat >= 0 && *failedat <= i)
        return;
    *failedat = i;
    result->what = what;
    result->error = err ? err : EIO;
    composetext(result->name, sizeof result->name, "%s", copy->name);
}

static const char forcefailed[] = "cannot force the new copy to the disk";
static const char dirfailed[] = "cannot force the directory of the new copy to the disk";

// One fdatasync for each file system whose copies before *end were waited
// for (FORCE_SHARED), on its last such copy: the journal commit that it
// makes, and the flush of the disk's cache that comes with it, carry all of
// them.
static void forceshared(copyqueue *queue, int *end, queueresult *result, int *failedat)
{
    for (int i = *end - 1; i >= 0; i--) {
        pendingcopy *copy = &queue->copies[i];
        if (copy->forcing != FORCE_SHARED)
            continue;
        bool later = false;
        for (int j = i + 1; j < *end && !later; j++)
            later = queue->copies[j].forcing == FORCE_SHARED && queue->copies[j].device == copy->device;
        if (later || forcebody(&copy->body))
            continue;
        // Which copies the failure concerns cannot be told: each waited copy
        // before this one on its file system is forced on its own, in order,
        // and the first that fails, or this one, ends the batch. This one is
        // not asked again: it has reported its error once and would not
        // report it again.
        int stop = i;
        for (int j = 0; j < i && stop == i; j++) {
            pendingcopy *before = &queue->copies[j];
            if (before->forcing == FORCE_SHARED && before->device == copy->device && !forcebody(&before->body))
                stop = j;
        }
        notefailed(result, failedat, stop, &queue->copies[stop], forcefailed, queue->copies[stop].body.error);
        *end = stop;
        i = stop;
    }
}

// Forces a directory, so that the renames made in it are on the disk; a
// file system that cannot force a directory counts as done. 0, or errno.
static int forcedirectory(const char *dir)
{
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = fsync(fd) == 0 || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS ? 0 : errno;
    close(fd);
    return err;
}

// True when the journal of copy's file system puts its rename on the disk
// before any later one on device: the same file system, one that shares
// its forcing.
static bool journalorders(const pendingcopy *copy, dev_t device)
{
    return copy->forcing == FORCE_SHARED && copy->device == device;
}

void completequeue(copyqueue *queue, queueresult *result)
{
    memset(result, 0, sizeof *result);
    int failedat = -1;
    int end = queue->count;
    // Where one fdatasync serves the batch, each copy's write-back is
    // waited for first. A copy that fails ends the batch, but never lets
    // one before it go unforced.
    for (int i = 0; i < end; i++) {
        pendingcopy *copy = &queue->copies[i];
        if (copy->forcing == FORCE_SHARED && !waitbody(&copy->body)) {
            notefailed(result, &failedat, i, copy, forcefailed, copy->body.error);
            end = i;
        }
    }
    forceshared(queue, &end, result, &failedat);
    // In place in the order of the list; the copies from a failed one on
    // are dropped. Where each copy is forced on its own, it is named,
    // forced and renamed in turn, so that a killed run leaves at most one
    // temporary name. Renames reach the disk in the order of the list only
    // where one journal orders them: where none does (another directory on a
    // file system without one, or another file system), the directory of
    // the renames before is forced first, and the last directory before the
    // list takes its place.
    char lastdir[256] = "", dir[256];
    int last = -1; // the copy last put in place
    for (int i = 0; i < queue->count; i++) {
        pendingcopy *copy = &queue->copies[i];
        if (i >= end) {
            dropbody(&copy->body);
            continue;
        }
        if (!copydirectory(&copy->body, dir, sizeof dir))
            dir[0] = '\0';
        if (last >= 0 && strcmp(dir, lastdir) != 0 && !journalorders(&queue->copies[last], copy->device)) {
            if (int err = forcedirectory(lastdir)) {
                notefailed(result, &failedat, last, &queue->copies[last], dirfailed, err);
                end = i;
                dropbody(&copy->body);
                continue;
            }
        }
        bool each = copy->forcing == FORCE_EACH;
        if (each ? placeforced(&copy->body, FORCE_EACH) : placebody(&copy->body)) {
            result->placed++;
            memcpy(lastdir, dir, sizeof dir);
            last = i;
        } else {
            notefailed(result, &failedat, i, copy, copy->body.error ? forcefailed : "cannot put the new copy in place",
                       copy->body.error ? copy->body.error : errno);
            end = i;
        }
    }
    if (last >= 0 && !journalorders(&queue->copies[last], queue->listdevice)) {
        if (int err = forcedirectory(lastdir))
            notefailed(result, &failedat, last, &queue->copies[last], dirfailed, err);
    }
    queue->count = 0;
    queue->bytes = 0;
}
