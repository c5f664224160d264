#pragma once

// One run at a time on a local directory: the lock and the wait for it.

#include <sys/types.h>

// A run holds flock(2) on the directory's own descriptor from before it
// writes anything there to its end. The kernel drops the lock with the last
// descriptor, when the run ends however it ends (a kill, a power cut), so
// no lock outlives its run, and nothing of it stands in the directory.
// Anyone who may open the directory may take the lock: a run by hand as
// root waits for the timer's run as another user, and the other way round.

enum lockoutcome {
    LOCK_TAKEN,   // the run holds the directory
    LOCK_TIMEOUT, // another process held it for the whole wait
    LOCK_STOPPED, // a stop signal came during the wait
    LOCK_REFUSED, // the file system refuses flock on it: the run goes on unlocked
};

struct lockwait {
    pid_t holder; // the process that holds the lock, as /proc/locks names it; 0 when it does not
    int err;      // LOCK_REFUSED: flock's errno
};

// Takes the lock on the directory open as fd, waiting at most seconds for
// another holder to let go; a stop signal ends the wait at once.
lockoutcome lockdirectory(int fd, int seconds, lockwait *wait);

// The process that holds an flock(2) lock on the file open as fd, read
// from /proc/locks (the lock's device and inode); 0 when none is listed, or
// the holder lives in a PID namespace that this process cannot see.
pid_t lockholder(int fd);
