// Power cuts on a disk with a volatile write cache, under a list run that
// puts its new copies in place in batches, on each file system that a local
// directory is likely to be on (as root).
//
// The disk (support/modelleddisk.h) logs every write that it completes and
// every flush of its cache. A cut keeps every write logged before the last
// flush before it and any subset of those after it; the image is then
// recovered as a reboot would (e2fsck, or XFS's and btrfs's own recovery at
// mount) and read.
//
// What a passing test proves: at every cut tried, each listed file was its
// old copy or the whole new one, the new copies were the first ones of the
// list, and the new list was in place only with every copy new, on a disk
// that keeps no write it was not made to flush. That is, what the updater
// forces and in which order, together with what the file system does with
// it, holds on such a disk at those cuts. The cuts tried are every flush
// boundary of the run and, after each flush, some subsets of the writes
// that followed it (BlockLog::cuts): up to 400 images a run.
//
// What it cannot prove: that no other cut or subset fails, since the
// subsets are drawn, not all of them; that the updater waited for a write
// before it asked for a flush, since the loop device hands the log such a
// write ahead of the flush, and the model then counts it as flushed where a
// real disk need not (blocklog.cpp); anything about a disk that tears a
// 4 KiB block, reorders what it flushed, or lies about its flushes.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "files.h"
#include "modelleddisk.h"
#include "process.h"
#include "realservers.h"
#include "scriptserver.h"
#include "updfetch.h"

namespace {

const std::vector<std::string> ext4options = {"-q", "-F", "-b", "4096", "-E", "lazy_itable_init=0,lazy_journal_init=0"};
const DiskKind ext4 = {.name = "ext4", .fstype = "ext4", .mkfsoptions = ext4options};

const std::vector<DiskKind> kinds = {
    ext4,
    {.name = "ext4_nojournal",
     .fstype = "ext4",
     .mkfsoptions = {"-q", "-F", "-b", "4096", "-O", "^has_journal", "-E", "lazy_itable_init=0"}},
    {.name = "ext4_writeback", .fstype = "ext4", .mkfsoptions = ext4options, .mountoptions = "data=writeback"},
    // mkfs.xfs makes nothing under 300 MiB unless it is told that it runs
    // under a test suite.
    {.name = "xfs",
     .fstype = "xfs",
     .mkfsoptions = {"-q", "-f"},
     .mkfsenv = {{"TEST_DIR", "1"}, {"TEST_DEV", "1"}, {"QA_CHECK_FS", "1"}}},
    // 114 MiB at least with the default profile (metadata twice).
    {.name = "btrfs", .fstype = "btrfs", .mkfsoptions = {"-q", "-f"}, .size = 128 << 20},
    // The local directory on FUSE: bindfs over a directory of ext4.
    {.name = "bindfs_ext4", .fstype = "ext4", .mkfsoptions = ext4options, .bindfs = true},
};

// Whether an old copy may vanish at a cut that keeps some, not all, of the
// writes after a flush. Without a journal, the renames of a batch free the
// old copies' inodes, and the block of the inode table that records that
// and the directory block that names the new copies can go to the disk in
// either order (the directory's fsync writes both before one flush): a cut
// between them leaves a name that points to a freed inode, which e2fsck
// removes. Seen with each copy forced on its own and the directory fsynced
// after the batch's renames: a cut one flush after the first batch's
// fsyncs, keeping the last of the two writes that followed. At a flush
// boundary an old copy must never vanish, nor anywhere on the other file
// systems.
bool oldcopymayvanishinastretch(const DiskKind &kind)
{
    return kind.name == "ext4_nojournal";
}

// A list run of three batches (64, 64 and 22 files), files of 0 bytes to
// 400 KiB, five of them in a subdirectory, every other one with an old copy,
// and an old list.
struct ListRun {
    std::vector<std::string> names; // in the list's order
    std::map<std::string, std::string> served, old;
    std::string list, oldlist = "f000,1\nf001,1\n";
};

ListRun makelistrun()
{
    ListRun run;
    for (int i = 0; i < 150; i++) {
        char name[16];
        snprintf(name, sizeof name, i % 30 == 10 ? "sub/f%03d" : "f%03d", i);
        size_t size = i % 23 == 0 ? 0 : i % 10 == 3 ? 200000 + (i * 997) % 200000 : (i * 7919) % 40000 + 1;
        run.names.push_back(name);
        run.served[name] = randombytes(size, 1000 + i);
        if (i % 2 == 0)
            run.old[name] = randombytes((i * 131) % 30000 + 1, 5000 + i);
        run.list += std::string(name) + ",1\n";
    }
    return run;
}

struct Verdict {
    std::string problems; // "" when the image is as it may be
    bool vanished = false; // an old copy vanished where that is allowed
};

// What one cut image shows against the run. ended: the cut falls after the
// run and a sync, so everything is new.
Verdict judge(const CutContents &cut, const ListRun &run, bool ended, bool oldmayvanish)
{
    Verdict verdict;
    if (!cut.recovered) {
        verdict.problems = "\n  the image does not recover: " + cut.why;
        return verdict;
    }
    int shown = 0, more = 0;
    auto problem = [&](const std::string &name, const std::string &what) {
        if (shown++ >= 6) {
            more++;
            return;
        }
        const std::optional<std::string> &found = cut.files.at(name);
        const std::string &wanted = name == "filelist" ? run.list : run.served.at(name);
        const std::string old = name == "filelist" ? run.oldlist : run.old.count(name) ? run.old.at(name) : "";
        verdict.problems += "\n  " + name + ": " + what + " (holds " + describecontent(found) + "; new " +
                            describecontent(wanted) + "; old " +
                            (name == "filelist" || run.old.count(name) ? describecontent(old) : "none") + ")";
    };
    const std::optional<std::string> &list = cut.files.at("filelist");
    const bool newlist = list == run.list;
    if (list && !newlist && list != run.oldlist)
        problem("filelist", "neither the old list nor the whole new one");
    else if (!list && !oldmayvanish)
        problem("filelist", "the old list is gone and the new one is not in place");
    verdict.vanished = !list;
    if (ended && !newlist)
        problem("filelist", "the new list is not in place after the run and a sync");
    size_t firstnotnew = run.names.size();
    for (size_t i = 0; i < run.names.size(); i++) {
        const std::string &name = run.names[i];
        const std::optional<std::string> &found = cut.files.at(name);
        const bool isnew = found == run.served.at(name);
        const bool hasold = run.old.count(name) > 0;
        if (!isnew && firstnotnew == run.names.size())
            firstnotnew = i;
        if (found && !isnew && !(hasold && found == run.old.at(name)))
            problem(name, "neither the old copy nor the whole new one");
        else if (!found && hasold && !oldmayvanish)
            problem(name, "the old copy is gone and no new one took its place");
        else if (isnew && i > firstnotnew)
            problem(name, "new, but " + run.names[firstnotnew] + " before it in the list is not");
        else if (!isnew && (newlist || ended))
            problem(name, newlist ? "not new, yet the new list is in place" : "not new after the run and a sync");
        verdict.vanished = verdict.vanished || (!found && hasold);
    }
    if (more)
        verdict.problems += "\n  and " + std::to_string(more) + " more";
    if (!verdict.problems.empty() && !cut.repairs.empty())
        verdict.problems += "\n  e2fsck repaired:" + cut.repairs;
    return verdict;
}

struct Outcome {
    size_t images = 0, bad = 0, flushes = 0, vanished = 0;
    std::vector<std::string> failures; // the first few, in full
};

// A list run onto the modelled disk, then every cut of it checked. The
// server is asked for each file in the list's order; while it is asked for
// some of them, another program fsyncs a file of its own, as one may at any
// moment on a live machine: with the first batch half full, just after it
// was put in place and a little later, with the second half full, and a few
// files after it was put in place (while the third batch's data goes to the
// disk, perhaps into blocks that the second batch's renames freed).
Outcome runandcut(const DiskKind &kind, const SpawnOptions &updfetchoptions)
{
    Outcome outcome;
    const ListRun run = makelistrun();
    ModelledDisk disk(kind);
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

    std::mutex mutex;
    std::vector<std::pair<uint64_t, std::string>> asked; // the log's length when each request came
    const std::set<std::string> othersyncs = {run.names[30], run.names[64], run.names[70], run.names[100],
                                              run.names[135]};
    ScriptServer server([&](const Request &req) {
        const std::string name = req.path.substr(0, 3) == "/d/" ? req.path.substr(3) : req.path;
        {
            std::lock_guard<std::mutex> lock(mutex);
            asked.emplace_back(disk.logged(), name);
        }
        if (othersyncs.count(name))
            disk.othersync();
        if (name == "filelist")
            return ok(run.list);
        auto found = run.served.find(name);
        return found != run.served.end() ? ok(found->second) : status(404);
    });
    SpawnOptions options = updfetchoptions;
    options.timeoutseconds = 240;
    options.openfiles = 1024; // queues of 64 copies
    auto updater = runprogram({UPDFETCH_PATH, "-U", testuser, "-P", testpassword, "-h", "127.0.0.1", "-p",
                               std::to_string(server.port()), "-O", local, "-l", "d"},
                              options);
    EXPECT_EQ(updater.status, 0) << updater.err;
    const uint64_t end = disk.settle();
    EXPECT_TRUE(disk.stop()) << disk.failure();
    if (updater.status != 0 || !disk.failure().empty())
        return outcome;

    const BlockLog log(disk.log());
    const size_t first = log.entryat(start), last = log.entryat(end);
    outcome.flushes = log.flushes(first, last);
    // Four random subsets a stretch: a fault that needs one write kept and
    // another lost shows in each with odds 1/4, in one of the four with odds
    // of about 2/3, and an updater's fault spans many stretches. At most 400
    // cuts (all flush boundaries stay): 5 to 25 s a case here.
    std::vector<Cut> cuts = log.cuts(first, last, 4, 400, 20261217);
    // And the disk after the run and a sync.
    cuts.push_back(Cut{outcome.flushes, last, last, {}, "none: after the run and a sync"});

    // Images are built one after another and read a few at a time.
    std::vector<std::string> names = run.names;
    names.push_back("filelist");
    CutBuilder builder(log, disk.base(), disk.scratch());
    const size_t readers = parallelreads(kind);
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
            continue;
        }
        const bool mayvanish = oldcopymayvanishinastretch(kind) && cut.partial();
        reading[slot] = {i, std::async(std::launch::async, [&, image, work, mayvanish, ended = cut.durable == last] {
                             return judge(readcut(kind, image, work, "dl", names), run, ended, mayvanish);
                         })};
    }

    for (size_t i = 0; i < cuts.size(); i++) {
        const Cut &cut = cuts[i];
        outcome.images++;
        outcome.vanished += verdicts[i].vanished;
        if (verdicts[i].problems.empty())
            continue;
        if (outcome.bad++ >= 3)
            continue;
        // Where the run was: its last request before the stretch began, and
        // before it ended.
        std::string before = "nothing", during = "nothing";
        for (const auto &[at, name] : asked) {
            if (at <= log.byteof(cut.durable))
                before = name;
            if (at <= log.byteof(cut.end))
                during = name;
        }
        outcome.failures.push_back("cut after flush " + std::to_string(cut.flush) + " of " +
                                   std::to_string(outcome.flushes) + " (log entries " + std::to_string(cut.durable) +
                                   " to " + std::to_string(cut.end) + "), keeping " + cut.subset +
                                   "; the server had last been asked for " + before +
                                   " when the stretch began, " + during + " when it ended:" + verdicts[i].problems);
    }
    return outcome;
}

} // namespace

class DiskPowerCut : public testing::TestWithParam<DiskKind> {};

// Each cut image: every listed file that exists is its old copy or the whole
// new one (never empty, partial or another file's); the new ones are the
// first k of the list, in its order; where the new list is in place, every
// file is new; after the run and a sync, all is new; and an old copy never
// vanishes (nor the old list), but inside a stretch on ext4 without a
// journal (see oldcopymayvanishinastretch), where the test counts it.
TEST_P(DiskPowerCut, ListRunKeepsOldOrWholeCopiesInListOrder)
{
    const DiskKind &kind = GetParam();
    if (std::string missing = modelleddiskmissing(kind); !missing.empty())
        GTEST_SKIP() << missing;
    Outcome outcome = runandcut(kind, {});
    for (const auto &failure : outcome.failures)
        ADD_FAILURE() << failure;
    EXPECT_EQ(outcome.bad, 0u) << "of " << outcome.images << " cut images";
    printf("%zu cut images over %zu flushes; %zu bad; an old copy vanished in %zu\n", outcome.images,
           outcome.flushes, outcome.bad, outcome.vanished);
}

INSTANTIATE_TEST_SUITE_P(, DiskPowerCut, testing::ValuesIn(kinds),
                         [](const testing::TestParamInfo<DiskKind> &info) { return info.param.name; });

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
    if (std::string missing = modelleddiskmissing(ext4); !missing.empty())
        GTEST_SKIP() << missing;
    SpawnOptions options;
    options.env["LD_PRELOAD"] = FAILSYNC_PATH;
    options.env["FAILSYNC_SKIP"] = "fdatasync,fsync,sync_file_range";
    options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    Outcome outcome = runandcut(ext4, options);
    EXPECT_GT(outcome.bad, 0u) << "of " << outcome.images << " cut images";
    std::string failures;
    for (const auto &failure : outcome.failures)
        failures += failure + "\n";
    EXPECT_NE(failures.find("neither the old copy nor the whole new one (holds size 0;"), std::string::npos)
        << failures;
}
