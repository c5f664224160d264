// Power cuts on a disk with a volatile write cache, under the updater's
// runs, on each file system that a local directory is likely to be on (as
// root): a list run that puts its new copies in place in batches (150 short
// names in directories of one block; 160 names of 130 characters in
// directories of several blocks that grow during the run), and a sequence
// of single-file runs (-f) that replace a few files again and again, so
// that a run can reuse the inodes and blocks that the one before freed.
//
// The disk (support/modelleddisk.h) logs every write that it completes and
// every flush of its cache. A cut keeps every write logged before the last
// flush before it and any subset of those after it; the image is then
// recovered as a reboot would (e2fsck, or XFS's and btrfs's own recovery at
// mount) and read.
//
// What a passing test proves: at every cut tried, each file was one of its
// versions, whole (a list run: the old copy or the whole new one; -f runs:
// the copy before them or one that a run had been served by then; a file
// that no run touched: as it was), never empty, partial or another file's;
// no file that was there vanished, but inside a stretch where the kind
// allows it; no name was there that no run makes; where the new list was in
// place, every copy was new; after the runs and a sync, everything was new.
// Beyond that, what the kind promises (the table `kinds`): that the new
// copies were the first ones of the list, or those of the first batches;
// that what a run had put in place before it ended was there at any cut
// after a later flush; that at most one temporary name was left, or any
// number that the next run removes. All of it on a disk that keeps no
// write it was not made to flush. That is, what the updater forces and in
// which order, together with what the file system does with it, holds on
// such a disk at those cuts. The cuts tried are every flush boundary of the
// run and, after each flush, some subsets of the writes that followed it
// (BlockLog::cuts): up to 400 images a test, or every flush boundary where
// the run has more.
//
// What it cannot prove: that no other cut or subset fails, since the
// subsets are drawn, not all of them; that the updater waited for a write
// before it asked for a flush, since the loop device hands the log such a
// write ahead of the flush, and the model then counts it as flushed where a
// real disk need not (blocklog.cpp); anything about a disk that tears a
// 4 KiB block, reorders what it flushed, or lies about its flushes; that the
// next run removes the temporary names that a cut left (nextrunremoves
// accepts every name of the temporary shape for now); anything about the
// files that e2fsck puts in lost+found (counted, not judged: old copies
// that a rename had freed, on ext4 without a journal).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "bodyfile.h"
#include "copyqueue.h"
#include "files.h"
#include "modelleddisk.h"
#include "process.h"
#include "realservers.h"
#include "scriptserver.h"
#include "updfetch.h"

namespace {

// Which new copies of a list run a cut may show.
enum class Order {
    copies,  // the first ones of the list, in its order
    batches, // those of the first batches (QUEUE_FILES copies each) whole, and any of the batch after them
    none,    // any of them
};

// Which temporary names ("name.XXXXXX" beside a listed name) a cut may leave.
enum class NamesLeft {
    atmostone, // at most one an image
    removable, // any number, each one that the next run removes (nextrunremoves)
};

// A file system, and what the updater promises on it after a power cut
// beyond a copy that is one of its versions, whole: the one place where
// these promises are set. The tests count what a kind does not promise
// too, and print it.
struct PowerCutKind {
    DiskKind disk;
    Order order = Order::copies;
    // What a run has put in place when it ends (a -f copy, the new list) is
    // on the disk then: at a cut after any later flush it is there.
    bool placedatexit = false;
    NamesLeft names = NamesLeft::atmostone;
    // An old copy may vanish at a cut that keeps some, not all, of the
    // writes after a flush. Without a journal, the renames of a batch free
    // the old copies' inodes, and the block of the inode table that records
    // that and the directory block that names the new copies can go to the
    // disk in either order (the directory's fsync writes both before one
    // flush): a cut between them leaves a name that points to a freed
    // inode, which e2fsck removes. Seen with each copy forced on its own and
    // the directory fsynced after the batch's renames: a cut one flush after
    // the first batch's fsyncs, keeping the last of the two writes that
    // followed. At a flush boundary an old copy must never vanish.
    bool oldmayvanish = false;
    // Inside a stretch, the file system's own check may lose or double
    // names that the run did not touch then, or the whole local directory:
    // without a journal, a directory that grows (a new block, an index
    // block split in two, a new node of its extent tree) is written in any
    // order with the inode and blocks that point to it, whoever makes it
    // grow. Where it does, a copy is gone (a name that e2fsck found in two
    // blocks is kept as NAME~N), or every file of the directory is in
    // lost+found; a copy that is there is still one of its versions, whole.
    bool checkmayloosenames = false;
};

// Test names show the kind's name.
void PrintTo(const PowerCutKind &kind, std::ostream *os)
{
    *os << kind.disk.name;
}

const std::vector<std::string> ext4options = {"-q", "-F", "-b", "4096", "-E", "lazy_itable_init=0,lazy_journal_init=0"};
const DiskKind ext4 = {.name = "ext4", .fstype = "ext4", .mkfsoptions = ext4options};
const DiskKind ext4nojournal = {.name = "ext4_nojournal",
                                .fstype = "ext4",
                                .mkfsoptions = {"-q", "-F", "-b", "4096", "-O", "^has_journal", "-E",
                                                "lazy_itable_init=0"}};

// What each kind promises. Where a journal orders the renames (ext4 with
// one, XFS), or a transaction does (btrfs, whose batch is forced by a sync
// of the file system that also commits the renames before), the new copies
// are the first ones of the list, but a rename need not be on the disk when
// the run ends; so on FUSE, whose daemon's file system (ext4 with a journal
// here) keeps them in order (bindfs does not pass a directory's fsync on,
// so nothing forces them there). Where a sync of the whole file system
// forces a batch and another follows its renames (ext4 with
// data=writeback), the renames between two syncs go in order, and the sync
// after them puts them on the disk before the run goes on or ends. Without
// a journal, that sync writes the renames of a batch in any order, and a
// directory that grows may cost names of earlier batches (see
// checkmayloosenames): no order is kept, and a copy may vanish inside a
// stretch. Temporary names: where a batch is forced by syncs, or each copy
// on its own, several may be caught at a cut, each one the next run
// removes.
const std::vector<PowerCutKind> kinds = {
    {.disk = ext4, .order = Order::copies, .placedatexit = false, .names = NamesLeft::atmostone, .oldmayvanish = false},
    {.disk = ext4nojournal,
     .order = Order::none,
     .placedatexit = true,
     .names = NamesLeft::removable,
     .oldmayvanish = true,
     .checkmayloosenames = true},
    {.disk = {.name = "ext4_writeback", .fstype = "ext4", .mkfsoptions = ext4options, .mountoptions = "data=writeback"},
     .order = Order::copies,
     .placedatexit = true,
     .names = NamesLeft::removable,
     .oldmayvanish = false},
    // mkfs.xfs makes nothing under 300 MiB unless it is told that it runs
    // under a test suite.
    {.disk = {.name = "xfs",
              .fstype = "xfs",
              .mkfsoptions = {"-q", "-f"},
              .mkfsenv = {{"TEST_DIR", "1"}, {"TEST_DEV", "1"}, {"QA_CHECK_FS", "1"}}},
     .order = Order::copies,
     .placedatexit = false,
     .names = NamesLeft::atmostone,
     .oldmayvanish = false},
    // 114 MiB at least with the default profile (metadata twice).
    {.disk = {.name = "btrfs", .fstype = "btrfs", .mkfsoptions = {"-q", "-f"}, .size = 128 << 20},
     .order = Order::copies,
     .placedatexit = false,
     .names = NamesLeft::removable,
     .oldmayvanish = false},
    // The local directory on FUSE: bindfs over a directory of ext4.
    {.disk = {.name = "bindfs_ext4", .fstype = "ext4", .mkfsoptions = ext4options, .bindfs = true},
     .order = Order::copies,
     .placedatexit = false,
     .names = NamesLeft::removable,
     .oldmayvanish = false},
};

const PowerCutKind &kindnamed(const std::string &name)
{
    return *std::find_if(kinds.begin(), kinds.end(), [&](const PowerCutKind &kind) { return kind.disk.name == name; });
}

// Whether the next run removes a temporary name that a cut left (the first
// argument) beside a listed name (the second), as one it can prove it made:
// the listed file's own temporary name, which each download removes before
// it begins (bodyfile.h).
bool nextrunremoves(const std::string &temporary, const std::string &listed)
{
    char name[256];
    return ::temporaryname(listed.c_str(), name, sizeof name) && temporary == name;
}

// A long name in a message: its beginning and its last seven characters
// (where a temporary name differs).
std::string shortened(const std::string &name)
{
    return name.size() <= 32 ? name : name.substr(0, 22) + "..." + name.substr(name.size() - 7);
}

// "name.XXXXXX": a listed name, a dot and six letters or digits.
bool temporaryname(const std::string &name, const std::set<std::string> &listed)
{
    if (name.size() < 8 || name[name.size() - 7] != '.' || !listed.count(name.substr(0, name.size() - 7)))
        return false;
    return std::all_of(name.end() - 6, name.end(), [](char c) { return isalnum(static_cast<unsigned char>(c)); });
}

// Where a cut falls in the log, in bytes, against what the test noted
// while the run went on (the log's length at each moment).
struct CutPoint {
    uint64_t lastflush = 0; // where the last flush that the cut's image follows was logged; 0 when none in the run
    uint64_t end = 0;       // where the writes that the cut may keep end
    bool ended = false;     // the cut falls after the runs and a sync
};

struct Verdict {
    std::string problems;       // "" when the image is as it may be
    bool vanished = false;      // an old copy vanished where that is allowed
    size_t temporaries = 0;     // temporary names left
    int lostfound = -1;         // files in lost+found after recovery
    std::set<std::string> unkept; // what the kind does not promise, and the image does not show
    std::set<std::string> faults; // what the problems are, without names and contents
};

// Adds a problem to the verdict: the fault, and the text that shows it
// (after six, only counted).
class Problems {
public:
    explicit Problems(Verdict &verdict) : verdict_(verdict) {}
    void add(const std::string &fault, const std::string &text)
    {
        verdict_.faults.insert(fault);
        if (shown_++ < 6)
            verdict_.problems += "\n  " + text;
        else
            more_++;
    }
    void finish(const CutContents &cut)
    {
        if (more_)
            verdict_.problems += "\n  and " + std::to_string(more_) + " more";
        if (!verdict_.problems.empty() && !cut.repairs.empty())
            verdict_.problems += "\n  e2fsck repaired:" + cut.repairs;
    }

private:
    Verdict &verdict_;
    int shown_ = 0, more_ = 0;
};

// The names that the cut left under the local directory: temporary ones
// (beside a listed name) counted and judged by the kind's promise; any
// other name that is not known there is a problem.
void judgenames(const CutContents &cut, const std::set<std::string> &listed, const std::set<std::string> &known,
                const PowerCutKind &kind, bool partial, Verdict &verdict, Problems &problems)
{
    std::vector<std::string> temporaries;
    for (const std::string &name : cut.names) {
        if (listed.count(name) || known.count(name))
            continue;
        // A name that e2fsck found twice, the second kept as NAME~N.
        const size_t tilde = name.rfind('~');
        if (kind.checkmayloosenames && partial && tilde != std::string::npos && tilde + 1 < name.size() &&
            std::all_of(name.begin() + static_cast<long>(tilde) + 1, name.end(),
                        [](char c) { return isdigit(static_cast<unsigned char>(c)); }) &&
            (listed.count(name.substr(0, tilde)) || known.count(name.substr(0, tilde)))) {
            verdict.unkept.insert("every name once");
            continue;
        }
        if (!temporaryname(name, listed)) {
            problems.add("a name that no run makes", name + ": a name that no run makes");
            continue;
        }
        temporaries.push_back(name);
        if (kind.names == NamesLeft::removable && !nextrunremoves(name, name.substr(0, name.size() - 7)))
            problems.add("a temporary name that the next run does not remove",
                         name + ": a temporary name that the next run does not remove");
    }
    verdict.temporaries = temporaries.size();
    verdict.lostfound = cut.lostfound;
    if (kind.names == NamesLeft::atmostone && temporaries.size() > 1) {
        std::string which;
        for (size_t i = 0; i < temporaries.size() && i < 3; i++)
            which += (i ? ", " : "") + shortened(temporaries[i]);
        problems.add("more than one temporary name left",
                     std::to_string(temporaries.size()) + " temporary names left, at most one may be: " + which +
                     (temporaries.size() > 3 ? ", ..." : ""));
    }
}

struct Outcome {
    size_t images = 0, bad = 0, flushes = 0, vanished = 0;
    size_t namedimages = 0, namesmax = 0, namestotal = 0; // temporary names left
    size_t lostimages = 0, lostmax = 0;                   // files in lost+found
    std::map<std::string, size_t> unkept;                 // images that show each thing not promised
    std::map<std::string, size_t> faults;                 // bad images that show each fault
    double runseconds = 0, cutseconds = 0;
    std::vector<std::string> failures; // the first few, in full

    std::string summary() const
    {
        std::string text = std::to_string(images) + " cut images over " + std::to_string(flushes) + " flushes; " +
                           std::to_string(bad) + " bad; an old copy vanished in " + std::to_string(vanished) +
                           "; temporary names left in " + std::to_string(namedimages) + " images, at most " +
                           std::to_string(namesmax) + " in one, " + std::to_string(namestotal) +
                           " in all; files in lost+found in " + std::to_string(lostimages) + " images, at most " +
                           std::to_string(lostmax) + " in one";
        for (const auto &[what, count] : faults)
            text += "; bad: " + what + ", in " + std::to_string(count) + " images";
        for (const auto &[what, count] : unkept)
            text += "; not promised here: " + what + ", not so in " + std::to_string(count) + " images";
        char seconds[64];
        snprintf(seconds, sizeof seconds, "; run %.0f s, images %.0f s", runseconds, cutseconds);
        return text + seconds;
    }
};

double secondssince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

using Judge = std::function<Verdict(const CutContents &, const CutPoint &, bool partial)>;
// What the run was doing between two points of the log, for messages.
using Where = std::function<std::string(uint64_t from, uint64_t to)>;

// Every cut of the log between start and end (and the disk after them,
// which a sync ended) built, recovered, read and judged. Four random
// subsets a stretch: a fault that needs one write kept and another lost
// shows in each with odds 1/4, in one of the four with odds of about 2/3,
// and an updater's fault spans many stretches. At most 400 cuts (all flush
// boundaries stay).
void cutandjudge(const PowerCutKind &kind, const ModelledDisk &disk, uint64_t start, uint64_t end,
                 const std::vector<std::string> &names, const Judge &judge, const Where &where, Outcome &outcome)
{
    const auto began = std::chrono::steady_clock::now();
    const BlockLog log(disk.log());
    const size_t first = log.entryat(start), last = log.entryat(end);
    outcome.flushes = log.flushes(first, last);
    std::vector<Cut> cuts = log.cuts(first, last, 4, 400, 20261217);
    cuts.push_back(Cut{outcome.flushes, last, last, {}, "none: after the run and a sync"});

    // Images are built one after another and read a few at a time.
    CutBuilder builder(log, disk.base(), disk.scratch());
    const size_t readers = parallelreads(kind.disk);
    std::vector<std::pair<size_t, std::future<Verdict>>> reading(readers);
    std::vector<Verdict> verdicts(cuts.size());
    for (size_t i = 0; i <= cuts.size(); i++) {
        const size_t slot = i % readers;
        if (reading[slot].second.valid())
            verdicts[reading[slot].first] = reading[slot].second.get();
        if (i == cuts.size()) {
            for (auto &[index, future] : reading)
                if (future.valid())
                    verdicts[index] = future.get();
            break;
        }
        const Cut &cut = cuts[i];
        const std::string image = disk.scratch() + "/cut" + std::to_string(slot) + ".img";
        const std::string work = disk.scratch() + "/read" + std::to_string(slot);
        if (std::string failed = builder.build(cut, image); !failed.empty()) {
            verdicts[i].problems = "\n  " + failed;
            verdicts[i].faults.insert("the cut image could not be built");
            continue;
        }
        // A cut that keeps every write of its stretch is the disk just after
        // the flush that ends the stretch, where one does.
        CutPoint point;
        if (cut.end < last && cut.kept.size() == cut.end - cut.durable && !cut.kept.empty())
            point.lastflush = log.byteof(cut.end);
        else
            point.lastflush = cut.durable > first ? log.byteof(cut.durable - 1) : 0;
        point.end = log.byteof(cut.end);
        point.ended = cut.durable == last;
        reading[slot] = {i, std::async(std::launch::async, [&, image, work, point, partial = cut.partial()] {
                             return judge(readcut(kind.disk, image, work, "dl", names), point, partial);
                         })};
    }

    std::set<std::string> shownfaults;
    for (size_t i = 0; i < cuts.size(); i++) {
        const Cut &cut = cuts[i];
        const Verdict &verdict = verdicts[i];
        outcome.images++;
        outcome.vanished += verdict.vanished;
        outcome.namedimages += verdict.temporaries > 0;
        outcome.namesmax = std::max(outcome.namesmax, verdict.temporaries);
        outcome.namestotal += verdict.temporaries;
        outcome.lostimages += verdict.lostfound > 0;
        outcome.lostmax = std::max(outcome.lostmax, static_cast<size_t>(std::max(verdict.lostfound, 0)));
        for (const std::string &what : verdict.unkept)
            outcome.unkept[what]++;
        for (const std::string &what : verdict.faults)
            outcome.faults[what]++;
        if (verdict.problems.empty())
            continue;
        // The first three bad images in full, and the first of each fault
        // that they do not show.
        bool another = outcome.bad++ < 3;
        for (const std::string &what : verdict.faults)
            another = shownfaults.insert(what).second || another;
        if (!another)
            continue;
        outcome.failures.push_back("cut after flush " + std::to_string(cut.flush) + " of " +
                                   std::to_string(outcome.flushes) + " (log entries " + std::to_string(cut.durable) +
                                   " to " + std::to_string(cut.end) + "), keeping " + cut.subset + "; " +
                                   where(log.byteof(cut.durable), log.byteof(cut.end)) + ":" + verdict.problems);
    }
    outcome.cutseconds = secondssince(began);
}

void report(const Outcome &outcome)
{
    for (const auto &failure : outcome.failures)
        ADD_FAILURE() << failure;
    EXPECT_EQ(outcome.bad, 0u) << "of " << outcome.images << " cut images";
    printf("%s\n", outcome.summary().c_str());
}

// The requests that the server saw, each with the log's length when it came.
class Asked {
public:
    void note(uint64_t at, const std::string &what)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        asked_.emplace_back(at, what);
    }
    // The last request before each of two points of the log.
    std::string where(uint64_t from, uint64_t to)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string before = "nothing", during = "nothing";
        for (const auto &[at, what] : asked_) {
            if (at <= from)
                before = what;
            if (at <= to)
                during = what;
        }
        return "the server had last been asked for " + before + " when the stretch began, " + during +
               " when it ended";
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<uint64_t, std::string>> asked_;
};

// "l017-" and letters and digits to 130 characters: 29 such names fill a
// directory block of ext4.
std::string longname(char letter, int i)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    char head[16];
    snprintf(head, sizeof head, "%c%03d-", letter, i);
    std::string name = head;
    for (size_t k = name.size(); k < 130; k++)
        name += letters[(static_cast<size_t>(i) * 7 + k * 13) % (sizeof letters - 1)];
    return name;
}

// Whose bytes a file holds, told by their hash, for messages.
class Owners {
public:
    void add(const std::string &content, const std::string &whose)
    {
        if (!content.empty())
            owners_.emplace(std::hash<std::string>{}(content), whose);
    }
    // "; another file's: WHOSE", or "" (an empty file's is anyone's).
    std::string of(const std::optional<std::string> &content) const
    {
        auto found = content && !content->empty() ? owners_.find(std::hash<std::string>{}(*content)) : owners_.end();
        return found == owners_.end() ? "" : "; another file's: " + found->second;
    }

private:
    std::unordered_map<size_t, std::string> owners_;
};

// A list run: every other file with an old copy, an old list.
struct ListRun {
    std::vector<std::string> names; // in the list's order
    std::map<std::string, std::string> served, old;
    std::string list, oldlist;
    Owners owners;
};

// 150 files of 0 bytes to 400 KiB, five of them in a subdirectory: three
// batches (64, 64 and 22 files), each directory one block. With long
// names, 160 files of the same sizes, a third of them in the subdirectory,
// names of 130 characters: some 15 KiB of names in the top directory and
// 7 KiB in the subdirectory at the end, half of that at the start (the
// files that had a copy); every eighth old copy of 100 to 300 KB, whose
// blocks, freed by a batch's renames, a file system may give to the next
// batch's data before those renames are on the disk (ext4 with
// data=writeback does).
ListRun makelistrun(bool longnames)
{
    ListRun run;
    const int count = longnames ? 160 : 150;
    for (int i = 0; i < count; i++) {
        const bool sub = longnames ? i % 3 == 1 : i % 30 == 10;
        char shortname[16];
        snprintf(shortname, sizeof shortname, "f%03d", i);
        const std::string name = (sub ? "sub/" : "") + (longnames ? longname('f', i) : shortname);
        size_t size = i % 23 == 0 ? 0 : i % 10 == 3 ? 200000 + (i * 997) % 200000 : (i * 7919) % 40000 + 1;
        run.names.push_back(name);
        run.served[name] = randombytes(size, 1000 + i);
        if (i % 2 == 0)
            run.old[name] = randombytes(longnames && i % 8 == 2 ? 100000 + (i * 1777) % 200000 : (i * 131) % 30000 + 1,
                                        5000 + i);
        run.list += name + ",1\n";
    }
    run.oldlist = run.names[0] + ",1\n" + run.names[1] + ",1\n";
    for (const auto &[name, content] : run.served)
        run.owners.add(content, shortened(name) + "'s new copy");
    for (const auto &[name, content] : run.old)
        run.owners.add(content, shortened(name) + "'s old copy");
    return run;
}

// Whether the cut image does not recover, the verdict then said: allowed
// only where the kind's own check may lose the local directory inside a
// stretch, else a fault.
bool unrecovered(const CutContents &cut, bool partial, const PowerCutKind &kind, Verdict &verdict)
{
    if (cut.recovered)
        return false;
    if (kind.checkmayloosenames && partial && cut.why.find("/dl is not in the recovered image") == 0) {
        verdict.unkept.insert("the local directory kept by the file system's check");
        return true;
    }
    verdict.problems = "\n  the image does not recover: " + cut.why;
    verdict.faults.insert("the image does not recover");
    return true;
}

// One cut image of a list run. exited: where the log was when the updater
// had ended.

Verdict judgelist(const CutContents &cut, const CutPoint &point, bool partial, const ListRun &run,
                  const PowerCutKind &kind, uint64_t exited)
{
    Verdict verdict;
    if (unrecovered(cut, partial, kind, verdict))
        return verdict;
    Problems problems(verdict);
    const bool oldmayvanish = kind.oldmayvanish && partial;
    // Put in place by the run's end, and a flush after that.
    const bool placed = point.lastflush >= exited;
    // The fault, and in the message what exactly shows it (the fault when
    // "").
    auto problem = [&](const std::string &name, const std::string &fault, const std::string &what = "") {
        const std::optional<std::string> &found = cut.files.at(name);
        const std::string &wanted = name == "filelist" ? run.list : run.served.at(name);
        const std::string old = name == "filelist" ? run.oldlist : run.old.count(name) ? run.old.at(name) : "";
        problems.add(fault, shortened(name) + ": " + (what.empty() ? fault : what) + " (holds " +
                                describecontent(found) + "; new " + describecontent(wanted) + "; old " +
                                (name == "filelist" || run.old.count(name) ? describecontent(old) : "none") +
                                (found != wanted && found != old ? run.owners.of(found) : "") + ")");
    };
    const std::optional<std::string> &list = cut.files.at("filelist");
    const bool newlist = list == run.list;
    if (list && !newlist && list != run.oldlist)
        problem("filelist", "neither the old list nor the whole new one");
    else if (!list && !oldmayvanish)
        problem("filelist", "the old list is gone and the new one is not in place");
    verdict.vanished = !list;
    if (point.ended && !newlist)
        problem("filelist", "the new list is not in place after the run and a sync");
    else if (placed && !newlist && kind.placedatexit)
        problem("filelist", "the new list is not in place after the run ended and a flush");
    else if (placed && !newlist)
        verdict.unkept.insert("the new list in place after the run ended and a flush");
    size_t firstnotnew = run.names.size();
    for (size_t i = 0; i < run.names.size(); i++) {
        const std::string &name = run.names[i];
        const std::optional<std::string> &found = cut.files.at(name);
        const bool isnew = found == run.served.at(name);
        const bool hasold = run.old.count(name) > 0;
        if (!isnew && firstnotnew == run.names.size())
            firstnotnew = i;
        const bool outoforder = isnew && i > firstnotnew;
        const bool laterbatch = i / QUEUE_FILES > firstnotnew / QUEUE_FILES;
        if (found && !isnew && !(hasold && found == run.old.at(name)))
            problem(name, "neither the old copy nor the whole new one");
        else if (!found && hasold && !oldmayvanish)
            problem(name, "the old copy is gone and no new one took its place");
        else if (outoforder && (kind.order == Order::copies || (kind.order == Order::batches && laterbatch)))
            problem(name, "new, but one before it in the list is not",
                    "new, but " + shortened(run.names[firstnotnew]) + " before it in the list" +
                        (kind.order == Order::batches ? ", in an earlier batch," : "") + " is not");
        else if (!isnew && newlist && !found && kind.checkmayloosenames && partial)
            verdict.unkept.insert("every copy there where the new list is");
        else if (!isnew && (newlist || point.ended))
            problem(name, newlist ? "not new, yet the new list is in place" : "not new after the run and a sync");
        if (outoforder && kind.order != Order::copies)
            verdict.unkept.insert("the new copies the first of the list");
        verdict.vanished = verdict.vanished || (!found && hasold);
    }
    std::set<std::string> listed(run.names.begin(), run.names.end());
    listed.insert("filelist");
    judgenames(cut, listed, {"sub"}, kind, partial, verdict, problems);
    problems.finish(cut);
    return verdict;
}

// A list run onto the modelled disk, then every cut of it checked. The
// server is asked for each file in the list's order; while it is asked for
// some of them, another program fsyncs a file of its own, as one may at any
// moment on a live machine: with the first batch half full, just after it
// was put in place and a little later, with the second half full, and a few
// files after it was put in place (while the third batch's data goes to the
// disk, perhaps into blocks that the second batch's renames freed). Once
// the updater has ended, another fsync: a flush after the run's end that
// carries nothing of the run's own. With othersdirty, another program has
// left that many bytes of its own to be written on the file system when the
// run starts.
Outcome runlist(const PowerCutKind &kind, const ListRun &run, const SpawnOptions &updfetchoptions,
                size_t othersdirty = 0)
{
    Outcome outcome;
    ModelledDisk disk(kind.disk);
    EXPECT_EQ(disk.failure(), "");
    if (!disk.failure().empty())
        return outcome;

    const std::string dl = disk.root() + "/dl";
    mkdir(dl.c_str(), 0755);
    mkdir((dl + "/sub").c_str(), 0755);
    writefile(dl + "/filelist", run.oldlist);
    setmtime(dl + "/filelist", time(nullptr) - 3600);
    for (const auto &[name, content] : run.old) {
        writefile(dl + "/" + name, content);
        setmtime(dl + "/" + name, time(nullptr) - 3600);
    }
    const std::string local = disk.view("dl");
    const uint64_t start = disk.settle();
    EXPECT_EQ(disk.failure(), "");

    Asked asked;
    const std::set<std::string> othersyncs = {run.names[30], run.names[64], run.names[70], run.names[100],
                                              run.names[135]};
    ScriptServer server([&](const Request &req) {
        const std::string name = req.path.substr(0, 3) == "/d/" ? req.path.substr(3) : req.path;
        asked.note(disk.logged(), shortened(name));
        if (othersyncs.count(name))
            disk.othersync();
        // Written anew (and so not yet given blocks) just before each batch
        // is put in place.
        if (othersdirty && (name == run.names[60] || name == run.names[124] || name == run.names.back()))
            writefile(disk.root() + "/others", randombytes(othersdirty, 7));
        if (name == "filelist")
            return ok(run.list);
        auto found = run.served.find(name);
        return found != run.served.end() ? ok(found->second) : status(404);
    });
    SpawnOptions options = updfetchoptions;
    options.timeoutseconds = 240;
    options.openfiles = 1024; // queues of 64 copies
    const auto began = std::chrono::steady_clock::now();
    auto updater = runprogram({UPDFETCH_PATH, "-U", testuser, "-P", testpassword, "-h", "127.0.0.1", "-p",
                               std::to_string(server.port()), "-O", local, "-l", "d"},
                              options);
    EXPECT_EQ(updater.status, 0) << updater.err;
    const uint64_t exited = disk.logged();
    asked.note(exited, "nothing more: the run had ended");
    disk.othersync();
    const uint64_t end = disk.settle();
    outcome.runseconds = secondssince(began);
    EXPECT_TRUE(disk.stop()) << disk.failure();
    if (updater.status != 0 || !disk.failure().empty())
        return outcome;

    std::vector<std::string> names = run.names;
    names.push_back("filelist");
    cutandjudge(
        kind, disk, start, end, names,
        [&](const CutContents &cut, const CutPoint &point, bool partial) {
            return judgelist(cut, point, partial, run, kind, exited);
        },
        [&](uint64_t from, uint64_t to) { return asked.where(from, to); }, outcome);
    return outcome;
}

// Single-file runs: a few names, each replaced several times.
struct SingleRuns {
    std::vector<std::string> names;
    // Each name's versions: the copy before the runs (where there was one),
    // then each one served, in the order of the runs.
    std::map<std::string, std::vector<std::string>> versions;
    std::map<std::string, bool> hadcopy;
    struct Run {
        std::string name;
        size_t version;
    };
    std::vector<Run> runs;
    std::map<std::string, std::string> bystanders; // files that no run touches
    Owners owners;
};

// 42 runs over six names, seven each, in a shuffled order that has the
// same name twice in a row now and then: two short names and a long one
// in the top directory, a short and a long one in the subdirectory, and
// one more short one; four with a copy before the first run, two without
// (the first run links the file in place). Sizes from 0 to 400 KiB, each
// version other bytes. Around them, files with names of 130 characters
// that no run touches: some 12 KiB of names in the top directory, 6 KiB in
// the subdirectory.
SingleRuns makesingleruns()
{
    SingleRuns single;
    single.names = {"a", "b", "c", longname('l', 1), "sub/d", "sub/" + longname('m', 2)};
    const std::set<std::string> withcopy = {"a", "c", single.names[3], "sub/d"};
    unsigned seed = 7000;
    for (const std::string &name : single.names) {
        single.hadcopy[name] = withcopy.count(name) > 0;
        if (single.hadcopy[name])
            single.versions[name].push_back(randombytes(3000 + seed % 9000, seed));
        seed++;
    }
    std::vector<size_t> order;
    for (size_t n = 0; n < single.names.size(); n++)
        order.insert(order.end(), 7, n);
    std::shuffle(order.begin(), order.end(), std::mt19937(20261217));
    const size_t sizes[] = {15, 70008, 400008, 1, 4096, 12000, 250000, 33333, 150000, 8191, 100000};
    for (size_t r = 0; r < order.size(); r++) {
        const std::string &name = single.names[order[r]];
        std::vector<std::string> &versions = single.versions[name];
        // One version of b is empty: an empty file is a copy too.
        const size_t size = name == "b" && versions.size() == 2 ? 0 : sizes[(r * 7 + order[r] * 3) % std::size(sizes)];
        versions.push_back(randombytes(size, seed++));
        single.runs.push_back({name, versions.size() - 1});
    }
    for (int i = 0; i < 130; i++)
        single.bystanders[(i % 3 == 1 ? "sub/" : "") + longname('x', i)] = randombytes(100 + i * 37 % 3000, 9000 + i);
    for (const auto &[name, versions] : single.versions)
        for (size_t v = 0; v < versions.size(); v++)
            single.owners.add(versions[v], shortened(name) + "'s version " + std::to_string(v));
    for (const auto &[name, content] : single.bystanders)
        single.owners.add(content, shortened(name) + "'s");
    return single;
}

// One cut image of the single-file runs. started: where the log was when
// each run was asked for its file; ended: when each run had ended.
Verdict judgesingle(const CutContents &cut, const CutPoint &point, bool partial, const SingleRuns &single,
                    const PowerCutKind &kind, const std::vector<uint64_t> &started,
                    const std::vector<uint64_t> &ended)
{
    Verdict verdict;
    if (unrecovered(cut, partial, kind, verdict))
        return verdict;
    Problems problems(verdict);
    const bool oldmayvanish = kind.oldmayvanish && partial;
    for (const std::string &name : single.names) {
        const std::vector<std::string> &versions = single.versions.at(name);
        const std::optional<std::string> &found = cut.files.at(name);
        // The versions that may be there: from the newest that must be (a
        // copy before the runs, one put in place by a run that ended before
        // the last flush, where the kind promises that, or the last after
        // the runs and a sync) to the newest that a run was asked for.
        long served = single.hadcopy.at(name) ? 0 : -1, mustbe = served, placed = served;
        for (size_t r = 0; r < single.runs.size(); r++) {
            if (single.runs[r].name != name)
                continue;
            const long version = static_cast<long>(single.runs[r].version);
            if (started[r] <= point.end)
                served = version;
            if (ended[r] <= point.lastflush)
                placed = version;
        }
        if (point.ended)
            mustbe = served;
        else if (kind.placedatexit)
            mustbe = placed;
        // Which of the versions served so far it holds (a later one cannot
        // be there: its bytes were not written yet).
        long is = -1;
        for (long v = 0; found && v <= served && is < 0; v++)
            if (*found == versions[static_cast<size_t>(v)])
                is = v;
        const std::string shown = shortened(name) + ": ";
        const std::string range = served < 0   ? "nothing"
                                  : mustbe < 0 ? "nothing or versions 0 to " + std::to_string(served)
                                               : "versions " + std::to_string(mustbe) + " to " + std::to_string(served);
        const std::string which = " (holds " + describecontent(found) + "; may hold " + range +
                                  (single.hadcopy.at(name) ? ", 0 being the copy before the runs)" : ")");
        if (found && is < 0) {
            std::string sizes;
            for (size_t v = 0; v < versions.size(); v++)
                sizes += (v ? ", " : "") + std::to_string(versions[v].size());
            problems.add("none of its versions served whole", shown + "none of its versions served whole" + which +
                                                                  single.owners.of(found) + "; its versions' sizes: " +
                                                                  sizes);
        } else if (!found && mustbe >= 0 && !oldmayvanish) {
            problems.add("gone", shown + "gone" + which);
        } else if (found && is < mustbe) {
            problems.add("older than the version that must be there",
                         shown + "version " + std::to_string(is) + ", older than the one that must be there" +
                         which);
        }
        if (!point.ended && !kind.placedatexit && (found ? is >= 0 && is < placed : placed >= 0))
            verdict.unkept.insert("a copy in place once its run ended and a flush came");
        verdict.vanished = verdict.vanished || (!found && mustbe >= 0);
    }
    for (const auto &[name, content] : single.bystanders)
        if (!cut.files.at(name) && kind.checkmayloosenames && partial)
            verdict.unkept.insert("every name once");
        else if (cut.files.at(name) != content)
            problems.add("a file that no run touches changed",
                         shortened(name) + ": a file that no run touches changed (holds " +
                             describecontent(cut.files.at(name)) + "; had " + describecontent(content) +
                             single.owners.of(cut.files.at(name)) + ")");
    std::set<std::string> known = {"sub"};
    for (const auto &[name, content] : single.bystanders)
        known.insert(name);
    judgenames(cut, std::set<std::string>(single.names.begin(), single.names.end()), known, kind, partial, verdict,
               problems);
    problems.finish(cut);
    return verdict;
}

// The single-file runs one after another onto the modelled disk, then
// every cut of them checked. While some runs are asked for their file,
// another program fsyncs a file of its own.
Outcome runsingles(const PowerCutKind &kind)
{
    Outcome outcome;
    const SingleRuns single = makesingleruns();
    ModelledDisk disk(kind.disk);
    EXPECT_EQ(disk.failure(), "");
    if (!disk.failure().empty())
        return outcome;

    const std::string dl = disk.root() + "/dl";
    mkdir(dl.c_str(), 0755);
    mkdir((dl + "/sub").c_str(), 0755);
    for (const auto &[name, content] : single.bystanders)
        writefile(dl + "/" + name, content);
    for (const std::string &name : single.names)
        if (single.hadcopy.at(name)) {
            writefile(dl + "/" + name, single.versions.at(name)[0]);
            setmtime(dl + "/" + name, time(nullptr) - 3600);
        }
    const std::string local = disk.view("dl");
    const uint64_t start = disk.settle();
    EXPECT_EQ(disk.failure(), "");

    Asked asked;
    std::mutex mutex;
    std::vector<uint64_t> started(single.runs.size(), UINT64_MAX), ended(single.runs.size(), UINT64_MAX);
    std::atomic<size_t> current = 0;
    ScriptServer server([&](const Request &req) {
        const size_t r = current;
        const SingleRuns::Run &run = single.runs[r];
        {
            std::lock_guard<std::mutex> lock(mutex);
            started[r] = disk.logged();
        }
        asked.note(disk.logged(), "run " + std::to_string(r) + "'s " + shortened(run.name) + " (version " +
                                      std::to_string(run.version) + ")");
        if (r % 4 == 1)
            disk.othersync();
        if (req.path != "/d/" + run.name)
            return status(404);
        return ok(single.versions.at(run.name)[run.version]);
    });
    const auto began = std::chrono::steady_clock::now();
    for (current = 0; current < single.runs.size(); current++) {
        const SingleRuns::Run &run = single.runs[current];
        auto updater = runprogram({UPDFETCH_PATH, "-U", testuser, "-P", testpassword, "-h", "127.0.0.1", "-p",
                                   std::to_string(server.port()), "-O", local, "-l", "d", "-f", run.name});
        ended[current] = disk.logged();
        EXPECT_EQ(updater.status, 0) << "run " << current << ": " << updater.err;
        if (updater.status != 0)
            break;
    }
    const uint64_t end = disk.settle();
    outcome.runseconds = secondssince(began);
    EXPECT_TRUE(disk.stop()) << disk.failure();
    if (current < single.runs.size() || !disk.failure().empty())
        return outcome;

    std::vector<std::string> names = single.names;
    for (const auto &[name, content] : single.bystanders)
        names.push_back(name);
    std::lock_guard<std::mutex> lock(mutex);
    cutandjudge(
        kind, disk, start, end, names,
        [&](const CutContents &cut, const CutPoint &point, bool partial) {
            return judgesingle(cut, point, partial, single, kind, started, ended);
        },
        [&](uint64_t from, uint64_t to) { return asked.where(from, to); }, outcome);
    return outcome;
}

} // namespace

class DiskPowerCut : public testing::TestWithParam<PowerCutKind> {};

// Each cut image: every listed file that exists is its old copy or the whole
// new one (never empty, partial or another file's); the new ones are the
// first k of the list, in its order (or the first batches, where the kind
// promises only that); where the new list is in place, every file is new;
// after the run and a sync, all is new; and an old copy never vanishes (nor
// the old list), but inside a stretch where the kind allows it, where the
// test counts it. The temporary names left are judged by the kind's
// promise.
TEST_P(DiskPowerCut, ListRunKeepsOldOrWholeCopiesInListOrder)
{
    const PowerCutKind &kind = GetParam();
    if (std::string missing = modelleddiskmissing(kind.disk); !missing.empty())
        GTEST_SKIP() << missing;
    report(runlist(kind, makelistrun(false), {}));
}

// The same in directories of several blocks that grow during the run: a
// directory block that the run writes can then be one that an old copy's
// rename freed, and the renames of one batch lie in several blocks, which
// can reach the disk in any order.
TEST_P(DiskPowerCut, ListRunInDirectoriesOfSeveralBlocks)
{
    const PowerCutKind &kind = GetParam();
    if (std::string missing = modelleddiskmissing(kind.disk); !missing.empty())
        GTEST_SKIP() << missing;
    report(runlist(kind, makelistrun(true), {}));
}

// Each cut image of 42 -f runs: every file is the copy before the runs or
// a version that a run was served, whole (never empty, partial or another
// file's, nor one not served yet), the files that no run touches are as
// they were, and after the runs and a sync each file is its last version.
// Where the kind promises that what a run put in place is on the disk when
// it ends, a cut after a later flush shows it (or a later version).
TEST_P(DiskPowerCut, SingleFileRunsKeepAWholeServedVersion)
{
    const PowerCutKind &kind = GetParam();
    if (std::string missing = modelleddiskmissing(kind.disk); !missing.empty())
        GTEST_SKIP() << missing;
    report(runsingles(kind));
}

// Where a sync of the file system would also write much of what other
// programs left to be written, each batch is forced copy by copy instead
// (ext4 with data=writeback, btrfs), or still by a sync (ext4 without a
// journal): the copies are the old ones or the whole new ones at every cut
// all the same. Here another program writes 40 MiB anew just before each
// batch is put in place, on a disk large enough that ext4 keeps it waiting
// (with little space left, ext4 writes data at once).
TEST(PowerCutOthersData, ListRunWithOthersDataWaitingKeepsOldOrWholeCopies)
{
    for (const char *name : {"ext4_nojournal", "ext4_writeback", "btrfs"}) {
        SCOPED_TRACE(name);
        PowerCutKind kind = kindnamed(name);
        kind.disk.size = 160 << 20;
        if (std::string missing = modelleddiskmissing(kind.disk); !missing.empty())
            GTEST_SKIP() << missing;
        report(runlist(kind, makelistrun(false), {}, 40 << 20));
    }
}

INSTANTIATE_TEST_SUITE_P(, DiskPowerCut, testing::ValuesIn(kinds),
                         [](const testing::TestParamInfo<PowerCutKind> &info) { return info.param.disk.name; });

// The model itself: a write answered before a flush is in every later cut,
// and of the writes after the last flush any subset may be, never one
// without the flush before it. Copying the disk instead would always show
// all three blocks.
TEST(PowerCutModel, KeepsWhatWasFlushedAndAnySubsetOfTheRest)
{
    const DiskKind raw = {.name = "raw", .size = 1 << 20};
    if (std::string missing = modelleddiskmissing(raw); !missing.empty())
        GTEST_SKIP() << missing;
    ModelledDisk disk(raw);
    ASSERT_EQ(disk.failure(), "");
    const size_t block = 4096;
    const std::string a(block, 'a'), b(block, 'b'), c(block, 'c');
    const uint64_t start = disk.logged();
    int fd = open(disk.device().c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    void *buffer = nullptr;
    ASSERT_EQ(posix_memalign(&buffer, block, block), 0);
    auto put = [&](const std::string &data, off_t at) {
        memcpy(buffer, data.data(), block);
        return pwrite(fd, buffer, block, at) == static_cast<ssize_t>(block);
    };
    EXPECT_TRUE(put(a, 0));
    EXPECT_EQ(fsync(fd), 0); // a flush of the disk's cache
    EXPECT_TRUE(put(b, block));
    EXPECT_TRUE(put(c, 2 * block));
    free(buffer);
    close(fd);
    const uint64_t end = disk.logged();
    ASSERT_TRUE(disk.stop()) << disk.failure();

    const BlockLog log(disk.log());
    CutBuilder builder(log, disk.base(), disk.scratch());
    std::set<std::string> seen;
    for (const Cut &cut : log.cuts(log.entryat(start), log.entryat(end), 4, 100, 1)) {
        SCOPED_TRACE(cut.subset);
        const std::string image = disk.scratch() + "/cut.img";
        ASSERT_EQ(builder.build(cut, image), "");
        const std::string bytes = readfile(image);
        std::string state;
        for (const auto &[data, at] : {std::pair{a, 0ul}, {b, block}, {c, 2 * block}}) {
            const std::string found = bytes.substr(at, block);
            EXPECT_TRUE(found == data || found == std::string(block, '\0'));
            state += found == data ? data[0] : '-';
        }
        seen.insert(state);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"---", "a--", "ab-", "a-c", "abc"}));
}

// The model catches an updater that forces nothing to the disk, on ext4 with
// a journal: the journal commit that another program's fsync causes puts
// the first batch's renames on the disk before its new files' data, and
// those files are empty after the cut.
TEST(PowerCutModel, CatchesAnUpdaterThatForcesNothing)
{
    const PowerCutKind &kind = kindnamed("ext4");
    if (std::string missing = modelleddiskmissing(kind.disk); !missing.empty())
        GTEST_SKIP() << missing;
    SpawnOptions options;
    options.env["LD_PRELOAD"] = FAILSYNC_PATH;
    options.env["FAILSYNC_SKIP"] = "fdatasync,fsync,sync_file_range";
    options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    Outcome outcome = runlist(kind, makelistrun(false), options);
    EXPECT_GT(outcome.bad, 0u) << "of " << outcome.images << " cut images";
    std::string failures;
    for (const auto &failure : outcome.failures)
        failures += failure + "\n";
    EXPECT_NE(failures.find("neither the old copy nor the whole new one (holds size 0;"), std::string::npos)
        << failures;
}

// The model catches an updater that forces each new copy but never the
// renames that put them in place, on ext4 without a journal, where nothing
// else puts a rename on the disk before the run writes on: the renames
// wait in the cache, a later batch's files take the inodes and blocks of
// old copies whose names still point to them once the old copies are let
// go, and the new list's rename reaches the disk before those of the
// copies it names. The updater forces a rename through its directory
// (fsync, or a sync of the file system asked through the directory):
// those are skipped. Judged as the kind's promises say; the temporary
// names left are not what this shows. Without the skip, this run shows no
// bad image (ListRunKeepsOldOrWholeCopiesInListOrder/ext4_nojournal).
TEST(PowerCutModel, CatchesAnUpdaterThatNeverForcesItsRenames)
{
    PowerCutKind kind = kindnamed("ext4_nojournal");
    if (std::string missing = modelleddiskmissing(kind.disk); !missing.empty())
        GTEST_SKIP() << missing;
    kind.names = NamesLeft::removable;
    SpawnOptions options;
    options.env["LD_PRELOAD"] = FAILSYNC_PATH;
    options.env["FAILSYNC_SKIP"] = "fsync_dir,syncfs_dir";
    options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    Outcome outcome = runlist(kind, makelistrun(false), options);
    printf("%s\n", outcome.summary().c_str());
    std::string failures;
    for (const auto &failure : outcome.failures)
        failures += failure + "\n";
    size_t ordered = 0;
    for (const char *fault : {"neither the old copy nor the whole new one", "not new, yet the new list is in place",
                              "the new list is not in place after the run ended and a flush",
                              "the old copy is gone and no new one took its place"})
        ordered += outcome.faults[fault];
    EXPECT_GT(ordered, 0u) << "of " << outcome.images << " cut images\n" << failures;
}
