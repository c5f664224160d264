// End-to-end tests of what a local copy is after a power cut or a failing
// disk: the old copy or the whole new one, never an empty or partial file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "files.h"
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

TEST(PowerCut, EveryCopyIsTheOldOrTheWholeNewOne)
{
    if (geteuid() != 0 || access("/dev/loop-control", F_OK) != 0)
        GTEST_SKIP() << "needs root and loop devices (/dev/loop-control) to mount a file system image";
    for (const char *tool : {"mkfs.ext4", "e2fsck", "unshare"})
        if (findprogram(tool).empty())
            GTEST_SKIP() << tool << " is missing (e2fsprogs, util-linux)";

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
    const struct {
        const char *call;
        int err;
        bool list;
        bool large;
        int wantstatus;
        bool wantreplaced;
    } cases[] = {
        {"fdatasync", EIO, false, false, 13, false},
        {"fdatasync", ENOSPC, false, false, 13, false},
        {"fdatasync", EDQUOT, false, false, 13, false},
        {"fdatasync", EIO, true, false, 13, false}, // the list itself
        {"fdatasync", EINVAL, false, false, 0, true},
        {"fdatasync", EOPNOTSUPP, false, false, 0, true},
        {"fdatasync", ENOSYS, false, false, 0, true},
        {"sync_file_range", EIO, false, true, 13, false},
        {"sync_file_range", EINVAL, false, true, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.call) + ": " + strerror(c.err) + (c.list ? ", file-list run" : ""));
        const std::string body = c.large ? large : "new";
        ScriptServer server([&](const Request &req) { return ok(req.path == "/d/filelist" ? "f,1\n" : body); });
        TempDir dir;
        const std::string local = dir / (c.list ? "filelist" : "f");
        writefile(local, "old");
        setmtime(local, time(nullptr) - 3600);
        SpawnOptions options;
        options.env["LD_PRELOAD"] = FAILSYNC_PATH;
        options.env["FAILSYNC_CALL"] = c.call;
        options.env["FAILSYNC_ERRNO"] = std::to_string(c.err);
        // The sanitizer runtime otherwise insists on coming first.
        options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
        std::vector<std::string> more = {"-l", "d"};
        if (!c.list)
            more.insert(more.end(), {"-f", "f"});
        auto run = runprogram(updfetchargs(server.port(), dir, more), options);
        EXPECT_EQ(run.status, c.wantstatus) << run.err;
        EXPECT_TRUE(readfile(local) == (c.wantreplaced ? (c.list ? "f,1\n" : body) : "old"));
        EXPECT_TRUE(temporaryfiles(dir.path()).empty());
    }
}
