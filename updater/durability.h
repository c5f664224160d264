#pragma once

// How the new copies of a list run are forced to the disk before the
// renames that put them in place: one decision, made per file system.
// durability.cpp gives the reasoning and the file systems it was shown on.
enum forcing {
    // Each copy's own fdatasync before its rename, and the directory forced
    // after the batch's renames. Safe everywhere; the default.
    FORCE_EACH = 0,
    // Each copy's write-back waited for, then one fdatasync on the file
    // system for the whole batch. Only where a journal orders every waited
    // copy before the renames that follow.
    FORCE_SHARED = 1,
};

// The forcing for new files on the file system that holds the open file
// fd. FORCE_EACH whenever the kernel does not show what FORCE_SHARED rests
// on.
int forcingof(int fd);
