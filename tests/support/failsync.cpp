// Preloaded into the updater by tests.
//
// FAILSYNC_CALL names the call (fdatasync, fsync or sync_file_range) that
// fails with the errno that FAILSYNC_ERRNO gives, as a failing disk, a full
// one, or a file system that cannot sync at all makes it fail; with
// FAILSYNC_MATCH, only for a file whose path holds that text. The other
// calls do their real work.
//
// FAILSYNC_SKIP lists calls ("fdatasync,fsync,sync_file_range") that
// return success and do nothing: the updater as if it forced nothing to
// the disk.
//
// FAILSYNC_PAUSEAT lists calls of fdatasync or rename by number
// ("fdatasync:2,rename:40": the second fdatasync and the fortieth rename
// of the process): before each of them the call creates CALL-N in the
// directory FAILSYNC_PAUSEDIR and waits until go-CALL-N appears there, so
// that a test can see the disk as a power cut at that moment would leave
// it.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static bool matches(int fd)
{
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

extern "C" int fdatasync(int fd)
{
    static long calls = 0;
    pauseif("fdatasync", ++calls);
    if (skipped("fdatasync"))
        return 0;
    if (failing("fdatasync", fd))
        return -1;
    auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
    return real(fd);
}

extern "C" int fsync(int fd)
{
    if (skipped("fsync"))
        return 0;
    if (failing("fsync", fd))
        return -1;
    auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}

extern "C" int sync_file_range(int fd, off_t from, off_t length, unsigned int flags)
{
    if (skipped("sync_file_range"))
        return 0;
    if (failing("sync_file_range", fd))
        return -1;
    auto real = reinterpret_cast<int (*)(int, off_t, off_t, unsigned int)>(dlsym(RTLD_NEXT, "sync_file_range"));
    return real(fd, from, length, flags);
}

extern "C" int rename(const char *from, const char *to)
{
    static long calls = 0;
    pauseif("rename", ++calls);
    auto real = reinterpret_cast<int (*)(const char *, const char *)>(dlsym(RTLD_NEXT, "rename"));
    return real(from, to);
}
