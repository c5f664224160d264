#include "durability.h"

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
// batch: ext4 with a journal (data=ordered or data=writeback) and XFS.
// Waiting for a copy's write-back (sync_file_range) puts its data on the
// disk and its block allocation into the journal; one fdatasync then
// commits the journal, whose commit flushes the disk's cache first, and
// every later transaction, the renames among them, is replayed after a
// power cut only if that one is. A power-cut model that replays every
// write and flush, cut at every point with any subset of the writes after
// the last flush kept, found every copy old or whole on both.
//
// Everywhere else each copy is forced on its own (FORCE_EACH):
// - ext4 without a journal: fdatasync writes that file's inode alone;
//   nothing orders the other copies' inodes before the directory block that
//   names them, and a whole batch can vanish at a cut;
// - FUSE, NFS, CIFS, virtiofs: each file is committed by its own fsync, and
//   sync_file_range has nothing to write;
// - btrfs: its fsync logs the file it is given; nothing here shows that it
//   orders the other copies of a batch before their renames;
// - tmpfs: nothing to force, so forcing each costs nothing;
// - any file system not named here, or one whose journal cannot be seen.
// Without a journal nothing orders the renames either, so the directory is
// forced after a batch's renames and before the list takes its place.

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

int forcingof(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return FORCE_EACH;
    unsigned long type = static_cast<unsigned long>(fs.f_type);
    if (type == XFS_MAGIC)
        return FORCE_SHARED;
    if (type == EXT4_MAGIC && ext4hasjournal(fd))
        return FORCE_SHARED;
    return FORCE_EACH;
}
