#include "durability.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "text.h"

// A rename that reaches the disk before the data of the file it names
// leaves, after a power cut, an empty or partial file under the copy's
// name; a run that then puts its list in place would take it for current
// for good. Every new copy's data must therefore be on the disk, and the
// disk told to keep it, before its rename can be.
//
// FORCE_SHARED, one fdatasync for a batch, holds where a journal orders the
// batch: ext4 with a journal (data=ordered, the default, or data=journal)
// and XFS. Waiting for a copy's write-back (sync_file_range) puts its data
// on the disk and its block allocation into the journal; one fdatasync then
// commits the journal, whose commit flushes the disk's cache first, and
// every later transaction, the renames among them, is replayed after a
// power cut only if that one is. Both also keep the blocks that a rename
// frees (those of the old copy) from new data until the journal has
// committed the rename. A power-cut model that replays every write and
// flush, cut at every flush and between them with subsets of the writes
// after the last flush kept, found every copy old or whole on both, the new
// ones the first of the list.
//
// Everywhere else each copy is forced on its own (FORCE_EACH):
// - ext4 with data=writeback: its journal does not hold back freed data
//   blocks, so the next batch's data can land in an old copy's blocks while
//   the rename that freed them is not yet on the disk;
// - ext4 without a journal: fdatasync writes that file's inode alone;
//   nothing orders the other copies' inodes before the directory block that
//   names them, and a whole batch can vanish at a cut;
// - FUSE, NFS, CIFS, virtiofs: each file is committed by its own fsync, and
//   sync_file_range has nothing to write;
// - btrfs: its fsync logs the file it is given, and the rename of a file
//   so logged goes to the disk with the next fsync of anything, ahead of
//   the renames before it;
// - tmpfs: nothing to force, so forcing each costs nothing;
// - any file system not named here, or one whose journal or mount options
//   cannot be seen.
// Nothing orders the renames there either, so each directory is forced once
// the renames in it are done (copyqueue.cpp), before those in the next
// directory and before the list takes its place.

enum : unsigned long {
    EXT4_MAGIC = 0xEF53, // ext2, ext3 and ext4 alike
    XFS_MAGIC = 0x58465342,
};

// ext4 shows per device whether it has a journal: journal_task holds the
// journal thread's PID, or "<none>". /proc/fs/jbd2 would say as much, but a
// sandboxed service may not see /proc/fs.
static bool ext4hasjournal(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    char link[64], target[256], path[320];
    if (!composetext(link, sizeof link, "/sys/dev/block/%u:%u", major(st.st_dev), minor(st.st_dev)))
        return false;
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    const char *slash = strrchr(target, '/');
    const char *device = slash ? slash + 1 : target;
    if (!composetext(path, sizeof path, "/sys/fs/ext4/%s/journal_task", device))
        return false;
    int task = open(path, O_RDONLY | O_CLOEXEC);
    if (task < 0)
        return false;
    char text[32];
    ssize_t got = read(task, text, sizeof text - 1);
    close(task);
    if (got <= 0)
        return false;
    text[got] = '\0';
    return text[0] >= '0' && text[0] <= '9';
}

// The mount of the file system that holds fd reads data=writeback, or
// cannot be told.
static bool ext4writeback(int fd)
{
    struct stat st;
    FILE *mounts = fstat(fd, &st) == 0 ? fopen("/proc/self/mountinfo", "re") : nullptr;
    if (!mounts)
        return true;
    char device[32];
    composetext(device, sizeof device, " %u:%u ", major(st.st_dev), minor(st.st_dev));
    // "36 35 98:0 /root /mount rw master:1 - ext4 /dev/sda1 rw,data=writeback"
    bool writeback = true, linestart = true;
    char line[4096];
    while (fgets(line, sizeof line, mounts)) {
        const char *separator = strstr(line, " - ");
        const char *found = strstr(line, device);
        if (linestart && found && separator && found < separator) {
            writeback = strstr(separator, "data=writeback") != nullptr;
            break;
        }
        linestart = strchr(line, '\n') != nullptr;
    }
    fclose(mounts);
    return writeback;
}

int forcingof(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return FORCE_EACH;
    unsigned long type = static_cast<unsigned long>(fs.f_type);
    if (type == XFS_MAGIC)
        return FORCE_SHARED;
    if (type == EXT4_MAGIC && ext4hasjournal(fd) && !ext4writeback(fd))
        return FORCE_SHARED;
    return FORCE_EACH;
}
