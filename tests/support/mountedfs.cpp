/*
 * Makes a throwaway file system of one kind in a private mount namespace for tests. The
 * constructor checks tools and privileges, then starts a holder (unshare running the script) that
 * makes and mounts the file system, touches a ready file and sleeps; the constructor polls for
 * that file. While the holder lives, outside() reaches the mount through its /proc root and
 * inside() runs commands in its namespace; the destructor ends it, and its mounts go with it.
 */
#include "mountedfs.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "realservers.h"

std::string fsname(FsKind kind)
{
    switch (kind) {
    case FsKind::ext4: return "ext4";
    case FsKind::ext4nojournal: return "ext4 without a journal";
    case FsKind::xfs: return "xfs";
    case FsKind::btrfs: return "btrfs";
    case FsKind::tmpfs: return "tmpfs";
    case FsKind::bindfs: return "bindfs over ext4";
    }
    return "?";
}

// Indexed by the enum's integer value, so the order must follow FsKind's declaration; each string
// is also the case label the holder script matches.
static const char *const kindids[] = {"ext4", "ext4nojournal", "xfs", "btrfs", "tmpfs", "bindfs"};

std::string fsid(FsKind kind)
{
    return kindids[static_cast<int>(kind)];
}

// Makes and mounts the file system, says so, then holds the namespace until
// SIGTERM, when it unmounts what it mounted (bindfs is a process of its
// own that would keep the namespace).
static const char holdscript[] = R"(
kind=$1 dir=$2 mnt=$3
image=$dir/image base=$dir/base
cleanup() { [ "$kind" = bindfs ] && fusermount3 -u "$mnt"; exit 0; }
trap cleanup TERM
case $kind in
ext4) mkfs.ext4 -q -F "$image" 64M && mount -o loop "$image" "$mnt" ;;
ext4nojournal) mkfs.ext4 -q -F -O ^has_journal "$image" 64M && mount -o loop "$image" "$mnt" ;;
xfs) truncate -s 300M "$image" && mkfs.xfs -q -f "$image" && mount -o loop "$image" "$mnt" ;;
btrfs) truncate -s 128M "$image" && mkfs.btrfs -q -f "$image" >/dev/null && mount -o loop "$image" "$mnt" ;;
tmpfs) mount -t tmpfs -o size=128m tmpfs "$mnt" ;;
bindfs) mkdir "$base" && mkfs.ext4 -q -F "$image" 64M && mount -o loop "$image" "$base" && bindfs "$base" "$mnt" ;;
*) false ;;
esac || exit 1
touch "$dir/ready"
sleep infinity &
wait $!
)";

static std::string missingtool(FsKind kind)
{
    // Every kind needs the namespace tools; each adds its own, and the first one not found is
    // reported.
    std::vector<std::string> tools = {"unshare", "nsenter", "mount"};
    switch (kind) {
    case FsKind::ext4:
    case FsKind::ext4nojournal: tools.push_back("mkfs.ext4"); break;
    case FsKind::xfs: tools.push_back("mkfs.xfs"); break;
    case FsKind::btrfs: tools.push_back("mkfs.btrfs"); break;
    case FsKind::tmpfs: break;
    case FsKind::bindfs: tools.insert(tools.end(), {"mkfs.ext4", "bindfs", "fusermount3"}); break;
    }
    for (const auto &tool : tools)
        if (findprogram(tool).empty())
            return tool + " is missing";
    if (geteuid() != 0)
        return "needs root to mount a file system in a private mount namespace";
    // tmpfs has no backing image, so only the other kinds need loop devices.
    if (kind != FsKind::tmpfs && access("/dev/loop-control", F_OK) != 0)
        return "needs loop devices (/dev/loop-control)";
    if (kind == FsKind::bindfs && access("/dev/fuse", F_OK) != 0)
        return "needs /dev/fuse";
    return "";
}

MountedFs::MountedFs(FsKind kind) : mountpoint_(dir_ / "mnt")
{
    failure_ = missingtool(kind);
    if (!failure_.empty())
        return;
    mkdir(mountpoint_.c_str(), 0755);
    SpawnOptions options;
    // The holder sleeps for the object's whole life, so this timeout bounds how long the
    // destructor's finish() waits before killing it.
    options.timeoutseconds = 3600;
    holder_ = std::make_unique<Spawned>(std::vector<std::string>{findprogram("unshare"), "-m", "--propagation",
                                                                 "private", "sh", "-c", holdscript, "hold",
                                                                 fsid(kind), dir_.path(),
                                                                 mountpoint_},
                                        options);
    // Polls every 10 ms, up to 3000 times (about 30 seconds), for the ready file, which the script
    // touches only after every mkfs and mount step succeeded.
    for (int i = 0; i < 3000 && !exists(dir_ / "ready"); i++) {
        // A holder that has already exited failed a step; its stderr says why, and resetting
        // holder_ keeps the destructor from signalling it.
        if (!holder_->running()) {
            auto outcome = holder_->finish();
            failure_ = "could not make and mount " + fsname(kind) + ": " + outcome.err;
            holder_.reset();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!exists(dir_ / "ready"))
        failure_ = "the " + fsname(kind) + " file system was not mounted in time";
}

MountedFs::~MountedFs()
{
    if (holder_) {
        // SIGTERM runs the script's trap, which unmounts bindfs, a separate process that would
        // keep the namespace alive, before exiting.
        kill(holder_->pid(), SIGTERM);
        holder_->finish();
    }
}

std::string MountedFs::outside(const std::string &rel) const
{
    // Paths under the holder's /proc root resolve in its namespace, e.g. rel "a/b" gives
    // /proc/<pid>/root<mountpoint>/a/b.
    std::string path = "/proc/" + std::to_string(holder_ ? holder_->pid() : 0) + "/root" + mountpoint_;
    return rel.empty() ? path : path + "/" + rel;
}

std::vector<std::string> MountedFs::inside(std::vector<std::string> args) const
{
    // -m joins only the holder's mount namespace; nsenter then execs args in place of itself.
    std::vector<std::string> wrapped = {findprogram("nsenter"), "-t", std::to_string(holder_ ? holder_->pid() : 0),
                                        "-m", "--"};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return wrapped;
}
