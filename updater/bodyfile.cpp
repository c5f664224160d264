#include "bodyfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "durability.h"
#include "stopsignal.h"
#include "text.h"

// The directory of path: what stands before its last slash, or ".".
static bool directoryof(const char *path, char *dir, size_t size)
{
    const char *slash = strrchr(path, '/');
    if (!slash)
        return composetext(dir, size, ".");
    return composetext(dir, size, "%.*s", static_cast<int>(slash - path), path);
}

// Replaces the last six characters of path with random letters and digits,
// as mkstemp does.
static void randomsuffix(char *path)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6] = {};
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Any spread will do: a name in use is tried again.
        unsigned long seed = static_cast<unsigned long>(getpid()) ^ static_cast<unsigned long>(time(nullptr)) ^
                             reinterpret_cast<unsigned long>(path);
        for (unsigned char &b : bytes) {
            seed = seed * 6364136223846793005UL + 1442695040888963407UL;
            b = static_cast<unsigned char>(seed >> 56);
        }
    }
    char *six = path + strlen(path) - 6;
    for (size_t i = 0; i < sizeof bytes; i++)
        six[i] = letters[bytes[i] % (sizeof letters - 1)];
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
    // A name that begins with a slash lies in the local directory too.
    while (*name == '/')
        name++;
    char dir[256];
    if (!composetext(body->copypath, sizeof body->copypath, "%s", *name ? name : ".") ||
        !composetext(body->temppath, sizeof body->temppath, "%s.XXXXXX", name) ||
        !directoryof(body->temppath, dir, sizeof dir)) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (canlinkunnamed()) {
        body->fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (body->fd < 0 && !nounnamedfiles(errno))
            return false;
    }
    if (body->fd < 0) {
        body->fd = mkostemp(body->temppath, O_CLOEXEC);
        if (body->fd < 0)
            return false;
        body->named = true;
    }
    body->buffer = buffer;
    body->buffersize = buffersize;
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
    // The rest of the body goes to the disk while the run goes on.
    if (whole && !syncrange(body->fd, body->writeback, body->written - body->writeback, SYNC_FILE_RANGE_WRITE)) {
        noteerror(body, errno);
        whole = false;
    }
    if (!whole)
        noteerror(body, 0);
    return whole;
}

bool forcebody(bodyfile *body)
{
    if (fdatasync(body->fd) == 0 || cannotsync(errno))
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
    if (cannotsync(errno))
        return forcebody(body);
    noteerror(body, errno);
    return false;
}

// Links the unnamed file under a temporary name beside the copy; a name
// already taken is drawn again.
static bool linktemporary(bodyfile *body, const char *fdpath)
{
    for (int tries = 0; tries < 100; tries++) {
        randomsuffix(body->temppath);
        if (linkat(AT_FDCWD, fdpath, AT_FDCWD, body->temppath, AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// The path through which the unnamed file of fd can be linked.
static void fdpath(int fd, char *path, size_t size)
{
    composetext(path, size, "/proc/self/fd/%d", fd);
}

bool namebody(bodyfile *body)
{
    if (body->named)
        return true;
    char path[64];
    fdpath(body->fd, path, sizeof path);
    body->named = linktemporary(body, path);
    return body->named;
}

// Puts the body in place; see placebody.
static bool placeheld(bodyfile *body)
{
    bool placed = false, viatemporary = true;
    // Where there was no copy, the link itself puts the file in place.
    if (!body->named && !body->hadcopy) {
        char path[64];
        fdpath(body->fd, path, sizeof path);
        placed = linkat(AT_FDCWD, path, AT_FDCWD, body->copypath, AT_SYMLINK_FOLLOW) == 0;
        viatemporary = !placed && errno == EEXIST;
    }
    // A run killed between link and rename leaves at most this one name.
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
    errno = err;
    return placed;
}

bool placebody(bodyfile *body)
{
    beginplacing();
    bool placed = placeheld(body);
    int err = errno;
    endplacing();
    errno = err;
    return placed;
}

bool placeforced(bodyfile *body, int forcing)
{
    beginplacing();
    bool placed = false;
    if (forcing == FORCE_EACH && !namebody(body))
        dropbody(body);
    else if (!forcebody(body))
        dropbody(body);
    else
        placed = placeheld(body);
    int err = errno;
    endplacing();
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

bool copyisdirectory(const bodyfile *body)
{
    struct stat st;
    return fstatat(AT_FDCWD, body->copypath, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool copydirectory(const bodyfile *body, char *dir, size_t size)
{
    return directoryof(body->temppath, dir, size);
}
