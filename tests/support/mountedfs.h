#pragma once

#include <memory>
#include <string>
#include <vector>

#include "files.h"
#include "process.h"

// A file system of one kind, made for the test and mounted in a private
// mount namespace that a holder process keeps while the object lives (it
// needs root). Nothing changes outside that namespace: the test reaches the
// files through /proc/PID/root, runs programs in the namespace with
// inside(), and the mounts go with the holder.
enum class FsKind {
    ext4,          // with a journal
    ext4nojournal, // mkfs.ext4 -O ^has_journal
    xfs,
    btrfs,
    tmpfs,
    bindfs,        // FUSE: bindfs over an ext4 with a journal
};

// "ext4 without a journal", for messages; "ext4nojournal", for names.
std::string fsname(FsKind kind);
std::string fsid(FsKind kind);

class MountedFs {
public:
    explicit MountedFs(FsKind kind);
    ~MountedFs();
    MountedFs(const MountedFs &) = delete;
    MountedFs &operator=(const MountedFs &) = delete;

    // "" when mounted, else what is missing or what failed.
    const std::string &failure() const { return failure_; }
    // The mount point's path inside the namespace, and the same place as
    // the test process sees it.
    const std::string &mountpoint() const { return mountpoint_; }
    std::string outside(const std::string &rel = "") const;
    // args run in the namespace (nsenter), the program replacing nsenter.
    std::vector<std::string> inside(std::vector<std::string> args) const;

private:
    TempDir dir_;
    std::string mountpoint_;
    std::string failure_;
    std::unique_ptr<Spawned> holder_;
};
