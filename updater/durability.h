#pragma once

// How each file system's new copies are forced to the disk.

#include <sys/types.h>

// How the new copies on one file system are forced to the disk before the
// renames that put them in place, and how those renames reach the disk:
// one decision a file system. durability.cpp gives the reasoning and the
// file systems it was shown on.
enum forcing {
    // Each copy's own fdatasync (several at once), then the renames in the
    // order of the list, then each directory that took renames forced. Safe
    // everywhere; the default.
    FORCE_EACH = 0,
    // Each copy's write-back waited for, one fdatasync for the batch, then
    // the renames: the journal orders every waited copy before them, and
    // each rename before anything later.
    FORCE_SHARED = 1,
    // One sync of the whole file system (syncfs) before the renames and one
    // after them: it commits everything before it, in order.
    FORCE_SYNCFS = 2,
    // Nothing outlives a power cut (tmpfs): the renames alone.
    FORCE_NONE = 3,
    // One sync of the whole file system before each batch's renames, where
    // that sync is a transaction that reaches the disk whole and in order:
    // it commits the renames of the batch before as well.
    FORCE_COMMIT = 4,
};

// The forcing for new files on the file system that holds the open file
// fd. FORCE_EACH whenever the kernel does not show what another one rests
// on.
int forcingof(int fd);

// True where the journal (or the transaction) puts a rename on the disk
// before anything that the run writes later, and keeps what the rename
// freed (the old copy's blocks and inode) from new data until then: the
// renames need no force of their own, and the old copies need not be held.
bool journalorders(int forcing);

// True where a batch's data is forced by a sync of the whole file system.
bool syncsfilesystem(int forcing);

// Syncs the file system that holds fd (FORCE_SYNCFS) so that everything
// written to it before the call is on the disk when it returns. 0, or
// errno.
int syncfilesystem(int fd);

// Forces the directory dir, so that the renames made in it are on the
// disk; a file system that cannot force a directory counts as done. 0, or
// errno.
int forcedirectory(const char *dir);

// A file system that cannot force data to the disk at all: the copy is
// then as safe as that file system makes it, and nothing fails for it.
bool cannotforce(int err);

// A run that was killed while its renames were being forced may leave them
// in memory, with the old copies' inodes and blocks already free again:
// where no journal keeps those from new data (ext4 without a journal, or
// with data=writeback), the file system that holds fd is synced before the
// run writes anything. With data=writeback, where others' dirty data would
// make that cost more than SYNCFS_DIRTY_BUDGET allows, only the directory fd
// is forced, which commits the journal; without a journal, where a
// directory's fsync commits nothing else, always the file system. 0, or
// errno.
int settleearlierruns(int fd);

// A sync of the file system writes what other programs left to be written
// there too. The bytes that the file system that holds fd has yet to
// write (ext4: its delayed allocations; btrfs: its data space reserved for
// writes not yet given extents); -1 where that cannot be told.
long long dirtybytes(int fd);

// True where the copies that a sync of the whole file system would force
// may be forced one by one instead (FORCE_EACH), when that sync would write
// much of other programs' data too: not on ext4 without a journal (see
// durability.cpp).
bool mayforceonebyone(int fd);

// What a batch may pay for others: where more than this waits to be
// written besides its own copies, its copies are forced one by one
// instead (where mayforceonebyone). Measured on ext4 (without a journal,
// where the budget is not applied since): a sync writes about 190 MB/s of
// others' data, and 64 copies forced one by one, 3 ms each, cost what a
// sync of about 38 MB does.
enum : long long { SYNCFS_DIRTY_BUDGET = 32LL << 20 };

// Where the bytes waiting cannot be told: a sync of the file system that
// takes longer than this has the file system's copies forced one by one
// for the rest of the run.
constexpr double SYNCFS_BUDGET_SECONDS = 0.5;
