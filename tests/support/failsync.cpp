// Preloaded into the updater by tests: the call that FAILSYNC_CALL names
// (fdatasync or sync_file_range) fails with the errno that FAILSYNC_ERRNO
// gives, as a failing disk, a full one, or a file system that cannot sync at
// all makes it fail. The other call does its real work.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

static bool failing(const char *call)
{
    const char *which = getenv("FAILSYNC_CALL");
    if (!which || strcmp(which, call) != 0)
        return false;
    const char *err = getenv("FAILSYNC_ERRNO");
    errno = err ? atoi(err) : EIO;
    return true;
}

extern "C" int fdatasync(int fd)
{
    if (failing("fdatasync"))
        return -1;
    auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
    return real(fd);
}

extern "C" int sync_file_range(int fd, off_t from, off_t length, unsigned int flags)
{
    if (failing("sync_file_range"))
        return -1;
    auto real = reinterpret_cast<int (*)(int, off_t, off_t, unsigned int)>(dlsym(RTLD_NEXT, "sync_file_range"));
    return real(fd, from, length, flags);
}
