// The file that one body is written into: made, written, forced, named,
// put in place or dropped.

#include "bodyfile.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "durability.h"
#include "text.h"

// The directory of path: what stands before its last slash, or ".".
static bool directoryof(const char *path, char *dir, size_t size)
{
    const char *slash = strrchr(path, '/');
    if (!slash)
        return composetext(dir, size, ".");
    return composetext(dir, size, "%.*s", static_cast<int>(slash - path), path);
}

bool temporaryname(const char *copypath, char *out, size_t size)
{
    // FNV-1a over the last component, with a few words of our own first so
    // that the six characters are ours alone, then mixed (splitmix64) so
    // that every bit of the name moves every character.
    const char *slash = strrchr(copypath, '/');
    uint64_t hash = 14695981039346656037ULL;
    for (const char *at = "updfetch temporary name:"; *at; at++)
        hash = (hash ^ static_cast<unsigned char>(*at)) * 1099511628211ULL;
    for (const char *at = slash ? slash + 1 : copypath; *at; at++)
        hash = (hash ^ static_cast<unsigned char>(*at)) * 1099511628211ULL;
    hash ^= hash >> 30;
    hash *= 0xbf58476d1ce4e5b9ULL;
    hash ^= hash >> 27;
    hash *= 0x94d049bb133111ebULL;
    hash ^= hash >> 31;
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    char mark[7];
    for (int i = 0; i < 6; i++) {
        mark[i] = letters[hash % 62];
        hash /= 62;
    }
    mark[6] = '\0';
    return composetext(out, size, "%s.%s", copypath, mark);
}

// A file without a name is given one by linking /proc/self/fd/N, which
// needs no capability (AT_EMPTY_PATH would). Without /proc the file could
// never be put in place, so it is not made.
static bool canlinkunnamed()
{
    return access("/proc/self/fd", X_OK) == 0;
}

// O_TMPFILE is refused by a file system that has no unnamed files (NFS,
// some FUSE file systems) with EOPNOTSUPP, and by a kernel that does not
// know it with EISDIR.
static bool nounnamedfiles(int err)
{
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

bool openbody(const char *name, char *buffer, size_t buffersize, bodyfile *body)
{
    memset(body, 0, sizeof *body);
    body->fd = -1;
    name = withinlocaldir(name);
    char dir[256];
    if (!composetext(body->copypath, sizeof body->copypath, "%s", *name ? name : ".") ||
        !temporaryname(name, body->temppath, sizeof body->temppath) ||
        !directoryof(body->temppath, dir, sizeof dir)) {
        errno = ENAMETOOLONG;
        return false;
    }
    // What a killed run, or a power cut, left under the temporary name is
    // an earlier run's: the name says so.
    if (canlinkunnamed()) {
        body->fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (body->fd < 0 && !nounnamedfiles(errno))
            return false;
        if (body->fd >= 0)
            unlink(body->temppath);
    }
    if (body->fd < 0) {
        // Asked only when it is there: on FUSE or NFS each asking costs a
        // round trip.
        body->fd = open(body->temppath, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        if (body->fd < 0 && errno == EEXIST && unlink(body->temppath) == 0)
            body->fd = open(body->temppath, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        if (body->fd < 0)
            return false;
        body->named = true;
    }
    body->buffer = buffer;
    body->buffersize = buffersize;
    return true;
}

// Asks the kernel to write a range of the file, or wait for it; a length
// of 0 would mean "to the end of the file", so an empty range asks nothing.
// An error reported here may not be reported again by fdatasync.
static bool syncrange(int fd, off_t from, off_t length, unsigned int flags)
{
    if (length == 0)
        return true;
    return sync_file_range(fd, from, length, flags) == 0 || cannotforce(errno);
}

// Keeps the errno of the first step of a body that failed.
static void noteerror(bodyfile *body, int err)
{
    if (!body->error)
        body->error = err ? err : EIO;
}

// Starts the write-back of [writeback, end) and waits for the step before
// it: the disk works while the network does, the force at the end has
// little more than two steps left to wait for, and a large body never fills
// the page cache with data that waits for the disk.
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

// Writes what the buffer holds to the file.
static bool flushbuffer(bodyfile *body)
{
    size_t done = 0;
    while (done < body->buffered) {
        ssize_t n = write(body->fd, body->buffer + done, body->buffered - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            noteerror(body, n < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<size_t>(n);
        body->written += n;
    }
    body->buffered = 0;
    if (body->written - body->writeback >= WRITEBACK_STEP)
        writebackstep(body, body->written);
    return true;
}

size_t writebody(char *data, size_t size, size_t nmemb, void *userp)
{
    bodyfile *body = static_cast<bodyfile *>(userp);
    size_t total = size * nmemb;
    if (body->error)
        return 0;
    for (size_t done = 0; done < total;) {
        size_t n = body->buffersize - body->buffered;
        if (n > total - done)
            n = total - done;
        memcpy(body->buffer + body->buffered, data + done, n);
        body->buffered += n;
        done += n;
        if (body->buffered == body->buffersize && !flushbuffer(body))
            return 0;
    }
    return total;
}

bool finishbody(bodyfile *body)
{
    bool whole = !body->lost && !body->error && flushbuffer(body);
    body->buffer = nullptr;
    // The time is set after the last write, which would otherwise move it.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {body->copytime, 0}};
    if (whole && futimens(body->fd, times) != 0) {
        noteerror(body, errno);
        whole = false;
    }
    if (!whole)
        noteerror(body, 0);
    return whole;
}

bool startwriteback(bodyfile *body)
{
    if (syncrange(body->fd, body->writeback, body->written - body->writeback, SYNC_FILE_RANGE_WRITE)) {
        body->writeback = body->written;
        return true;
    }
    noteerror(body, errno);
    return false;
}

bool forcebody(bodyfile *body)
{
    if (fdatasync(body->fd) == 0 || cannotforce(errno))
        return true;
    noteerror(body, errno);
    return false;
}

bool waitbody(bodyfile *body)
{
    if (body->written == 0)
        return true;
    if (sync_file_range(body->fd, 0, body->written,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0)
        return true;
    // A file system that cannot write a range on request is left to force
    // the body itself.
    if (cannotforce(errno))
        return forcebody(body);
    noteerror(body, errno);
    return false;
}

// The path through which the unnamed file of fd can be linked.
static void fdpath(int fd, char *path, size_t size)
{
    composetext(path, size, "/proc/self/fd/%d", fd);
}

// Links the unnamed file of fd under path; a file under that name is
// taken for a leftover when its name is a temporary one.
static bool linkunnamed(int fd, const char *path, bool temporary)
{
    char from[64];
    fdpath(fd, from, sizeof from);
    if (linkat(AT_FDCWD, from, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno != EEXIST || !temporary || unlink(path) != 0)
        return false;
    return linkat(AT_FDCWD, from, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0;
}

bool namebody(bodyfile *body)
{
    if (!body->named)
        body->named = linkunnamed(body->fd, body->temppath, true);
    return body->named;
}

bool placebody(bodyfile *body, int *hold)
{
    if (hold) {
        // O_PATH opens anything, reads nothing, and needs no permission on
        // the file itself.
        *hold = body->hadcopy ? open(body->copypath, O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
    }
    bool placed = false, viatemporary = true;
    // Where there was no copy, the link itself puts the file in place.
    if (!body->named && !body->hadcopy) {
        placed = linkunnamed(body->fd, body->copypath, false);
        viatemporary = !placed && errno == EEXIST;
    }
    // A run killed between link and rename leaves this one name, which the
    // next run removes.
    if (viatemporary && namebody(body)) {
        placed = renameat(AT_FDCWD, body->temppath, AT_FDCWD, body->copypath) == 0;
        int err = errno;
        if (!placed)
            unlink(body->temppath);
        errno = err;
    }
    int err = errno;
    close(body->fd);
    body->fd = -1;
    if (!placed && hold && *hold >= 0) {
        close(*hold);
        *hold = -1;
    }
    errno = err;
    return placed;
}

void dropbody(bodyfile *body)
{
    if (body->fd < 0)
        return;
    close(body->fd);
    body->fd = -1;
    if (body->named)
        unlink(body->temppath);
}

bool copydirectory(const bodyfile *body, char *dir, size_t size)
{
    return directoryof(body->temppath, dir, size);
}
