// End-to-end tests of what a local copy is after a power cut or a failing
// disk: the old copy or the whole new one, never an empty or partial file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "mountedfs.h"
#include "process.h"
#include "realservers.h"
#include "scriptserver.h"
#include "updfetch.h"

// Inside a private mount namespace: mounts the image, puts an old copy of
// "old" in dl/ and syncs, runs the updater (the arguments after the first
// four) into dl/, fsyncs an unrelated file as any other program on a live
// machine would, and copies the image while it is still mounted: what the
// copy holds is what a power cut at that moment leaves on the disk.
static const char runandcut[] = R"(
image=$1 mnt=$2 cut=$3 old=$4; shift 4
mount -o loop "$image" "$mnt" || exit 100
mkdir "$mnt/dl"
printf %s "$old" > "$mnt/dl/old"
touch -d '1 hour ago' "$mnt/dl/old"
sync
"$@"
status=$?
echo unrelated > "$mnt/unrelated"
sync "$mnt/unrelated"
cp "$image" "$cut" || exit 101
exit $status
)";

// Checks the cut image as a reboot would (e2fsck replays the journal) and
// copies what dl/ holds out of it.
static const char checkandread[] = R"(
cut=$1 mnt=$2 out=$3
e2fsck -fy "$cut" >/dev/null 2>&1
[ $? -le 1 ] || exit 102
mount -o loop,ro "$cut" "$mnt" || exit 103
cp -a "$mnt/dl/." "$out/"
)";

// What a power-cut test needs here: "" when all is there.
static std::string loopmountmissing()
{
    if (geteuid() != 0 || access("/dev/loop-control", F_OK) != 0)
        return "needs root and loop devices (/dev/loop-control) to mount a file system image";
    for (const char *tool : {"mkfs.ext4", "e2fsck", "unshare"})
        if (findprogram(tool).empty())
            return std::string(tool) + " is missing (e2fsprogs, util-linux)";
    return "";
}

TEST(PowerCut, EveryCopyIsTheOldOrTheWholeNewOne)
{
    if (std::string missing = loopmountmissing(); !missing.empty())
        GTEST_SKIP() << missing;

    const std::string oldcontent = "the old copy, whole\n";
    const std::map<std::string, std::string> served = {
        {"filelist", "small,1\nmiddle,1\nlarge,1\nold,1\n"},
        {"small", randombytes(1000, 1)},
        {"middle", randombytes(300 << 10, 2)},
        {"large", randombytes(20 << 20, 3)}, // more than one write-back step
        {"old", randombytes(200 << 10, 4)},
    };
    ScriptServer server([&](const Request &req) {
        auto found = served.find(req.path.substr(3));
        return req.path.substr(0, 3) == "/d/" && found != served.end() ? ok(found->second) : status(404);
    });

    TempDir work;
    const std::string image = work / "disk.img", cut = work / "cut.img", mnt = work / "mnt";
    mkdir(mnt.c_str(), 0700);
    auto mkfs = runprogram({findprogram("mkfs.ext4"), "-q", "-F", image, "64M"});
    ASSERT_EQ(mkfs.status, 0) << mkfs.err;

    std::vector<std::string> argv = {findprogram("unshare"), "-m", "bash", "-c", runandcut, "runandcut",
                                     image, mnt, cut, oldcontent};
    for (auto &arg : updfetchargs(server.port(), work, {"-l", "d"}))
        argv.push_back(arg == work.path() ? mnt + "/dl" : arg);
    auto run = runprogram(argv);
    ASSERT_LT(run.status, 100) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;

    TempDir out;
    auto read = runprogram({findprogram("unshare"), "-m", "bash", "-c", checkandread, "checkandread", cut, mnt,
                            out.path()});
    ASSERT_EQ(read.status, 0) << read.err;

    // The fsync of another file committed the renames, so every file of the
    // run is there: the cut shows what their data became.
    for (const auto &[name, content] : served) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(exists(out / name));
        std::string found = readfile(out / name);
        EXPECT_TRUE(found == content || (name == "old" && found == oldcontent))
            << found.size() << " bytes, of " << content.size();
    }
}

// The kernel's answer decides: data that may not be on the disk never takes
// the place of a copy; a file system that cannot sync at all is no failure.
// A write-back error reported while the body arrives counts as well, since
// fdatasync may not report it again.
TEST(Durable, FailedSyncNeverReplacesTheCopy)
{
    const std::string large = randombytes(8 << 20, 5); // two write-back steps
    // The call that forces a copy on each kind: fdatasync after the
    // write-back was waited for on ext4 with a journal, a sync of the whole
    // file system without one, each copy's own fdatasync on FUSE.
    const struct {
        FsKind fs;
        const char *call;
        int err;
        bool list;
        bool large;
        int wantstatus;
        bool wantreplaced;
    } cases[] = {
        {FsKind::ext4, "fdatasync", EIO, false, false, 13, false},
        {FsKind::ext4, "fdatasync", ENOSPC, false, false, 13, false},
        {FsKind::ext4, "fdatasync", EDQUOT, false, false, 13, false},
        {FsKind::ext4, "fdatasync", EIO, true, false, 13, false}, // the list itself
        {FsKind::ext4, "fdatasync", EINVAL, false, false, 0, true},
        {FsKind::ext4, "fdatasync", EOPNOTSUPP, false, false, 0, true},
        {FsKind::ext4, "fdatasync", ENOSYS, false, false, 0, true},
        {FsKind::ext4, "sync_file_range", EIO, false, true, 13, false},
        {FsKind::ext4, "sync_file_range", EINVAL, false, true, 0, true},
        {FsKind::ext4nojournal, "syncfs", EIO, false, false, 13, false},
        {FsKind::ext4nojournal, "syncfs", ENOSPC, false, true, 13, false},
        {FsKind::ext4nojournal, "fdatasync", EIO, true, false, 13, false}, // the list, forced as it arrives
        {FsKind::ext4nojournal, "syncfs", EINVAL, false, false, 0, true},
        {FsKind::bindfs, "fdatasync", EIO, false, false, 13, false},
        {FsKind::bindfs, "fdatasync", ENOSYS, false, false, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(fsname(c.fs) + ", " + c.call + ": " + strerror(c.err) + (c.list ? ", file-list run" : ""));
        MountedFs fs(c.fs);
        if (!fs.failure().empty())
            GTEST_SKIP() << fs.failure();
        const std::string body = c.large ? large : "new";
        ScriptServer server([&](const Request &req) { return ok(req.path == "/d/filelist" ? "f,1\n" : body); });
        const std::string dl = fs.outside("dl");
        mkdir(dl.c_str(), 0755);
        const std::string local = dl + (c.list ? "/filelist" : "/f");
        writefile(local, "old");
        setmtime(local, time(nullptr) - 3600);
        TempDir work;
        SpawnOptions options;
        options.env["LD_PRELOAD"] = FAILSYNC_PATH;
        options.env["FAILSYNC_CALL"] = c.call;
        options.env["FAILSYNC_ERRNO"] = std::to_string(c.err);
        // The sanitizer runtime otherwise insists on coming first.
        options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
        std::vector<std::string> more = {"-l", "d"};
        if (!c.list)
            more.insert(more.end(), {"-f", "f"});
        auto args = updfetchargs(server.port(), work, more);
        args[10] = fs.mountpoint() + "/dl";
        auto run = runprogram(fs.inside(args), options);
        EXPECT_EQ(run.status, c.wantstatus) << run.err;
        EXPECT_TRUE(readfile(local) == (c.wantreplaced ? (c.list ? "f,1\n" : body) : "old"));
        EXPECT_EQ(listdir(dl), std::vector<std::string>{c.list ? "filelist" : "f"});
    }
}

// A list run puts its new copies in place in batches. The disk is copied, as
// a power cut at that moment would leave it, while a batch fills, twice
// while one is being forced and renamed, and after the run.
static const char runandcutmidlist[] = R"(
image=$1 mnt=$2 seed=$3 cuts=$4 pauses=$5 points=$6; shift 6
mount -o loop "$image" "$mnt" || exit 100
mkdir "$mnt/dl" && cp -a "$seed/." "$mnt/dl/" && sync || exit 100
"$@" &
run=$!
cut() {
  echo unrelated > "$mnt/unrelated"
  sync "$mnt/unrelated"
  cp "$image" "$cuts/$1.img" || exit 101
}
for point in $points; do
  for _ in $(seq 6000); do
    [ -e "$pauses/$point" ] && break
    kill -0 $run 2>/dev/null || { echo "the run ended before $point" >&2; exit 102; }
    sleep 0.01
  done
  cut "$point"
  touch "$pauses/go-$point"
done
wait $run
status=$?
cut end
exit $status
)";

TEST(PowerCut, CopiesPutInPlaceInBatchesAreOldOrWhole)
{
    if (std::string missing = loopmountmissing(); !missing.empty())
        GTEST_SKIP() << missing;

    // 100 files, the even ones with an old copy. The list is forced by the
    // run's first fdatasync; the first batch, f000 to f063, by its second,
    // and put in place by placings (a rename, or a link where there is no
    // copy) 1 to 64; the second batch by the third fdatasync and placings
    // 65 to 100.
    std::map<std::string, std::string> served, old;
    std::string list;
    for (int i = 0; i < 100; i++) {
        char name[8];
        snprintf(name, sizeof name, "f%03d", i);
        served[name] = randombytes(1 + (i * 977) % 20000, 100 + i);
        if (i % 2 == 0)
            old[name] = "old copy of " + std::string(name) + "\n";
        list += std::string(name) + ",1\n";
    }
    const std::string oldlist = "f000,1\n";
    TempDir work;
    const std::string pauses = work / "pauses";
    mkdir(pauses.c_str(), 0755);
    const std::vector<std::string> points = {"get-f030", "fdatasync-2", "place-33", "get-f090", "place-80"};

    ScriptServer server([&](const Request &req) {
        std::string name = req.path.substr(3);
        if (name == "f030" || name == "f090") {
            // Held until the disk has been copied.
            writefile(pauses + "/get-" + name, "");
            for (int i = 0; i < 6000 && !exists(pauses + "/go-get-" + name); i++)
                usleep(10000);
        }
        if (name == "filelist")
            return ok(list);
        auto found = served.find(name);
        return found != served.end() ? ok(found->second) : status(404);
    });

    const std::string image = work / "disk.img", mnt = work / "mnt", seed = work / "seed", cuts = work / "cuts";
    for (const auto &dir : {mnt, seed, cuts})
        mkdir(dir.c_str(), 0700);
    writefile(seed + "/filelist", oldlist);
    for (const auto &[name, content] : old)
        writefile(seed + "/" + name, content);
    for (const auto &entry : listdir(seed))
        setmtime(seed + "/" + entry, time(nullptr) - 3600);
    auto mkfs = runprogram({findprogram("mkfs.ext4"), "-q", "-F", image, "64M"});
    ASSERT_EQ(mkfs.status, 0) << mkfs.err;

    std::string pointlist;
    for (const auto &point : points)
        pointlist += (pointlist.empty() ? "" : " ") + point;
    std::vector<std::string> argv = {findprogram("unshare"), "-m", "bash", "-c", runandcutmidlist,
                                     "runandcutmidlist", image, mnt, seed, cuts, pauses, pointlist};
    for (auto &arg : updfetchargs(server.port(), work, {"-l", "d"}))
        argv.push_back(arg == work.path() ? mnt + "/dl" : arg);
    SpawnOptions options;
    options.env["LD_PRELOAD"] = FAILSYNC_PATH;
    options.env["FAILSYNC_PAUSEAT"] = "fdatasync:2,place:33,place:80";
    options.env["FAILSYNC_PAUSEDIR"] = pauses;
    options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    options.timeoutseconds = 240;
    options.openfiles = 1024; // queues of 64 copies
    auto run = runprogram(argv, options);
    ASSERT_LT(run.status, 100) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;

    std::vector<std::string> all = points;
    all.push_back("end");
    for (const auto &point : all) {
        SCOPED_TRACE("cut at " + point);
        TempDir out;
        auto read = runprogram({findprogram("unshare"), "-m", "bash", "-c", checkandread, "checkandread",
                                cuts + "/" + point + ".img", mnt, out.path()});
        ASSERT_EQ(read.status, 0) << read.err;
        const bool ended = point == "end";
        EXPECT_EQ(readfile(out / "filelist"), ended ? list : oldlist);
        // Which copies are new, not only how many: the first k in the order
        // of the list.
        std::vector<std::string> renewed;
        for (const auto &[name, content] : served) {
            SCOPED_TRACE(name);
            if (!exists(out / name)) {
                EXPECT_FALSE(ended || old.count(name)) << "the copy is gone";
                continue;
            }
            std::string found = readfile(out / name);
            if (found == content)
                renewed.push_back(name);
            EXPECT_TRUE(found == content || (old.count(name) && found == old[name]))
                << found.size() << " bytes, of " << content.size();
        }
        // Where the cuts fall: the first batch half full, then whole but not
        // yet forced, then half put in place; the second half full, then
        // half put in place.
        const std::map<std::string, size_t> want = {{"get-f030", 0}, {"fdatasync-2", 0}, {"place-33", 32},
                                                    {"get-f090", 64}, {"place-80", 79},    {"end", 100}};
        std::vector<std::string> first;
        for (auto it = served.begin(); first.size() < want.at(point); ++it)
            first.push_back(it->first);
        EXPECT_EQ(renewed, first);
    }
}

// A pending copy whose data cannot be forced to the disk is not put in
// place. The run ends as a listed file that failed: the copies before it
// are in place, each forced before it was (the order of the calls shows
// it), those after it are not (a run stops at its first failing file), and
// the old list stays, so the next run finishes the list. Where one
// fdatasync serves a batch (ext4 with a journal), a copy's write-back can
// fail while it is waited for, or that fdatasync can fail, and each copy
// before is then forced on its own; on FUSE each copy has its own
// fdatasync; without a journal one sync of the file system forces the
// batch, and when it fails, it fails for all of it. The copies differ in
// size, so that the preload can tell them apart: a file without a name has
// no path.
TEST(Durable, FailedSyncOfAPendingCopy)
{
    const std::map<std::string, size_t> sizes = {{"a", 1000}, {"b", 2000}, {"c", 3000}, {"d", 4000}};
    const struct {
        FsKind fs;
        const char *call;
        const char *failing;
        std::vector<std::string> wantnew, wantold;
    } cases[] = {
        {FsKind::ext4, "sync_file_range_wait", "c", {"a", "b"}, {"c", "d"}},
        {FsKind::ext4, "fdatasync", "d", {"a", "b", "c"}, {"d"}},
        {FsKind::bindfs, "fdatasync", "c", {"a", "b"}, {"c", "d"}},
        // One sync forces the batch: it fails for all of it.
        {FsKind::ext4nojournal, "syncfs", "", {}, {"a", "b", "c", "d"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(fsname(c.fs) + ", " + c.call + " fails for " + (*c.failing ? c.failing : "the batch"));
        MountedFs fs(c.fs);
        if (!fs.failure().empty())
            GTEST_SKIP() << fs.failure();
        ScriptServer server([&](const Request &req) {
            std::string name = req.path.substr(3);
            return ok(name == "filelist" ? "a,1\nb,1\nc,1\nd,1\n" : randombytes(sizes.at(name), name[0]));
        });
        const std::string dl = fs.outside("dl");
        mkdir(dl.c_str(), 0755);
        for (const char *name : {"filelist", "a", "b", "c", "d"}) {
            writefile(dl + "/" + name, "old");
            setmtime(dl + "/" + name, time(nullptr) - 3600);
        }
        TempDir work;
        SpawnOptions options;
        options.env["LD_PRELOAD"] = FAILSYNC_PATH;
        options.env["FAILSYNC_CALL"] = c.call;
        if (*c.failing)
            options.env["FAILSYNC_SIZE"] = std::to_string(sizes.at(c.failing));
        options.env["FAILSYNC_LOG"] = work / "calls";
        options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
        auto args = updfetchargs(server.port(), work, {"-l", "d"});
        args[args.size() - 3] = fs.mountpoint() + "/dl";
        auto failed = runprogram(fs.inside(args), options);
        EXPECT_EQ(failed.status, 22) << failed.err;
        for (const auto &name : c.wantnew)
            EXPECT_EQ(readfile(dl + "/" + name), randombytes(sizes.at(name), name[0])) << name;
        for (const auto &name : c.wantold)
            EXPECT_EQ(readfile(dl + "/" + name), "old") << name;
        EXPECT_EQ(readfile(dl + "/filelist"), "old");
        EXPECT_EQ(listdir(dl), (std::vector<std::string>{"a", "b", "c", "d", "filelist"}));

        // Each copy put in place was forced before: its own fdatasync, or its
        // write-back waited for and an fdatasync after that.
        std::vector<std::string> calls;
        std::istringstream log(readfile(work / "calls"));
        for (std::string line; std::getline(log, line);)
            calls.push_back(line);
        auto find = [&](const std::string &line, size_t from = 0) {
            for (size_t i = from; i < calls.size(); i++)
                if (calls[i] == line)
                    return i;
            return calls.size();
        };
        for (const auto &name : c.wantnew) {
            SCOPED_TRACE(name + " in the calls:\n" + readfile(work / "calls"));
            const std::string size = "size=" + std::to_string(sizes.at(name));
            size_t placed = std::min(find("link " + name), find("rename " + name));
            ASSERT_LT(placed, calls.size());
            size_t own = find("fdatasync " + size);
            size_t waited = find("sync_file_range_wait " + size);
            bool forcedafter = false;
            for (size_t i = waited; i < placed; i++)
                forcedafter = forcedafter || (calls[i].rfind("fdatasync size=", 0) == 0 &&
                                              calls[i].find("failed") == std::string::npos);
            EXPECT_TRUE(own < placed || forcedafter);
        }

        auto next = runprogram(fs.inside(args));
        EXPECT_EQ(next.status, 0) << next.err;
        for (const auto &[name, size] : sizes)
            EXPECT_EQ(readfile(dl + "/" + name), randombytes(size, name[0])) << name;
    }
}

// A list may span file systems: each copy is forced as its own file system
// asks, and no rename reaches the disk ahead of one before it in the list.
// Here the local directory is on ext4 with a journal, whose copies' write-back
// is waited for and then one fdatasync forces them, and its subdirectory t
// on ext4 without a journal, whose copies a sync of that file system forces.
// The order of the calls shows: each copy's data forced before it is put in
// place; the copies put in place in the order of the list; between a rename
// on one file system and the next on the other, the renames before forced
// (the ext4 directory's fsync commits its journal; t's by a sync of t); the
// list last.
TEST(Durable, BatchSpanningTwoFileSystems)
{
    MountedFs fs(FsKind::ext4);
    if (!fs.failure().empty())
        GTEST_SKIP() << fs.failure();
    const std::vector<std::pair<std::string, size_t>> files = {
        {"a1", 1100}, {"t/b1", 2100}, {"a2", 1200}, {"t/b2", 2200}, {"a3", 1300}};
    std::string list;
    for (const auto &[name, size] : files)
        list += name + ",1\n";
    ScriptServer server([&](const Request &req) {
        std::string name = req.path.substr(3);
        for (const auto &[file, size] : files)
            if (file == name)
                return ok(randombytes(size, static_cast<unsigned>(size)));
        return ok(list);
    });
    const std::string dl = fs.mountpoint() + "/dl";
    mkdir(fs.outside("dl").c_str(), 0755);
    mkdir(fs.outside("dl/t").c_str(), 0755);
    mkdir(fs.outside("images").c_str(), 0755);
    const std::string image = fs.mountpoint() + "/images/t.img";
    auto mounted = runprogram(fs.inside(
        {findprogram("sh"), "-c",
         "truncate -s 64M \"$0\" && mkfs.ext4 -q -F -O ^has_journal \"$0\" && mount -o loop \"$0\" \"$1\"",
         image, dl + "/t"}));
    ASSERT_EQ(mounted.status, 0) << mounted.err;

    TempDir work;
    SpawnOptions options;
    options.env["LD_PRELOAD"] = FAILSYNC_PATH;
    options.env["FAILSYNC_LOG"] = work / "calls";
    options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    auto args = updfetchargs(server.port(), work, {"-l", "d"});
    args[args.size() - 3] = dl;
    auto run = runprogram(fs.inside(args), options);
    EXPECT_EQ(run.status, 0) << run.err;
    for (const auto &[name, size] : files)
        EXPECT_EQ(readfile(fs.outside("dl/" + name)), randombytes(size, static_cast<unsigned>(size))) << name;

    std::vector<std::string> calls;
    std::istringstream log(readfile(work / "calls"));
    for (std::string line; std::getline(log, line);)
        calls.push_back(line);
    SCOPED_TRACE("calls:\n" + readfile(work / "calls"));
    auto at = [&](const std::string &line, size_t from = 0) {
        return static_cast<size_t>(std::find(calls.begin() + std::min(from, calls.size()), calls.end(), line) -
                                   calls.begin());
    };
    auto between = [&](size_t from, size_t to, const std::string &call) {
        for (size_t i = from; i < to && i < calls.size(); i++)
            if (calls[i].rfind(call, 0) == 0 && calls[i].find("failed") == std::string::npos)
                return true;
        return false;
    };
    // In place in the order of the list, the list last.
    std::vector<size_t> placed;
    for (const auto &[name, size] : files) {
        const std::string leaf = name.substr(name.rfind('/') + 1);
        placed.push_back(std::min(at("link " + leaf), at("rename " + leaf)));
    }
    ASSERT_TRUE(std::is_sorted(placed.begin(), placed.end()));
    ASSERT_LT(placed.back(), calls.size());
    const size_t listplaced = std::min(at("rename filelist"), at("link filelist"));
    ASSERT_LT(placed.back(), listplaced);
    ASSERT_LT(listplaced, calls.size());
    for (size_t i = 0; i < files.size(); i++) {
        const auto &[name, size] = files[i];
        SCOPED_TRACE(name);
        const bool ont = name[0] == 't';
        // Forced before it was put in place: its write-back waited for and an
        // fdatasync after that, or a sync of t after it arrived.
        if (ont) {
            EXPECT_TRUE(between(0, placed[i], "syncfs"));
        } else {
            const size_t waited = at("sync_file_range_wait size=" + std::to_string(size));
            EXPECT_LT(waited, placed[i]);
            EXPECT_TRUE(between(waited, placed[i], "fdatasync "));
        }
        // Its rename forced before the next rename on the other file system
        // (and, for t's last, before the list's).
        const size_t next = i + 1 < files.size() ? placed[i + 1] : listplaced;
        if (ont) {
            EXPECT_TRUE(between(placed[i], next, "syncfs"));
        } else if (i + 1 < files.size()) {
            bool directory = false;
            for (size_t j = placed[i]; j < next; j++)
                directory = directory || (calls[j].rfind("fsync ", 0) == 0 &&
                                          calls[j].find(" directory") != std::string::npos);
            EXPECT_TRUE(directory);
        }
    }
    // The list's own data forced before it takes its place.
    EXPECT_TRUE(between(placed.back(), listplaced, "fdatasync size=" + std::to_string(list.size())));
}

// Where other programs have much data waiting to be written, a sync of the
// file system would write it too, and copies are forced one by one
// instead; but not on ext4 without a journal, where copies so forced can
// hold another file's data after a power cut: there each copy is still
// forced by a sync of the file system before it is put in place. Here
// another program writes 60 MiB while the list is asked for, after the
// run's own start. So does a run start there by a sync of the file system
// (what a killed run left unforced), not by a force of its directory,
// which commits nothing else: a second run, its list unchanged, with 60 MiB
// more waiting when it starts.
TEST(Durable, OthersDataWaitingOnExt4WithoutAJournal)
{
    MountedFs fs(FsKind::xfs);
    if (!fs.failure().empty())
        GTEST_SKIP() << fs.failure();
    const int files = 70;
    std::string list;
    for (int i = 0; i < files; i++)
        list += "f" + std::to_string(i) + ",1\n";
    TempDir work;
    ScriptServer server([&](const Request &req) {
        const std::string name = req.path.substr(3);
        if (name == "filelist" && !req.header("If-Modified-Since").empty())
            return status(304);
        if (name == "filelist") {
            // The other program's data is written now, once the run has
            // started (and synced what it found waiting).
            writefile(work / "go", "");
            for (int i = 0; i < 600 && !exists(work / "written"); i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return ok(list);
        }
        return ok(randombytes(1000 + std::stoul(name.substr(1)), 1));
    });
    const std::string mnt = fs.mountpoint() + "/nj", dl = mnt + "/dl";
    mkdir(fs.outside("nj").c_str(), 0755);
    SpawnOptions options;
    options.env["LD_PRELOAD"] = FAILSYNC_PATH;
    options.env["FAILSYNC_LOG"] = work / "calls";
    options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    options.openfiles = 1024; // batches of 64
    auto args = updfetchargs(server.port(), work, {"-l", "d"});
    args[args.size() - 3] = dl;
    std::vector<std::string> wrapped = {
        findprogram("sh"), "-c",
        "truncate -s 256M \"$0.img\" && mkfs.ext4 -q -F -O ^has_journal \"$0.img\" && "
        "mount -o loop \"$0.img\" \"$0\" && mkdir \"$0/dl\" || exit 1; flags=$1; log=$2; shift 3; "
        "(while [ ! -e \"$flags/go\" ]; do sleep 0.05; done; head -c 60M /dev/urandom >\"$0/others\"; "
        "touch \"$flags/written\") & "
        "\"$@\"; first=$?; wait; [ $first = 0 ] || exit $first; "
        "head -c 60M /dev/urandom >\"$0/others2\" && FAILSYNC_LOG=$log exec \"$@\"",
        mnt, work.path(), work / "second", "-"};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    auto run = runprogram(fs.inside(wrapped), options);
    ASSERT_EQ(run.status, 13) << run.err;
    const std::string second = readfile(work / "second");
    EXPECT_NE(second.find("syncfs"), std::string::npos) << "the second run's calls:\n" << second;

    std::vector<std::string> calls;
    std::istringstream log(readfile(work / "calls"));
    for (std::string line; std::getline(log, line);)
        calls.push_back(line);
    SCOPED_TRACE("calls:\n" + readfile(work / "calls"));
    // The copies put in place after a sync of the file system, and none
    // forced alone.
    bool synced = false;
    int placed = 0;
    for (const std::string &call : calls) {
        if (call.rfind("syncfs", 0) == 0 && call.find("failed") == std::string::npos)
            synced = true;
        for (int i = 0; i < files; i++) {
            // Built by append: GCC 12 at -O2 takes "f" + to_string for an
            // overlapping copy (-Wrestrict).
            std::string name = "f";
            name += std::to_string(i);
            if (call == "link " + name || call == "rename " + name) {
                EXPECT_TRUE(synced) << name;
                placed++;
            }
            EXPECT_NE(call, "fdatasync size=" + std::to_string(1000 + i)) << name << " forced alone";
        }
    }
    EXPECT_EQ(placed, files);
}

// A batch is forced and put in place while the run fetches the next one.
// When a copy of it cannot be forced, the run fails as a listed file that
// failed (22): the copies before it are in place, no copy after it is, the
// old list stays, and once the failure is known no further name is asked
// for. Here the first batch (f000 to f063) fails at f010, whose write-back
// the kernel reports lost, while the next batch's answers come slowly: the
// run stops asking within a few of them, far before the list ends.
TEST(Durable, FailedForceEndsTheRequestsOnceItIsKnown)
{
    MountedFs fs(FsKind::ext4);
    if (!fs.failure().empty())
        GTEST_SKIP() << fs.failure();
    const int files = 100;
    std::string list;
    auto name = [](int i) {
        char text[8];
        snprintf(text, sizeof text, "f%03d", i);
        return std::string(text);
    };
    auto body = [&](int i) { return randombytes(1000 + static_cast<size_t>(i), static_cast<unsigned>(i)); };
    for (int i = 0; i < files; i++)
        list += name(i) + ",1\n";
    ScriptServer server([&](const Request &req) {
        const std::string asked = req.path.substr(3);
        if (asked == "filelist")
            return ok(list);
        const int i = std::stoi(asked.substr(1));
        Reply reply = ok(body(i));
        if (i >= 64)
            reply.delayms = 300;
        return reply;
    });
    const std::string dl = fs.outside("dl");
    mkdir(dl.c_str(), 0755);
    writefile(dl + "/filelist", "old");
    setmtime(dl + "/filelist", time(nullptr) - 3600);
    TempDir work;
    SpawnOptions options;
    options.env["LD_PRELOAD"] = FAILSYNC_PATH;
    options.env["FAILSYNC_CALL"] = "sync_file_range_wait";
    options.env["FAILSYNC_SIZE"] = std::to_string(1010);
    options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    options.openfiles = 1024; // batches of 64
    auto args = updfetchargs(server.port(), work, {"-l", "d"});
    args[args.size() - 3] = fs.mountpoint() + "/dl";
    auto run = runprogram(fs.inside(args), options);
    EXPECT_EQ(run.status, 22) << run.err;
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(readfile(dl + "/" + name(i)), body(i)) << name(i);
    std::vector<std::string> want;
    for (int i = 0; i < 10; i++)
        want.push_back(name(i));
    want.push_back("filelist");
    EXPECT_EQ(listdir(dl), want);
    EXPECT_EQ(readfile(dl + "/filelist"), "old");
    int asked = 0;
    for (const Request &req : server.requests())
        asked += req.path != "/d/filelist";
    EXPECT_GE(asked, 64);
    EXPECT_LE(asked, 64 + 5) << "names asked for after the failure was known";
}
