// End-to-end tests of what an unattended run needs: a server that falls
// silent ends the run within the stall limit, and a run stopped by a signal
// leaves no temporary file. The stall tests run the updater built with a
// stall limit of TEST_STALL_SECONDS.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "process.h"
#include "scriptserver.h"
#include "updfetch.h"

using namespace std::chrono_literals;

namespace {

// A local copy that a failed or stopped download must leave exactly as it was.
struct OldCopy {
    std::string path;
    std::string content;
    time_t mtime;

    OldCopy(const TempDir &dir, const std::string &name)
        : path(dir / name), content("old copy of " + name + "\n"), mtime(time(nullptr) - 3600)
    {
        writefile(path, content);
        setmtime(path, mtime);
    }
    void expectuntouched() const
    {
        EXPECT_EQ(readfile(path), content);
        EXPECT_EQ(filemtime(path), mtime);
    }
};

std::vector<std::string> shortstallargs(int port, const TempDir &dir, std::vector<std::string> more)
{
    auto args = updfetchargs(port, dir, std::move(more));
    args[0] = UPDFETCH_SHORTSTALL_PATH;
    return args;
}

double secondssince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A run that fails by the stall limit took the limit, and not much more.
// libcurl judges the speed by its average over the last five seconds, so a
// stall that follows a burst of data is noticed up to five seconds late.
void expectendedbythelimit(double took)
{
    EXPECT_GE(took, TEST_STALL_SECONDS - 0.5);
    EXPECT_LT(took, TEST_STALL_SECONDS + 5.0 + 5.0);
}

} // namespace

TEST(Stall, SilentServerEndsTheRunWithinTheLimit)
{
    Reply silent = ok("never sent");
    silent.hold = true;
    Reply halfway = ok(randombytes(1 << 20, 1));
    halfway.stallafter = 300 << 10;
    const struct {
        const char *what;
        Reply stalled;
        bool list;
        int wantstatus;
    } cases[] = {
        {"no answer to the request, -f", silent, false, 13},
        {"no answer to the request, listed file", silent, true, 22},
        {"body stops half-way, -f", halfway, false, 13},
        {"body stops half-way, listed file", halfway, true, 22},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptServer server([&](const Request &req) {
            if (req.path == "/d/filelist")
                return ok("a,1\nb,2\nc,3\n");
            return req.path == "/d/b" ? c.stalled : ok("new " + req.path);
        });
        TempDir dir;
        OldCopy b(dir, "b");
        std::vector<std::string> more = {"-l", "d"};
        if (!c.list)
            more.insert(more.end(), {"-f", "b"});

        auto start = std::chrono::steady_clock::now();
        auto run = runprogram(shortstallargs(server.port(), dir, more));
        expectendedbythelimit(secondssince(start));
        EXPECT_EQ(run.status, c.wantstatus);
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.out + run.err, "");
        // In the list, c is never asked for.
        const std::vector<std::string> want =
            c.list ? std::vector<std::string>{"/d/filelist", "/d/a", "/d/b"} : std::vector<std::string>{"/d/b"};
        EXPECT_EQ(server.paths(), want);
        b.expectuntouched();
        EXPECT_TRUE(temporaryfiles(dir.path()).empty());
    }
}

// The TCP connection is made, the TLS handshake never answered: the
// connection set-up is limited too.
TEST(Stall, ServerThatNeverSpeaksTlsEndsWithinTheLimit)
{
    MuteListener mute;
    TempDir dir;
    OldCopy f(dir, "f");
    auto start = std::chrono::steady_clock::now();
    auto run = runprogram(shortstallargs(mute.port(), dir, {"-S", "-f", "f"}));
    expectendedbythelimit(secondssince(start));
    EXPECT_EQ(run.status, 13);
    EXPECT_EQ(run.signal, 0);
    f.expectuntouched();
    EXPECT_TRUE(temporaryfiles(dir.path()).empty());
}

TEST(Stall, BodyThatKeepsMovingIsNeverCut)
{
    // 15 pieces, 0.4 s apart: the whole body takes almost three limits.
    Reply slow = ok(randombytes(64 * 15, 2));
    slow.trickle = 64;
    slow.trickleintervalms = 400;
    ScriptServer server([&](const Request &) { return slow; });
    TempDir dir;
    OldCopy f(dir, "f");
    auto start = std::chrono::steady_clock::now();
    auto run = runprogram(shortstallargs(server.port(), dir, {"-f", "f"}));
    EXPECT_GT(secondssince(start), 2.0 * TEST_STALL_SECONDS);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readfile(f.path), slow.body);
    EXPECT_TRUE(temporaryfiles(dir.path()).empty());
}

// Waits until the temporary file of name in dir holds part of a body.
static bool waitforpartialbody(const TempDir &dir, const std::string &name)
{
    for (int i = 0; i < 2000; i++) {
        for (const auto &temp : temporaryfiles(dir.path())) {
            struct stat st;
            if (temp.substr(0, temp.size() - 7) == dir / name && stat(temp.c_str(), &st) == 0 && st.st_size > 0)
                return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(Stop, StopSignalDuringABodyLeavesNoTemporaryFile)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        Reply halfway = ok(randombytes(4 << 20, 3));
        halfway.stallafter = 1 << 20;
        ScriptServer server([&](const Request &) { return halfway; });
        TempDir dir;
        OldCopy f(dir, "f");
        Spawned child(updfetchargs(server.port(), dir, {"-f", "f"}));
        ASSERT_TRUE(waitforpartialbody(dir, "f"));
        kill(child.pid(), sig);
        auto run = child.finish();
        // Ended by the signal itself, as without the handler.
        EXPECT_EQ(run.signal, sig);
        EXPECT_EQ(run.status, -1);
        EXPECT_EQ(run.out + run.err, "");
        EXPECT_TRUE(temporaryfiles(dir.path()).empty());
        f.expectuntouched();
    }
}

// Stopped at a listed file, while the new list waits in its temporary file
// for the end of the run: both temporary files go, and the old list stays,
// so that the next run goes through the new one.
TEST(Stop, StopSignalDuringAListedFileKeepsTheOldList)
{
    const time_t published = time(nullptr) - 600;
    Reply halfway = ok(randombytes(4 << 20, 4));
    halfway.stallafter = 1 << 20;
    ScriptServer server([&](const Request &req) {
        if (req.path == "/d/filelist")
            return conditional(req, "a,1\nb,1\nc,1\n", published);
        if (req.path == "/d/a")
            return conditional(req, "a", published - 7200); // older than our copy: 304
        return halfway;
    });
    TempDir dir;
    OldCopy list(dir, "filelist"), a(dir, "a"), b(dir, "b");
    Spawned child(updfetchargs(server.port(), dir, {"-l", "d"}));
    ASSERT_TRUE(waitforpartialbody(dir, "b"));
    EXPECT_EQ(temporaryfiles(dir.path()).size(), 2u); // the new list's and b's
    kill(child.pid(), SIGTERM);
    auto run = child.finish();
    EXPECT_EQ(run.signal, SIGTERM);
    EXPECT_EQ(server.paths(), (std::vector<std::string>{"/d/filelist", "/d/a", "/d/b"}));
    EXPECT_TRUE(temporaryfiles(dir.path()).empty());
    list.expectuntouched();
    a.expectuntouched();
    b.expectuntouched();
}

// nohup ignores SIGHUP for the program it starts; the updater keeps that.
TEST(Stop, SignalIgnoredAtTheStartStaysIgnored)
{
    Reply held = ok("new content");
    held.hold = true;
    ScriptServer server([&](const Request &) { return held; });
    TempDir dir;
    OldCopy f(dir, "f");
    SpawnOptions options;
    options.ignoredsignals = {SIGHUP};
    Spawned child(updfetchargs(server.port(), dir, {"-f", "f"}), options);
    ASSERT_TRUE(server.waitforrequests(1));
    kill(child.pid(), SIGHUP);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(child.running());
    server.release();
    auto run = child.finish();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(readfile(f.path), "new content");
}

// Stopped while new copies wait to be put in place with the rest of their
// batch: they go with the body being written and the held list, and every
// old copy and the old list stay as they were.
TEST(Stop, StopSignalWhileCopiesArePendingLeavesEveryOldCopy)
{
    Reply halfway = ok(randombytes(4 << 20, 5));
    halfway.stallafter = 1 << 20;
    ScriptServer server([&](const Request &req) {
        if (req.path == "/d/filelist")
            return ok("a,1\nb,1\nc,1\n");
        return req.path == "/d/c" ? halfway : ok("new " + req.path);
    });
    TempDir dir;
    OldCopy list(dir, "filelist"), a(dir, "a"), b(dir, "b"), c(dir, "c");
    Spawned child(updfetchargs(server.port(), dir, {"-l", "d"}));
    ASSERT_TRUE(waitforpartialbody(dir, "c"));
    EXPECT_EQ(temporaryfiles(dir.path()).size(), 4u); // the list's, a's and b's, pending, and c's
    kill(child.pid(), SIGTERM);
    auto run = child.finish();
    EXPECT_EQ(run.signal, SIGTERM);
    EXPECT_TRUE(temporaryfiles(dir.path()).empty());
    list.expectuntouched();
    a.expectuntouched();
    b.expectuntouched();
    c.expectuntouched();
}
