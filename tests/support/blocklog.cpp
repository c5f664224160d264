// blocklog BACKING LOG MOUNTPOINT: a FUSE file system that serves one file,
// MOUNTPOINT/disk, backed by the regular file BACKING, and appends to LOG
// every write it completes and every fsync it answers, in the order of its
// answers. A loop device over MOUNTPOINT/disk is then a disk whose writes
// and cache flushes a test can replay (modelleddisk.h).
//
// What the order of the log shows. The loop device, on a kernel worker,
// turns each write request into a write of this file and each flush of its
// queue into an fsync of it; a FUA write, which loop does not offer, reaches
// it as a write followed by a flush. This daemon handles one request at a
// time (-s): it reads a request, does it, logs it and answers it before it
// reads the next. The loop device completes a write only after this daemon
// has answered it, so every write that the file system had seen completed
// when it asked for a flush (what the flush must make durable) is logged
// before that flush. The replay makes everything logged before a flush
// durable, and lets a cut keep or lose each write logged after it.
//
// What it cannot show. A write that the file system had submitted but not
// yet seen completed when it asked for a flush is not covered by that flush
// on a real disk; if the loop device got to it first, as its in-order
// worker does, it is logged before the flush and counted as durable. The
// model is therefore kinder than a real disk to a missing wait before a
// flush; it is never harsher than the block layer's rules. Writes reach the
// log in pieces of at most 4 KiB (max_write), each kept or lost whole, so a
// cut can keep part of a larger write, as a disk's cache can. A discarded or
// zeroed range is logged as a write of zeros.
//
// The backing file takes every write at once: what the file system reads
// back while it runs is what it wrote, flushed or not.

#include "blocklog.h"

#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Disk {
    int backing = -1;
    int log = -1;
    off_t size = 0;
};

Disk *disk()
{
    return static_cast<Disk *>(fuse_get_context()->private_data);
}

const char diskname[] = "/disk";

bool writeall(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A log that cannot be written makes the model wrong: the file system is
// told that its write failed, and the test sees that.
bool logentry(char kind, off_t offset, size_t length, const char *data)
{
    BlockLogEntry entry{};
    entry.kind = kind;
    entry.offset = static_cast<uint64_t>(offset);
    entry.length = length;
    if (!writeall(disk()->log, &entry, sizeof entry) || (data && !writeall(disk()->log, data, length))) {
        fprintf(stderr, "blocklog: cannot append to the log: %s\n", strerror(errno));
        return false;
    }
    return true;
}

void *start(fuse_conn_info *conn, fuse_config *cfg)
{
    conn->max_write = 4096;
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    cfg->direct_io = 0;
    cfg->kernel_cache = 0;
    return fuse_get_context()->private_data;
}

int getattr(const char *path, struct stat *st, fuse_file_info *)
{
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, diskname) != 0)
        return -ENOENT;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = disk()->size;
    return 0;
}

int readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags)
{
    if (strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
    fill(buf, diskname + 1, nullptr, 0, fuse_fill_dir_flags{});
    return 0;
}

int open(const char *path, fuse_file_info *)
{
    return strcmp(path, diskname) == 0 ? 0 : -ENOENT;
}

int read(const char *, char *buf, size_t size, off_t offset, fuse_file_info *)
{
    ssize_t n = pread(disk()->backing, buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int write(const char *, const char *buf, size_t size, off_t offset, fuse_file_info *)
{
    if (offset < 0 || offset + static_cast<off_t>(size) > disk()->size)
        return -ENOSPC;
    ssize_t n = pwrite(disk()->backing, buf, size, offset);
    if (n < 0)
        return -errno;
    if (!logentry('W', offset, static_cast<size_t>(n), buf))
        return -EIO;
    return static_cast<int>(n);
}

// The flush: everything answered before it is on the disk.
int fsync(const char *, int, fuse_file_info *)
{
    return logentry('F', 0, 0, nullptr) ? 0 : -EIO;
}

// Discard and write-zeroes: the range reads as zeros from now on.
int fallocate(const char *, int mode, off_t offset, off_t length, fuse_file_info *)
{
    if (!(mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)))
        return -EOPNOTSUPP;
    if (offset < 0 || length < 0 || offset + length > disk()->size)
        return -EINVAL;
    if (::fallocate(disk()->backing, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) != 0)
        return -errno;
    return logentry('Z', offset, static_cast<size_t>(length), nullptr) ? 0 : -EIO;
}

int flush(const char *, fuse_file_info *)
{
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: blocklog BACKING LOG MOUNTPOINT\n");
        return 2;
    }
    // Stopped with the test that started it, even when that test is killed:
    // its mount then goes, and the loop device over it can be released.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1)
        return 1;

    Disk state;
    state.backing = ::open(argv[1], O_RDWR | O_CLOEXEC);
    state.log = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    struct stat st;
    if (state.backing < 0 || state.log < 0 || fstat(state.backing, &st) != 0) {
        fprintf(stderr, "blocklog: cannot open %s or %s: %s\n", argv[1], argv[2], strerror(errno));
        return 1;
    }
    state.size = st.st_size;

    fuse_operations ops{};
    ops.init = start;
    ops.getattr = getattr;
    ops.readdir = readdir;
    ops.open = open;
    ops.read = read;
    ops.write = write;
    ops.fsync = fsync;
    ops.fallocate = fallocate;
    ops.flush = flush;

    // -f: in the foreground, a child of the test; -s: one request at a time,
    // which is what makes the log's order the order of the answers.
    std::vector<std::string> args = {argv[0], argv[3], "-f", "-s", "-o", "fsname=blocklog,subtype=blocklog"};
    std::vector<char *> fuseargv;
    for (auto &arg : args)
        fuseargv.push_back(arg.data());
    return fuse_main(static_cast<int>(fuseargv.size()), fuseargv.data(), &ops, &state);
}
