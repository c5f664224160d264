// Preloaded into the updater by tests: fdatasync fails with the errno that
// FAILSYNC_ERRNO gives, as a failing disk, a full one, or a file system that
// cannot sync at all makes it fail.

#include <cerrno>
#include <cstdlib>

extern "C" int fdatasync(int)
{
    const char *err = getenv("FAILSYNC_ERRNO");
    errno = err ? atoi(err) : EIO;
    return -1;
}
