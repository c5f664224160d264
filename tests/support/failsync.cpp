// Preloaded into the updater by tests.
//
// FAILSYNC_CALL names the call that fails with the errno that
// FAILSYNC_ERRNO gives, as a failing disk, a full one, or a file system
// that cannot sync at all makes it fail: fdatasync, fsync (of anything),
// fsync_dir (only an fsync of a directory), syncfs, sync_file_range (any),
// or sync_file_range_wait (only one that waits for the write-back to end).
// With FAILSYNC_MATCH, only for a file whose path holds that text; with
// FAILSYNC_SIZE, only for a file of that many bytes (a file without a name
// has no path to match). The other calls do their real work.
//
// FAILSYNC_SKIP lists calls ("fdatasync,fsync,syncfs,sync_file_range") that
// return success and do nothing: the updater as if it forced nothing to
// the disk. fsync_dir skips only the fsyncs of directories, and syncfs_dir
// only the syncs of a file system asked through a directory: the updater
// as if it forced its copies but never the renames that put them in place
// (it forces a copy through the copy's own file, and renames through their
// directory).
//
// FAILSYNC_LOG names a file that gets one line for each of these calls and
// for each link and rename, in the order of the calls:
// "fdatasync size=N", "fsync size=N", "sync_file_range size=N",
// "sync_file_range_wait size=N" (the file's size; " directory" appended to
// an fsync of a directory, and " failed" when the call fails), "syncfs"
// (" directory" and " failed" appended likewise), "link NAME", "rename
// NAME" (the last component of the new name).
//
// FAILSYNC_CALL=flock makes flock fail likewise, as a file system that
// refuses locks does.
//
// FAILSYNC_PAUSEAT lists calls by number ("fdatasync:2,place:40": the
// second fdatasync and the fortieth placing of the process; fsync counts
// every fsync, fsync_dir those of directories, syncfs its own calls; a
// placing being a rename, or a link under a name that is not a temporary
// one "name.XXXXXX"): before each of them the call creates CALL-N in the
// directory FAILSYNC_PAUSEDIR and waits until go-CALL-N appears there, so
// that a test can see the disk as a power cut, or a kill, at that moment
// would leave it.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static off_t sizeof_fd(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}

static bool matches(int fd)
{
    const char *size = getenv("FAILSYNC_SIZE");
    if (size && sizeof_fd(fd) != atol(size))
        return false;
    const char *match = getenv("FAILSYNC_MATCH");
    if (!match)
        return true;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0)
        return false;
    path[n] = '\0';
    return strstr(path, match) != nullptr;
}

static bool failing(const char *call, int fd)
{
    const char *which = getenv("FAILSYNC_CALL");
    if (!which || strcmp(which, call) != 0 || !matches(fd))
        return false;
    const char *err = getenv("FAILSYNC_ERRNO");
    errno = err ? atoi(err) : EIO;
    return true;
}

static const char *lastcomponent(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

static void logline(const char *line)
{
    const char *path = getenv("FAILSYNC_LOG");
    if (!path)
        return;
    int saved = errno;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, line, strlen(line));
        close(fd);
    }
    errno = saved;
}

static bool isdirectory(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

static void logcall(const char *call, int fd, bool failed)
{
    char line[256];
    snprintf(line, sizeof line, "%s size=%lld%s%s\n", call, static_cast<long long>(sizeof_fd(fd)),
             isdirectory(fd) ? " directory" : "", failed ? " failed" : "");
    logline(line);
}

static void logname(const char *call, const char *path)
{
    char line[4096];
    snprintf(line, sizeof line, "%s %s\n", call, lastcomponent(path));
    logline(line);
}

// "name.XXXXXX": a dot and six letters or digits at the end.
static bool temporaryname(const char *path)
{
    const char *name = lastcomponent(path);
    size_t len = strlen(name);
    if (len < 7 || name[len - 7] != '.')
        return false;
    for (size_t i = len - 6; i < len; i++)
        if (!isalnum(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

static bool skipped(const char *call)
{
    const char *skip = getenv("FAILSYNC_SKIP");
    size_t len = strlen(call);
    for (const char *p = skip; p && *p;) {
        const char *end = strchr(p, ',');
        size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
        if (n == len && strncmp(p, call, len) == 0)
            return true;
        p = end ? end + 1 : p + n;
    }
    return false;
}

static void pauseif(const char *call, long number)
{
    const char *at = getenv("FAILSYNC_PAUSEAT");
    const char *dir = getenv("FAILSYNC_PAUSEDIR");
    if (!at || !dir)
        return;
    char wanted[64];
    snprintf(wanted, sizeof wanted, "%s:%ld", call, number);
    for (const char *p = at; *p;) {
        const char *end = strchr(p, ',');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        if (len == strlen(wanted) && strncmp(p, wanted, len) == 0) {
            char marker[4096], go[4096];
            snprintf(marker, sizeof marker, "%s/%s-%ld", dir, call, number);
            snprintf(go, sizeof go, "%s/go-%s-%ld", dir, call, number);
            close(open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            struct stat st;
            for (int i = 0; i < 6000 && stat(go, &st) != 0; i++)
                usleep(10000);
            return;
        }
        p = end ? end + 1 : p + len;
    }
}

static std::atomic<long> placings = 0;

template <typename F> static F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

extern "C" int fdatasync(int fd)
{
    static std::atomic<long> calls = 0;
    pauseif("fdatasync", ++calls);
    if (skipped("fdatasync"))
        return 0;
    bool failed = failing("fdatasync", fd) || real<int (*)(int)>("fdatasync")(fd) != 0;
    logcall("fdatasync", fd, failed);
    return failed ? -1 : 0;
}

extern "C" int fsync(int fd)
{
    static std::atomic<long> calls = 0, directorycalls = 0;
    const bool directory = isdirectory(fd);
    pauseif("fsync", ++calls);
    if (directory)
        pauseif("fsync_dir", ++directorycalls);
    if (skipped("fsync") || (directory && skipped("fsync_dir")))
        return 0;
    bool failed = failing("fsync", fd) || (directory && failing("fsync_dir", fd)) ||
                  real<int (*)(int)>("fsync")(fd) != 0;
    logcall("fsync", fd, failed);
    return failed ? -1 : 0;
}

extern "C" int syncfs(int fd)
{
    static std::atomic<long> calls = 0;
    const bool directory = isdirectory(fd);
    pauseif("syncfs", ++calls);
    if (skipped("syncfs") || (directory && skipped("syncfs_dir")))
        return 0;
    bool failed = failing("syncfs", fd) || real<int (*)(int)>("syncfs")(fd) != 0;
    char line[64];
    snprintf(line, sizeof line, "syncfs%s%s\n", directory ? " directory" : "", failed ? " failed" : "");
    logline(line);
    return failed ? -1 : 0;
}

extern "C" int sync_file_range(int fd, off_t from, off_t length, unsigned int flags)
{
    const bool waits = flags & SYNC_FILE_RANGE_WAIT_AFTER;
    const char *call = waits ? "sync_file_range_wait" : "sync_file_range";
    if (skipped("sync_file_range"))
        return 0;
    bool failed = failing("sync_file_range", fd) || (waits && failing("sync_file_range_wait", fd)) ||
                  real<int (*)(int, off_t, off_t, unsigned int)>("sync_file_range")(fd, from, length, flags) != 0;
    logcall(call, fd, failed);
    return failed ? -1 : 0;
}

extern "C" int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags)
{
    if (!temporaryname(newpath))
        pauseif("place", ++placings);
    int result = real<int (*)(int, const char *, int, const char *, int)>("linkat")(olddirfd, oldpath, newdirfd,
                                                                                     newpath, flags);
    if (result == 0)
        logname("link", newpath);
    return result;
}

extern "C" int renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath)
{
    pauseif("place", ++placings);
    int result = real<int (*)(int, const char *, int, const char *)>("renameat")(olddirfd, oldpath, newdirfd, newpath);
    if (result == 0)
        logname("rename", newpath);
    return result;
}

extern "C" int rename(const char *from, const char *to)
{
    pauseif("place", ++placings);
    int result = real<int (*)(const char *, const char *)>("rename")(from, to);
    if (result == 0)
        logname("rename", to);
    return result;
}

extern "C" int flock(int fd, int operation)
{
    if (failing("flock", fd))
        return -1;
    return real<int (*)(int, int)>("flock")(fd, operation);
}
