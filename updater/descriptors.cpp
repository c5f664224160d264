// The file descriptors that a run has left.

#include "descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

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
