// How each file system's new copies are forced to the disk, and why.

#include "durability.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <cstdlib>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "text.h"

// A rename that reaches the disk before the data of the file it names
// leaves, after a power cut, an empty or partial file under the copy's
// name; a run that then puts its list in place would take it for current
// for good. Every new copy's data must therefore be on the disk, and the
// disk told to keep it, before its rename can be. And a rename frees the
// old copy's inode and blocks: where nothing keeps them from new data until
// the rename is on the disk, a cut can leave the copy's name on the old
// inode with another file's data in it. So where no journal orders it, a
// rename is forced before the run writes anything that could take what it
// freed: the old copy is held open until then (its inode and blocks stay
// its own while it is open), and the run does not end before it.
//
// FORCE_SHARED, one fdatasync for a batch, holds where a journal orders the
// batch: ext4 with a journal (data=ordered, the default, or data=journal)
// and XFS. Waiting for a copy's write-back (sync_file_range) puts its data
// on the disk and its block allocation into the journal; one fdatasync then
// commits the journal, whose commit flushes the disk's cache first, and
// every later transaction, the renames among them, is replayed after a
// power cut only if that one is. Both also keep the blocks that a rename
// frees (those of the old copy) from new data until the journal has
// committed the rename, and write inodes only through the journal.
//
// FORCE_COMMIT, one sync of the file system before each batch's renames:
// btrfs. Its syncfs commits a transaction, which reaches the disk whole or
// not at all, after the data it refers to, and with it every rename made
// before it: a batch's sync also commits the renames of the batch before,
// in order, and a commit of the file system's own between two renames
// takes the first. It never writes over what is in use: the extents that
// a rename frees stay as they are until the commit that frees them is on
// the disk. So the renames wait for the next sync, as a journal's do.
// (fsync would not do: btrfs logs the one file it is given, and the rename
// of a file so logged goes to the disk with the next fsync of anything,
// ahead of the renames before it.)
//
// FORCE_SYNCFS, a sync of the file system before the renames and one after
// them, where that sync commits everything before it:
// - ext4 without a journal: syncfs writes every dirty data block and inode
//   of the file system and flushes the disk's cache; but it writes the
//   block device's own buffers (inode tables, bitmaps, directory blocks)
//   after that flush, so a second sync flushes them (syncfilesystem).
//   Nothing orders the renames among themselves.
// - ext4 with data=writeback: syncfs writes the data, then commits the
//   journal; its journal does not hold back freed data blocks, so the old
//   copies are held until the sync after the renames.
//
// Where a sync of the whole file system would write much of other
// programs' data too (dirtybytes), a batch is forced copy by copy instead,
// as FORCE_EACH does; but not on ext4 without a journal, where the
// power-cut model showed copies so forced holding another file's data
// after a cut (in about one list run in four): there the batch pays for
// the others' data.
//
// FORCE_EACH, each copy's own fdatasync, several at once:
// - FUSE, NFS, CIFS, virtiofs: each file is committed by its own fsync, and
//   neither sync_file_range nor syncfs need reach the server or daemon;
// - any file system not named here, or one whose journal or mount options
//   cannot be seen.
// Nothing orders the renames there, so each directory is forced once the
// renames in it are done, before those in the next directory and before
// the list takes its place. The copies are given their names before they
// are forced: a file system check deletes an inode forced with no link.
//
// FORCE_NONE: tmpfs and ramfs keep nothing through a power cut.
//
// A power-cut model that replays every write and flush, cut at every flush
// and between them with subsets of the writes after the last flush kept
// (tests/powercut_test.cpp), shows every copy old or whole on each of ext4
// with and without a journal, ext4 data=writeback, XFS, btrfs and bindfs
// over ext4, for list runs and -f runs, in directories of several blocks.

enum : unsigned long {
    EXT4_MAGIC = 0xEF53, // ext2, ext3 and ext4 alike
    XFS_MAGIC = 0x58465342,
    BTRFS_MAGIC = 0x9123683E,
    TMPFS_MAGIC = 0x01021994,
    RAMFS_MAGIC = 0x858458F6,
};

// Reads the first line of a small file of the kernel's (sysfs) into text.
// False when it cannot be read.
static bool readsysfs(const char *path, char *text, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t got = read(fd, text, size - 1);
    close(fd);
    if (got <= 0)
        return false;
    text[got] = '\0';
    return true;
}

// The path of a file of ext4's own directory in sysfs for the file system
// that holds fd: /sys/fs/ext4/DEVICE/what. False when it cannot be told.
static bool ext4sysfs(int fd, const char *what, char *path, size_t size)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    char link[64], target[256];
    if (!composetext(link, sizeof link, "/sys/dev/block/%u:%u", major(st.st_dev), minor(st.st_dev)))
        return false;
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    const char *slash = strrchr(target, '/');
    return composetext(path, size, "/sys/fs/ext4/%s/%s", slash ? slash + 1 : target, what);
}

// ext4 shows per device whether it has a journal: journal_task holds the
// journal thread's PID, or "<none>". /proc/fs/jbd2 would say as much, but a
// sandboxed service may not see /proc/fs.
static bool ext4hasjournal(int fd)
{
    char path[320], text[32];
    return ext4sysfs(fd, "journal_task", path, sizeof path) && readsysfs(path, text, sizeof text) &&
           text[0] >= '0' && text[0] <= '9';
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
    switch (type) {
    case XFS_MAGIC: return FORCE_SHARED;
    case BTRFS_MAGIC: return FORCE_COMMIT;
    case TMPFS_MAGIC:
    case RAMFS_MAGIC: return FORCE_NONE;
    case EXT4_MAGIC:
        // Without a journal, or with one that writes data back unordered.
        return ext4hasjournal(fd) && !ext4writeback(fd) ? FORCE_SHARED : FORCE_SYNCFS;
    default: return FORCE_EACH;
    }
}

// A decimal number that a sysfs file holds; -1 when there is none.
static long long readnumber(const char *path)
{
    char text[32];
    if (!readsysfs(path, text, sizeof text) || text[0] < '0' || text[0] > '9')
        return -1;
    return strtoll(text, nullptr, 10);
}

long long dirtybytes(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return -1;
    unsigned long type = static_cast<unsigned long>(fs.f_type);
    char path[320];
    if (type == EXT4_MAGIC) {
        // Data written but not yet given blocks: with delayed allocation,
        // nearly all that waits for the disk.
        long long blocks = ext4sysfs(fd, "delayed_allocation_blocks", path, sizeof path) ? readnumber(path) : -1;
        return blocks < 0 ? -1 : blocks * static_cast<long long>(fs.f_bsize);
    }
    if (type == BTRFS_MAGIC) {
        // Data space reserved for writes not yet given extents.
        btrfs_ioctl_fs_info_args info;
        memset(&info, 0, sizeof info);
        if (ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0)
            return -1;
        char uuid[40];
        const unsigned char *id = info.fsid;
        if (!composetext(uuid, sizeof uuid,
                         "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", id[0], id[1],
                         id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13],
                         id[14], id[15]) ||
            !composetext(path, sizeof path, "/sys/fs/btrfs/%s/allocation/data/bytes_may_use", uuid))
            return -1;
        return readnumber(path);
    }
    return -1;
}

bool journalorders(int forcing)
{
    return forcing == FORCE_SHARED || forcing == FORCE_COMMIT || forcing == FORCE_NONE;
}

bool syncsfilesystem(int forcing)
{
    return forcing == FORCE_SYNCFS || forcing == FORCE_COMMIT;
}

bool cannotforce(int err)
{
    return err == EINVAL || err == EOPNOTSUPP || err == ENOSYS;
}

bool mayforceonebyone(int fd)
{
    struct statfs fs;
    return fstatfs(fd, &fs) != 0 || static_cast<unsigned long>(fs.f_type) != EXT4_MAGIC || ext4hasjournal(fd);
}

int syncfilesystem(int fd)
{
    if (syncfs(fd) != 0)
        return cannotforce(errno) ? 0 : errno;
    // ext4 writes the block device's buffers (without a journal, the only
    // copy of its inode tables, bitmaps and directory blocks) after its
    // flush: a second sync flushes them, and writes little else.
    struct statfs fs;
    if (fstatfs(fd, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == EXT4_MAGIC && syncfs(fd) != 0)
        return cannotforce(errno) ? 0 : errno;
    return 0;
}

int settleearlierruns(int fd)
{
    if (forcingof(fd) != FORCE_SYNCFS)
        return 0;
    long long dirty = dirtybytes(fd);
    if (!mayforceonebyone(fd) || (dirty >= 0 && dirty <= SYNCFS_DIRTY_BUDGET))
        return syncfilesystem(fd);
    return fsync(fd) == 0 || cannotforce(errno) ? 0 : errno;
}

int forcedirectory(const char *dir)
{
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = fsync(fd) == 0 || cannotforce(errno) ? 0 : errno;
    close(fd);
    return err;
}
