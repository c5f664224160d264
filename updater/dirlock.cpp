// One run at a time on a local directory: the lock and the wait for it.

#include "dirlock.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "pace.h"
#include "stopsignal.h"

// How often a waiting run tries again: it starts within this long of the
// holder's end. A blocking flock would take neither a bound nor a stop
// (the stop signals restart interrupted calls).
static const long RETRY_NANOSECONDS = 100 * 1000 * 1000;

lockoutcome lockdirectory(int fd, int seconds, lockwait *wait)
{
    memset(wait, 0, sizeof *wait);
    const double start = paceclock();
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return LOCK_TAKEN;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            wait->err = errno;
            return LOCK_REFUSED;
        }
        if (stoprequested()) {
            wait->holder = lockholder(fd);
            return LOCK_STOPPED;
        }
        if (paceclock() - start >= seconds) {
            wait->holder = lockholder(fd);
            return LOCK_TIMEOUT;
        }
        // A signal cuts the sleep short: the loop looks at it at once.
        struct timespec pause = {0, RETRY_NANOSECONDS};
        nanosleep(&pause, nullptr);
    }
}

pid_t lockholder(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    FILE *locks = fopen("/proc/locks", "re");
    if (!locks)
        return 0;
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a process that
    // waits for the lock has "->" after the number. Device numbers are hex.
    char line[256];
    pid_t holder = 0;
    while (holder == 0 && fgets(line, sizeof line, locks)) {
        char kind[16], mode[16], access[16];
        long pid;
        unsigned major_, minor_;
        uintmax_t inode;
        if (sscanf(line, "%*[^:]: %15s %15s %15s %ld %x:%x:%ju", kind, mode, access, &pid, &major_, &minor_, &inode) ==
                7 &&
            strcmp(kind, "FLOCK") == 0 && major_ == major(st.st_dev) && minor_ == minor(st.st_dev) &&
            inode == st.st_ino && pid > 0)
            holder = static_cast<pid_t>(pid);
    }
    fclose(locks);
    return holder;
}
