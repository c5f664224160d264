#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "files.h"
#include "process.h"

// A disk with a volatile write cache, for power-cut tests (as root).
//
// The disk is a loop device over a file that blocklog serves through FUSE;
// blocklog logs every write that the loop device completes and every flush
// of its cache (blocklog.cpp says exactly what the order of the log can and
// cannot show). A file system is made on it and mounted in the test's own
// mount namespace, optionally with bindfs over a directory of it. After the
// run the log is replayed: a cut keeps every write logged before the last
// flush before it, and any chosen subset of the writes after that flush,
// as a disk whose cache the power took keeps some of its unflushed writes
// and loses the others. The cut image is then recovered as a reboot would
// recover it and read.

// A file system on the modelled disk.
struct DiskKind {
    std::string name = "";                // as in the names of tests
    std::string fstype = "";              // mkfs.<fstype>, mount -t <fstype>; "" for none
    std::vector<std::string> mkfsoptions = {};
    std::string mountoptions = "";        // "" for the defaults
    bool bindfs = false;                  // the programs see the directory through bindfs
    off_t size = 64 << 20;
    std::map<std::string, std::string> mkfsenv = {}; // set for mkfs
};

// Test names show the kind's name.
inline void PrintTo(const DiskKind &kind, std::ostream *os)
{
    *os << kind.name;
}

// What this machine lacks to model a disk of this kind: "" when nothing.
std::string modelleddiskmissing(const DiskKind &kind);

class ModelledDisk {
public:
    // Makes the file system, starts blocklog, attaches the loop device and
    // mounts; failure() says what went wrong. The test process is moved into
    // a mount namespace of its own first, so that every mount goes with it.
    explicit ModelledDisk(const DiskKind &kind);
    ~ModelledDisk();
    ModelledDisk(const ModelledDisk &) = delete;
    ModelledDisk &operator=(const ModelledDisk &) = delete;

    const std::string &failure() const { return failure_; }
    // The mounted file system; with no fstype, none is made, and the test
    // writes to device() itself.
    const std::string &root() const { return root_; }
    const std::string &device() const { return loopdevice_; }
    // The directory dir of the file system, as a program is to see it:
    // through bindfs for a bindfs kind (made by the first call), else as it is.
    std::string view(const std::string &dir);
    // Forces everything to the disk (syncfs) and returns the log's length.
    uint64_t settle();
    // The log's length now, in bytes.
    uint64_t logged() const;
    // What another program on a live machine does at any moment: writes a
    // file of its own on the same file system and fsyncs it.
    void othersync();
    // Unmounts everything and stops bindfs and blocklog: the log is then
    // complete. False, with failure() saying why, when something would not stop.
    bool stop();

    const std::string &log() const { return log_; }
    const std::string &base() const { return base_; }       // the image before the log's first entry
    const std::string &scratch() const { return scratch_; } // room in RAM for cut images

private:
    bool start();
    bool fail(const std::string &why);

    DiskKind kind_;
    TempDir dir_;
    std::string ram_, backing_, base_, log_, fuse_, root_, viewdir_, scratch_;
    std::unique_ptr<Spawned> blocklog_, bindfs_;
    int loopfd_ = -1;
    std::string loopdevice_;
    bool mounted_ = false, rammounted_ = false;
    std::string failure_;
};

// One cut: where the power went, and which of the unflushed writes the
// disk kept.
struct Cut {
    size_t flush = 0;          // the run's flushes before it
    size_t durable = 0;        // log entries [0, durable) were flushed
    size_t end = 0;            // the next flush (or the end of the part cut)
    std::vector<size_t> kept;  // the entries in [durable, end) that the disk kept
    std::string subset;        // which subset that is, for messages
    // Some, not all, of the writes after the flush kept.
    bool partial() const { return !kept.empty() && kept.size() < end - durable; }
};

// The log of a modelled disk, read whole.
class BlockLog {
public:
    explicit BlockLog(const std::string &path);
    size_t size() const { return entries_.size(); }
    size_t flushes(size_t first, size_t last) const; // flushes among entries [first, last)
    // The entry that begins at byte `at` of the log, or the first after it.
    size_t entryat(uint64_t at) const;
    // Byte of the log at which entry i begins.
    uint64_t byteof(size_t i) const;
    // The cuts between entries first and last (the part of the log that a
    // run wrote). Every flush boundary, and within each stretch of writes
    // between two flushes some subsets of them: all (a disk that wrote
    // everything it was given), the first half and the second half (a disk
    // that wrote in order, or in reverse, when the power went), and `random`
    // subsets in which each write is kept with even odds (a disk that
    // writes its cache in any order). A stretch's "none" is the previous
    // stretch's "all", so only the first stretch has its own. When there are
    // more than `budget` cuts, every flush boundary stays and the others are
    // drawn from, seeded, so that a failure can be repeated.
    std::vector<Cut> cuts(size_t first, size_t last, int random, size_t budget, unsigned seed) const;
    // Applies entries to the image file: writes and zeroed ranges; flushes
    // change nothing.
    bool apply(int fd, size_t entry) const;

private:
    struct Entry {
        char kind;
        uint64_t offset, length;
        size_t data;   // where its data begins in bytes_
        uint64_t at;   // where it begins in the log
    };
    std::string bytes_;
    std::vector<Entry> entries_;
};

// Builds cut images from a base image and a log, cut after cut, in the
// order in which BlockLog::cuts gives them.
class CutBuilder {
public:
    CutBuilder(const BlockLog &log, const std::string &base, const std::string &scratch);
    ~CutBuilder();
    CutBuilder(const CutBuilder &) = delete;
    CutBuilder &operator=(const CutBuilder &) = delete;
    // Writes the disk as the cut leaves it into image; "" or what failed.
    std::string build(const Cut &cut, const std::string &image);

private:
    const BlockLog &log_;
    std::string durable_;
    int durablefd_ = -1;
    size_t applied_ = 0;
    std::string failure_;
};

// What a cut image holds after recovery.
struct CutContents {
    bool recovered = false;
    std::string why;     // when not: what the mount or the checker said
    std::string repairs; // what e2fsck repaired (exit status 1), if anything
    std::map<std::string, std::optional<std::string>> files; // name -> content, nullopt when absent
    // Every name under dir, a subdirectory's as "sub/name", the
    // subdirectories themselves too, sorted.
    std::vector<std::string> names;
    int lostfound = -1; // files in lost+found after recovery; -1 where the check makes none (XFS, btrfs)
};

// Recovers the image as a reboot would (e2fsck -fy for ext4; XFS and btrfs
// recover at mount, and their checker runs when the mount fails) and reads
// the named files of dir and every name under it, using the directory work
// (a mount point, or where debugfs copies an ext4 directory to). Changes
// the image.
CutContents readcut(const DiskKind &kind, const std::string &image, const std::string &work, const std::string &dir,
                    const std::vector<std::string> &names);

// How many cut images of this kind can be read at once.
size_t parallelreads(const DiskKind &kind);

// "size 1234, begins 6f 6c 64 ..." or "absent": what a file held, for messages.
std::string describecontent(const std::optional<std::string> &content);
