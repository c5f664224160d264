/*
 * Builds a test disk whose writes and flushes are logged, turns that log into the images a power
 * cut could leave, and reads them back. ModelledDisk, in a private mount namespace and a tmpfs,
 * makes an image with mkfs, keeps a copy as the starting state, serves the image through blocklog
 * over FUSE, attaches a loop device to it and mounts the file system; stop undoes this in reverse.
 * BlockLog parses the log into entries, cuts picks subsets of the writes between flushes,
 * CutBuilder applies them over the starting copy in log order, and readcut recovers and reads one
 * such image.
 */
#include "modelleddisk.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "blocklog.h"
#include "realservers.h"

namespace {

// The last lines of a program's output, for a message.
std::string lastlines(const std::string &text, size_t count = 12)
{
    size_t at = text.size();
    // Each step moves back to the previous newline, a trailing one counting too. For "a\nb\nc\n"
    // and count 1 the finds land at 5, then 3, giving "\nc\n".
    for (size_t n = 0; n <= count && at != std::string::npos && at > 0; n++)
        at = text.rfind('\n', at - 1);
    // With fewer lines than asked, all of the text, with the same leading newline a cut would
    // have.
    return at == std::string::npos ? "\n" + text : text.substr(at);
}

// Runs a tool to its end and returns what it printed. posix_spawn, not
// fork: the test process grows large (the log, the sanitizer's memory), and
// a fork copies its page tables, many times over for hundreds of images.
std::string run(const std::vector<std::string> &argv, int *status = nullptr,
                const std::map<std::string, std::string> &env = {})
{
    std::vector<std::string> environment;
    // The child gets this process's environment less any name env sets, then env's entries.
    for (char **e = environ; *e; e++)
        if (!env.count(std::string(*e).substr(0, std::string(*e).find('='))))
            environment.push_back(*e);
    for (const auto &[name, value] : env)
        environment.push_back(name + "=" + value);
    std::vector<char *> args, envp;
    for (const auto &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    for (const auto &entry : environment)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);

    // One memory file takes both stdout and stderr and is read only after the child ends; with a
    // pipe, a tool printing more than the pipe holds would block while this process waits for it.
    int out = memfd_create("output", MFD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin from /dev/null, so a tool that asks a question reads end of file rather than waiting.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
    pid_t pid = -1;
    // posix_spawn, not posix_spawnp: args[0] must be a path, as findprogram gives. err is an error
    // number, 0 once the child started.
    int err = out < 0 ? errno : posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    int wstatus = 0;
    if (err == 0) {
        // A checker that hangs on a broken image ends the wait, not the test.
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        pollfd ended = {pidfd, POLLIN, 0};
        // Two minutes, then SIGKILL. Without a pidfd the wait has no limit.
        if (pidfd >= 0 && poll(&ended, 1, 120000) == 0)
            kill(pid, SIGKILL);
        if (pidfd >= 0)
            close(pidfd);
        waitpid(pid, &wstatus, 0);
    }
    std::string said;
    if (out >= 0) {
        char buf[4096];
        ssize_t n;
        // The child's writes moved the offset it shares with out to the end.
        lseek(out, 0, SEEK_SET);
        while ((n = read(out, buf, sizeof buf)) > 0)
            said.append(buf, static_cast<size_t>(n));
        close(out);
    }
    if (err != 0)
        said += std::string("cannot run ") + args[0] + ": " + strerror(err);
    if (status)
        *status = err != 0 ? 127 : WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return said;
}

// Once a process: every mount the tests make stays in this namespace and
// goes with the process, however it ends.
std::string privatemounts()
{
    static std::string failed = [] {
        // Run once, as a static local; a failure is kept as well, and each later call reports it
        // without trying again.
        if (unshare(CLONE_NEWNS) != 0)
            return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
        // Recursively private: mounts made here do not propagate back to the namespace this
        // process came from.
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("making / private: ") + strerror(errno);
        return std::string();
    }();
    return failed;
}

bool ismountpoint(const std::string &path)
{
    struct stat here, parent;
    return stat(path.c_str(), &here) == 0 && stat((path + "/..").c_str(), &parent) == 0 &&
           here.st_dev != parent.st_dev;
}

template <typename Ready> bool waitfor(Ready ready, int seconds = 20)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Checks every 10 ms; false once the deadline has passed with ready still false.
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool unmount(const std::string &path)
{
    for (int i = 0; i < 200; i++) {
        if (umount(path.c_str()) == 0)
            return true;
        // Only EBUSY is retried, 200 tries 50 ms apart, about ten seconds; errno is left for the
        // caller's message.
        if (errno != EBUSY)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Copies only what the file holds: an image is mostly holes.
bool copysparse(const std::string &from, const std::string &to)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    struct stat st;
    // The copy gets the full size first, so every range not copied stays a hole.
    bool ok = in >= 0 && out >= 0 && fstat(in, &st) == 0 && ftruncate(out, st.st_size) == 0;
    for (off_t data = 0; ok;) {
        // SEEK_DATA fails past the last data, which ends the loop. Example: data at 0 to 4 KiB and
        // at 1 MiB to 1 MiB plus 4 KiB gives two copies of 4 KiB.
        data = lseek(in, data, SEEK_DATA);
        if (data < 0)
            break;
        off_t hole = lseek(in, data, SEEK_HOLE);
        off_t at = data;
        while (ok && at < hole) {
            loff_t src = at, dst = at;
            // copy_file_range may copy less than asked, hence the inner loop; 0 or an error ends
            // the copy with ok false.
            ssize_t n = copy_file_range(in, &src, out, &dst, static_cast<size_t>(hole - at), 0);
            ok = n > 0;
            at += n > 0 ? n : 0;
        }
        data = hole;
    }
    if (in >= 0)
        close(in);
    if (out >= 0 && close(out) != 0)
        ok = false;
    return ok;
}

} // namespace

std::string modelleddiskmissing(const DiskKind &kind)
{
    // Returns why the tests cannot run here, or an empty string when nothing is missing, checking
    // privileges and devices before programs.
    if (geteuid() != 0)
        return "needs root (loop devices, mounts)";
    if (access("/dev/loop-control", F_OK) != 0)
        return "no loop devices (/dev/loop-control)";
    if (access("/dev/fuse", F_OK) != 0)
        return "no FUSE (/dev/fuse)";
    if (std::string(BLOCKLOG_PATH).empty())
        return "blocklog was not built: libfuse3-dev and pkg-config were missing when the build was configured";
    static const std::map<std::string, std::string> packages = {
        {"mkfs.ext4", "e2fsprogs"},  {"e2fsck", "e2fsprogs"},  {"debugfs", "e2fsprogs"},
        {"mkfs.xfs", "xfsprogs"},    {"xfs_repair", "xfsprogs"}, {"mkfs.btrfs", "btrfs-progs"},
        {"btrfs", "btrfs-progs"},    {"bindfs", "bindfs"},     {"setpriv", "util-linux"}};
    // setpriv always, as view runs bindfs under it; mkfs for the file system and the checkers
    // readcut runs for that type; bindfs for a view.
    std::vector<std::string> tools = {"setpriv"};
    if (!kind.fstype.empty())
        tools.push_back("mkfs." + kind.fstype);
    if (kind.fstype == "ext4")
        tools.insert(tools.end(), {"e2fsck", "debugfs"});
    if (kind.fstype == "xfs")
        tools.push_back("xfs_repair");
    if (kind.fstype == "btrfs")
        tools.push_back("btrfs");
    if (kind.bindfs)
        tools.push_back("bindfs");
    for (const auto &tool : tools)
        if (findprogram(tool).empty())
            return tool + " is missing (Debian package " + packages.at(tool) + ")";
    return "";
}

ModelledDisk::ModelledDisk(const DiskKind &kind) : kind_(kind)
{
    // A failing start records its reason in failure_ instead of throwing; stop returns whether any
    // was recorded.
    start();
}

bool ModelledDisk::fail(const std::string &why)
{
    // Only the first reason is kept. Returning false lets start end with return fail(...).
    if (failure_.empty())
        failure_ = why;
    return false;
}

bool ModelledDisk::start()
{
    if (std::string why = privatemounts(); !why.empty())
        return fail(why);
    // Images, the log and the cut images live in RAM: the machine's own disk
    // never sees them, and they go with the namespace.
    ram_ = dir_ / "ram";
    mkdir(ram_.c_str(), 0700);
    if (mount("tmpfs", ram_.c_str(), "tmpfs", 0, "size=4g,mode=0700") != 0)
        return fail("mounting a tmpfs: " + std::string(strerror(errno)));
    rammounted_ = true;
    backing_ = ram_ + "/backing.img";
    // base.img is the image as mkfs left it, the state before the first log entry; backing.img
    // takes every later write.
    base_ = ram_ + "/base.img";
    log_ = ram_ + "/blocks.log";
    fuse_ = ram_ + "/fuse";
    root_ = ram_ + "/root";
    scratch_ = ram_ + "/scratch";
    for (const auto &dir : {fuse_, root_, scratch_})
        mkdir(dir.c_str(), 0700);

    int status = 0;
    int fd = open(backing_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // ftruncate makes a sparse file of kind_.size bytes, so mkfs writes only what it needs.
    if (fd < 0 || ftruncate(fd, kind_.size) != 0)
        return fail("cannot make the image: " + std::string(strerror(errno)));
    close(fd);
    // An empty fstype leaves a bare loop device: no mkfs and no mount.
    if (!kind_.fstype.empty()) {
        std::vector<std::string> mkfs = {findprogram("mkfs." + kind_.fstype)};
        mkfs.insert(mkfs.end(), kind_.mkfsoptions.begin(), kind_.mkfsoptions.end());
        mkfs.push_back(backing_);
        std::string said = run(mkfs, &status, kind_.mkfsenv);
        if (status != 0)
            return fail("mkfs." + kind_.fstype + " failed: " + lastlines(said));
    }
    // Copied before blocklog starts, so the log's entries applied over base give backing again.
    if (!copysparse(backing_, base_))
        return fail("cannot copy the image");

    SpawnOptions daemon;
    daemon.timeoutseconds = 20;
    blocklog_ = std::make_unique<Spawned>(std::vector<std::string>{BLOCKLOG_PATH, backing_, log_, fuse_}, daemon);
    const std::string disk = fuse_ + "/disk";
    // Ready when blocklog has exited or its disk shows the backing file's full size, which means
    // the FUSE mount answers; an exit then fails start.
    if (!waitfor([&] {
            struct stat st;
            return !blocklog_->running() || (stat(disk.c_str(), &st) == 0 && st.st_size == kind_.size);
        }) ||
        !blocklog_->running())
        return fail("blocklog did not start: " + lastlines(blocklog_->finish().err));

    // The loop device goes when its last user does (autoclear): after the
    // unmount, or when the test process ends, however.
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    int backing = open(disk.c_str(), O_RDWR | O_CLOEXEC);
    // LOOP_CTL_GET_FREE names a free device, but another process may configure it first, hence up
    // to 50 tries. LOOP_CONFIGURE attaches fuse/disk and sets autoclear in one call.
    for (int attempt = 0; control >= 0 && backing >= 0 && loopfd_ < 0 && attempt < 50; attempt++) {
        int n = ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0)
            break;
        std::string device = "/dev/loop" + std::to_string(n);
        int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
        loop_config config{};
        config.fd = static_cast<uint32_t>(backing);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (fd >= 0 && ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            loopfd_ = fd;
            loopdevice_ = device;
        } else if (fd >= 0) {
            close(fd); // taken by another test meanwhile
        }
    }
    // Saved before the closes below can change errno.
    int err = errno;
    if (control >= 0)
        close(control);
    // The configured loop device holds its own reference to the file; only loopfd_ is kept.
    if (backing >= 0)
        close(backing);
    if (loopfd_ < 0)
        return fail("cannot attach a loop device: " + std::string(strerror(err)));
    if (kind_.fstype.empty())
        return true;

    std::vector<std::string> mountargv = {findprogram("mount"), "-t", kind_.fstype};
    if (!kind_.mountoptions.empty())
        mountargv.insert(mountargv.end(), {"-o", kind_.mountoptions});
    mountargv.insert(mountargv.end(), {loopdevice_, root_});
    std::string said = run(mountargv, &status);
    if (status != 0)
        return fail("mount failed: " + lastlines(said));
    mounted_ = true;
    return true;
}

std::string ModelledDisk::view(const std::string &dir)
{
    const std::string real = root_ + "/" + dir;
    if (!kind_.bindfs)
        return real;
    // One view at most: later calls get the same view whatever dir they pass.
    if (bindfs_)
        return viewdir_;
    viewdir_ = ram_ + "/view";
    mkdir(viewdir_.c_str(), 0700);
    // Stopped with the test process, like blocklog, should that be killed.
    SpawnOptions daemon;
    daemon.timeoutseconds = 20;
    bindfs_ = std::make_unique<Spawned>(
        std::vector<std::string>{findprogram("setpriv"), "--pdeathsig", "TERM", findprogram("bindfs"), "-f", real,
                                 viewdir_},
        daemon);
    // On failure the reason is recorded and viewdir_ still returned; stop's result shows it.
    if (!waitfor([&] { return !bindfs_->running() || ismountpoint(viewdir_); }) || !bindfs_->running())
        fail("bindfs did not start: " + lastlines(bindfs_->finish().err));
    return viewdir_;
}

uint64_t ModelledDisk::settle()
{
    // syncfs makes the file system write out and flush what it holds; the flush reaches blocklog
    // as an fsync and the log as an 'F'. The log's size, returned, is a byte position that
    // BlockLog::entryat turns into an entry index.
    int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || syncfs(fd) != 0)
        fail("syncfs: " + std::string(strerror(errno)));
    if (fd >= 0)
        close(fd);
    return logged();
}

uint64_t ModelledDisk::logged() const
{
    struct stat st;
    return stat(log_.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void ModelledDisk::othersync()
{
    const std::string path = root_ + "/another program's file";
    // A file of another program on the same file system, written and fsynced, so the file system
    // flushes for a reason other than the code under test.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, "x\n", 2) != 2 || fsync(fd) != 0)
        fail("another program's fsync: " + std::string(strerror(errno)));
    if (fd >= 0)
        close(fd);
}

bool ModelledDisk::stop()
{
    // Undone in reverse of start, each layer before the one it holds open: the view, the mount on
    // the loop device, the loop device, then blocklog's FUSE mount.
    if (bindfs_) {
        if (ismountpoint(viewdir_) && !unmount(viewdir_))
            fail("cannot unmount bindfs: " + std::string(strerror(errno)));
        bindfs_->finish();
        bindfs_.reset();
    }
    if (mounted_ && !unmount(root_))
        fail("cannot unmount the file system: " + std::string(strerror(errno)));
    // Flags and handles are reset, so the destructor's call after an explicit stop does nothing
    // more.
    mounted_ = false;
    if (loopfd_ >= 0) {
        close(loopfd_);
        loopfd_ = -1;
        // Autoclear lets the backing file go a moment after the last close.
        std::string backingfile = "/sys/block/" + loopdevice_.substr(5) + "/loop/backing_file";
        if (!waitfor([&] { return access(backingfile.c_str(), F_OK) != 0; }))
            fail("the loop device kept its backing file");
    }
    if (blocklog_) {
        if (ismountpoint(fuse_) && !unmount(fuse_))
            fail("cannot unmount blocklog: " + std::string(strerror(errno)));
        ProgramOutcome outcome = blocklog_->finish();
        if (outcome.status != 0)
            fail("blocklog ended with status " + std::to_string(outcome.status) + ", signal " +
                 std::to_string(outcome.signal) + ": " + lastlines(outcome.err));
        blocklog_.reset();
    }
    return failure_.empty();
}

ModelledDisk::~ModelledDisk()
{
    stop();
    // MNT_DETACH: the tmpfs goes once nothing uses it, without waiting here.
    if (rammounted_)
        umount2(ram_.c_str(), MNT_DETACH);
}

BlockLog::BlockLog(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    bytes_ = s.str();
    // Each record is a 24-byte header, followed by its data only for 'W'. Example: a 4096-byte
    // write at byte 0 ends at 4120, and a flush after it at 4144. A record cut short at the end,
    // header or data, is dropped.
    for (size_t at = 0; at + sizeof(BlockLogEntry) <= bytes_.size();) {
        BlockLogEntry header;
        memcpy(&header, bytes_.data() + at, sizeof header);
        Entry entry{header.kind, header.offset, header.length, at + sizeof header, at};
        size_t next = at + sizeof header + (header.kind == 'W' ? header.length : 0);
        if (next > bytes_.size())
            break;
        entries_.push_back(entry);
        at = next;
    }
}

size_t BlockLog::flushes(size_t first, size_t last) const
{
    size_t count = 0;
    // Counts the 'F' entries in [first, last), stopping at the last entry.
    for (size_t i = first; i < last && i < entries_.size(); i++)
        count += entries_[i].kind == 'F';
    return count;
}

size_t BlockLog::entryat(uint64_t at) const
{
    // The first entry whose header starts at or after byte at, or the entry count. With the log
    // above, entryat(4144) is 2; a value from settle thus names the first entry logged after it.
    auto found = std::lower_bound(entries_.begin(), entries_.end(), at,
                                  [](const Entry &entry, uint64_t byte) { return entry.at < byte; });
    return static_cast<size_t>(found - entries_.begin());
}

uint64_t BlockLog::byteof(size_t i) const
{
    return i < entries_.size() ? entries_[i].at : bytes_.size();
}

// "3-7,9,12-20": which writes of a stretch were kept, counted from 0.
static std::string ranges(const std::vector<size_t> &kept, size_t from)
{
    std::string text;
    // kept must be ascending. Example: {5, 6, 7, 9} from 2 gives "3-5,7".
    for (size_t i = 0; i < kept.size();) {
        size_t j = i;
        while (j + 1 < kept.size() && kept[j + 1] == kept[j] + 1)
            j++;
        // Appended piece by piece: GCC 12 warns, falsely, of an overlap in
        // a literal + std::to_string.
        if (!text.empty())
            text += ',';
        text += std::to_string(kept[i] - from);
        if (j > i) {
            text += '-';
            text += std::to_string(kept[j] - from);
        }
        i = j + 1;
    }
    return text;
}

std::vector<Cut> BlockLog::cuts(size_t first, size_t last, int random, size_t budget, unsigned seed) const
{
    std::vector<Cut> boundaries, others;
    // Seeded, so one seed gives the same cuts on each run.
    std::mt19937 gen(seed);
    size_t flush = 0;
    // Walks [first, last) in stretches: the entries up to the next 'F', which ends the stretch;
    // 'Z' entries count among its writes. flush counts the stretches.
    for (size_t start = first; start < last;) {
        size_t end = start;
        std::vector<size_t> writes;
        while (end < last && entries_[end].kind != 'F')
            writes.push_back(end++);
        auto cut = [&](std::vector<size_t> kept, const std::string &subset) {
            return Cut{flush, start, end, std::move(kept), subset};
        };
        const std::string n = std::to_string(writes.size());
        // Only the first stretch gets a cut that keeps none of its writes; each stretch with
        // writes gets one keeping all.
        if (start == first)
            boundaries.push_back(cut({}, "none of " + n));
        if (!writes.empty())
            boundaries.push_back(cut(writes, "all " + n));
        if (writes.size() >= 2) {
            std::set<std::vector<size_t>> seen = {{}, writes};
            // Halves by count: 5 writes give the first 2 and the last 3.
            std::vector<size_t> half(writes.begin(), writes.begin() + static_cast<long>(writes.size() / 2));
            std::vector<size_t> rest(writes.begin() + static_cast<long>(writes.size() / 2), writes.end());
            others.push_back(cut(half, "the first " + std::to_string(half.size()) + " of " + n));
            others.push_back(cut(rest, "the last " + std::to_string(rest.size()) + " of " + n));
            seen.insert(half);
            seen.insert(rest);
            // Each random cut keeps a write when the generator's low bit is set; a set already
            // seen, the empty, full and half sets included, is skipped, so fewer than random may
            // be added.
            for (int r = 0; r < random; r++) {
                std::vector<size_t> kept;
                for (size_t w : writes)
                    if (gen() & 1)
                        kept.push_back(w);
                if (!seen.insert(kept).second)
                    continue;
                std::string subset = "a random " + std::to_string(kept.size()) + " of " + n + ": " +
                                     (kept.empty() ? "none" : ranges(kept, start));
                others.push_back(cut(kept, subset));
            }
        }
        flush++;
        start = end + 1;
    }
    // Boundary cuts all stay, even past budget; the others are shuffled and cut to what is left of
    // it, possibly none. Example: budget 10, 4 boundaries, 20 others: 6 others stay.
    if (boundaries.size() + others.size() > budget) {
        std::shuffle(others.begin(), others.end(), gen);
        others.resize(budget > boundaries.size() ? budget - boundaries.size() : 0);
    }
    std::vector<Cut> all = boundaries;
    all.insert(all.end(), others.begin(), others.end());
    // In the order of the log, so that the durable image only moves forward.
    std::stable_sort(all.begin(), all.end(), [](const Cut &a, const Cut &b) { return a.durable < b.durable; });
    return all;
}

bool BlockLog::apply(int fd, size_t i) const
{
    const Entry &entry = entries_[i];
    // 'W' writes its logged bytes back; 'Z' punches a hole, so the range reads as zeros at the
    // same size; 'F' changes nothing.
    if (entry.kind == 'W')
        return pwrite(fd, bytes_.data() + entry.data, entry.length, static_cast<off_t>(entry.offset)) ==
               static_cast<ssize_t>(entry.length);
    if (entry.kind == 'Z')
        return fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(entry.offset),
                         static_cast<off_t>(entry.length)) == 0;
    return true;
}

CutBuilder::CutBuilder(const BlockLog &log, const std::string &base, const std::string &scratch)
    : log_(log), durable_(scratch + "/durable.img")
{
    // The durable image starts as base, the state before the first entry; a failure here is kept
    // and returned by each build.
    if (!copysparse(base, durable_) || (durablefd_ = open(durable_.c_str(), O_RDWR | O_CLOEXEC)) < 0)
        failure_ = "cannot copy the base image: " + std::string(strerror(errno));
}

CutBuilder::~CutBuilder()
{
    if (durablefd_ >= 0)
        close(durablefd_);
    unlink(durable_.c_str());
}

std::string CutBuilder::build(const Cut &cut, const std::string &image)
{
    if (!failure_.empty())
        return failure_;
    // applied_ only grows: cuts must come in order of durable, as cuts returns them, so each entry
    // reaches the durable image once over all cuts. Example: durable 0, 3, 3, 8 apply nothing,
    // entries 0 to 2, nothing, then 3 to 7.
    if (cut.durable < applied_)
        return "cuts out of order";
    for (; applied_ < cut.durable; applied_++)
        if (!log_.apply(durablefd_, applied_))
            return "cannot apply entry " + std::to_string(applied_) + ": " + strerror(errno);
    // A copy, so the durable image stays as it is for the next cut.
    if (!copysparse(durable_, image))
        return "cannot copy the durable image: " + std::string(strerror(errno));
    int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
    bool ok = fd >= 0;
    // kept is in log order, so where kept writes overlap the later one wins.
    for (size_t i : cut.kept)
        ok = ok && log_.apply(fd, i);
    if (fd >= 0)
        close(fd);
    return ok ? "" : "cannot write the cut image: " + std::string(strerror(errno));
}

static bool readwhole(const std::string &path, std::string *content)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    content->clear();
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        content->append(buf, static_cast<size_t>(n));
    // True only at end of file; errno survives the close for the caller's message.
    int err = errno;
    close(fd);
    errno = err;
    return n == 0;
}

// What e2fsck repaired, without the lines it always prints: at most a
// dozen lines.
static std::string repairs(const std::string &said)
{
    std::string kept;
    std::istringstream lines(said);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        // Dropped: blank lines, pass headers, e2fsck's banner, "Fix? yes", lines with "*****" and
        // the summary line with " files (".
        if (line.empty() || line.rfind("Pass ", 0) == 0 || line.rfind("e2fsck ", 0) == 0 || line == "Fix? yes" ||
            line.find("*****") != std::string::npos || line.find(" files (") != std::string::npos)
            continue;
        // The first 12 kept, each on its own indented line; "..." marks more.
        if (count++ < 12)
            kept += "\n    " + line;
    }
    if (count > 12)
        kept += "\n    ...";
    return kept;
}

// The files that debugfs's "ls -p /lost+found" lists: lines
// "/INODE/MODE/UID/GID/NAME/SIZE/", empty slots with inode 0.
static int lostfoundfiles(const std::string &said)
{
    int count = 0;
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] != '/')
            continue;
        std::vector<std::string> fields; // "", INODE, MODE, UID, GID, NAME, SIZE
        std::istringstream parts(line);
        // Example: "/12/100644/0/0/abc/5/" splits into "", "12", "100644", "0", "0", "abc", "5",
        // with no field after the last slash; it counts.
        for (std::string field; std::getline(parts, field, '/');)
            fields.push_back(field);
        // Slots of inode 0 and the . and .. entries are not files.
        if (fields.size() >= 6 && fields[1] != "0" && fields[5] != "." && fields[5] != "..")
            count++;
    }
    return count;
}

// Recovers one cut image as a boot would and reads dir from it: files holds each of names, nullopt
// when absent, and names every path below dir. recovered is false with why set when recovery or
// reading fails.
CutContents readcut(const DiskKind &kind, const std::string &image, const std::string &work, const std::string &dir,
                    const std::vector<std::string> &names)
{
    CutContents contents;
    int status = 0;
    std::string top = work + "/" + dir;
    if (kind.fstype == "ext4") {
        // A reboot's fsck: replays the journal, then repairs what it must.
        // debugfs then copies the directory out, faster than a mount.
        std::string said = run({findprogram("e2fsck"), "-fy", image}, &status);
        // e2fsck exits 0 when clean and 1 when it corrected errors; anything higher counts as a
        // failed recovery.
        if (status > 1) {
            contents.why = "e2fsck exit status " + std::to_string(status) + ":" + lastlines(said);
            return contents;
        }
        if (status == 1)
            contents.repairs = repairs(said);
        // work is emptied each time: rdump copies /dir into it, so top is work/dir.
        std::filesystem::remove_all(work);
        mkdir(work.c_str(), 0700);
        const std::string requests = work + ".requests";
        writefile(requests, "rdump /" + dir + " " + work + "\nls -p /lost+found\n");
        said = run({findprogram("debugfs"), "-f", requests, image}, &status);
        unlink(requests.c_str());
        if (status != 0) {
            contents.why = "debugfs:" + lastlines(said);
            return contents;
        }
        contents.lostfound = lostfoundfiles(said);
        struct stat st;
        if (stat(top.c_str(), &st) != 0) {
            contents.why = "/" + dir + " is not in the recovered image (" + std::to_string(contents.lostfound) +
                           " files in lost+found); e2fsck repaired:" + contents.repairs;
            return contents;
        }
    } else {
        // XFS and btrfs recover at mount, which needs a writable device; the
        // image is ours to change. nouuid: XFS would refuse a second file
        // system of the same UUID.
        mkdir(work.c_str(), 0700);
        // The loop option makes mount attach the image file itself.
        std::string said = run({findprogram("mount"), "-t", kind.fstype, "-o",
                                kind.fstype == "xfs" ? "loop,nouuid" : "loop", image, work},
                               &status);
        if (status != 0) {
            std::vector<std::string> check =
                kind.fstype == "xfs" ? std::vector<std::string>{findprogram("xfs_repair"), "-n", image}
                                     : std::vector<std::string>{findprogram("btrfs"), "check", "--readonly", image};
            contents.why = "mount failed:" + lastlines(said) + "\nchecker:" + lastlines(run(check));
            return contents;
        }
    }
    contents.recovered = true;
    for (const auto &name : names) {
        const std::string path = top + "/" + name;
        struct stat st;
        // lstat: a symbolic link is reported as not a regular file, never followed.
        if (lstat(path.c_str(), &st) != 0) {
            contents.files[name] = std::nullopt;
            continue;
        }
        std::string content;
        if (!S_ISREG(st.st_mode)) {
            content = "<not a regular file>";
        } else if (!readwhole(path, &content)) {
            // A read failure still records what was read, with recovered false.
            contents.recovered = false;
            contents.why = "reading " + name + ": " + strerror(errno);
        }
        contents.files[name] = content;
    }
    std::error_code error;
    // Every path below top, directories included, relative to it; an error stops the listing.
    for (auto entry = std::filesystem::recursive_directory_iterator(top, error);
         !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error))
        contents.names.push_back(entry->path().lexically_relative(top).string());
    std::sort(contents.names.begin(), contents.names.end());
    if (error) {
        contents.recovered = false;
        contents.why = "listing " + dir + ": " + error.message();
    }
    // ext4 was read without mounting, so only the other types unmount.
    if (kind.fstype != "ext4" && !unmount(work)) {
        contents.recovered = false;
        contents.why = "cannot unmount the cut image: " + std::string(strerror(errno));
    }
    return contents;
}

size_t parallelreads(const DiskKind &kind)
{
    // btrfs mounts a copy of a mounted file system only where the kernel
    // gives it a temporary fsid (6.7 on).
    if (kind.fstype == "btrfs" && access("/sys/fs/btrfs/features/temp_fsid", F_OK) != 0)
        return 1;
    return 3;
}

std::string describecontent(const std::optional<std::string> &content)
{
    // "absent" for nullopt; otherwise the size and up to 12 leading bytes in hex: "ab" gives "size
    // 2, begins 61 62".
    if (!content)
        return "absent";
    std::string text = "size " + std::to_string(content->size());
    if (content->empty())
        return text;
    text += ", begins";
    char hex[4];
    for (size_t i = 0; i < content->size() && i < 12; i++) {
        snprintf(hex, sizeof hex, " %02x", static_cast<unsigned char>((*content)[i]));
        text += hex;
    }
    return text;
}
