// End-to-end tests of what an unattended run needs: a server that falls
// silent, or sends too slowly to finish, ends the run within the stall
// window; a run stopped by a signal leaves no temporary file; two runs on
// one local directory never overlap. The stall and lock-wait tests run the
// updater built with a stall window of TEST_STALL_SECONDS and a floor of
// TEST_STALL_RATE bytes a second.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "mountedfs.h"
#include "process.h"
#include "realservers.h"
#include "scriptserver.h"
#include "syslogsink.h"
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

// A run that fails by the stall rule took the window, and not much more:
// the window is counted in whole seconds (it is the last S to S + 1
// seconds), and the check runs about once a second, so a transfer that
// falls below the floor ends within S + 2 seconds of its request, or of
// its last good second, and the run soon after.
void expectendedbythelimit(double took)
{
    EXPECT_GE(took, TEST_STALL_SECONDS - 0.5);
    EXPECT_LT(took, TEST_STALL_SECONDS + 3.0);
}

// From the last request that the server saw to now: a run's start, in a
// namespace of its own on a busy machine, does not count.
double sincelastrequest(ScriptServer &server)
{
    auto requests = server.requests();
    if (requests.empty())
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - requests.back().received).count();
}

// The stall's line of a run of -f f over plain http: how many bytes came in
// the window, fewer than the floor.
void expectstalledline(SyslogSink &sink, const std::string &name, int status)
{
    auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, 3); // err
    const std::string &text = lines[0].text;
    const std::string head = "\"" + name + "\": stalled: ";
    const std::string tail = " bytes in the last " + std::to_string(TEST_STALL_SECONDS) + " s, below " +
                             std::to_string(TEST_STALL_RATE) + " a second; credentials sent over plain http; status " +
                             std::to_string(status);
    ASSERT_GT(text.size(), head.size() + tail.size()) << text;
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    const std::string count = text.substr(head.size(), text.size() - head.size() - tail.size());
    ASSERT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << text;
    EXPECT_LT(std::stoul(count), static_cast<unsigned long>(TEST_STALL_SECONDS * TEST_STALL_RATE));
}

bool canlogprivately()
{
    return geteuid() == 0 && !findprogram("unshare").empty();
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

        auto run = runprogram(shortstallargs(server.port(), dir, more));
        expectendedbythelimit(sincelastrequest(server));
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

// Bytes that keep coming, but too slowly for the transfer ever to finish
// in reasonable time, end the run as stalled: header lines count as the
// body does, and headers or interim (1xx) answers are no way around the
// rule.
TEST(Stall, TransferTooSlowToFinishEndsAsStalled)
{
    if (!canlogprivately())
        GTEST_SKIP() << "needs root and unshare for a private /dev with a log socket";
    const int floor = TEST_STALL_RATE;
    Reply bytebybyte = ok(std::string(450, 'b'));
    bytebybyte.trickle = 1;
    bytebybyte.trickleintervalms = 500;
    Reply halffloor = ok(randombytes(static_cast<size_t>(floor) * 20, 4));
    halffloor.trickle = static_cast<size_t>(floor) / 16;
    halffloor.trickleintervalms = 125;
    Reply slowheaders = ok("x");
    slowheaders.headers = {{"X-Padding", std::string(400, 'p')}};
    slowheaders.trickle = 1;
    slowheaders.trickleintervalms = 50;
    slowheaders.tricklehead = true;
    Reply interims = ok("x");
    interims.interim = "HTTP/1.1 102 Processing\r\n\r\n";
    interims.interimcount = 1000;
    interims.trickleintervalms = 300;
    const struct {
        const char *what;
        Reply reply;
        bool list;
        int wantstatus;
    } cases[] = {
        {"a body of one byte every half second", bytebybyte, false, 13},
        {"a body at half the floor", halffloor, false, 13},
        {"a body at half the floor, listed file", halffloor, true, 22},
        {"headers of one byte every 50 ms", slowheaders, false, 13},
        {"a 102 answer every 300 ms", interims, false, 13},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptServer server([&](const Request &req) { return req.path == "/d/filelist" ? ok("f,1\n") : c.reply; });
        TempDir dir;
        OldCopy f(dir, "f");
        SyslogSink sink;
        std::vector<std::string> more = {"-l", "d"};
        if (!c.list)
            more.insert(more.end(), {"-f", "f"});
        auto run = runprogram(withsyslog(sink, shortstallargs(server.port(), dir, more)));
        expectendedbythelimit(sincelastrequest(server));
        EXPECT_EQ(run.status, c.wantstatus);
        EXPECT_EQ(run.out + run.err, "");
        expectstalledline(sink, "f", c.wantstatus);
        f.expectuntouched();
        EXPECT_TRUE(temporaryfiles(dir.path()).empty());
    }
}

// A transfer above the floor goes on for as long as it takes, many windows
// long, interim answers and all.
TEST(Stall, SlowButAdequateTransferCompletes)
{
    const size_t floor = TEST_STALL_RATE;
    // Twice the floor, for 2.5 windows.
    Reply twice = ok(randombytes(floor * 5 * TEST_STALL_SECONDS, 2));
    twice.trickle = floor / 2;
    twice.trickleintervalms = 250;
    // Interim answers of a kilobyte, four a second, then the file at once.
    Reply interims = ok("the file");
    interims.interim = "HTTP/1.1 102 Processing\r\nX-Padding: " + std::string(floor - 50, 'p') + "\r\n\r\n";
    interims.interimcount = 10 * TEST_STALL_SECONDS;
    interims.trickleintervalms = 250;
    for (const Reply &slow : {twice, interims}) {
        SCOPED_TRACE(slow.interimcount ? "interim answers at four times the floor" : "a body at twice the floor");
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
}

// The run ends by the signal itself, as it would without a handler, within
// about a second of the stop: the stalled body would otherwise hold it
// until the stall limit, well past the spawn's time-out.
TEST(Stop, StopSignalDuringABodyLeavesTheCopyAndNothingElse)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        Reply halfway = ok(randombytes(4 << 20, 3));
        halfway.stallafter = 1 << 20;
        ScriptServer server([&](const Request &) { return halfway; });
        TempDir dir;
        OldCopy f(dir, "f");
        SpawnOptions options;
        options.timeoutseconds = 20;
        Spawned child(updfetchargs(server.port(), dir, {"-f", "f"}), options);
        ASSERT_TRUE(server.waitforrequests(1));
        std::this_thread::sleep_for(200ms);
        kill(child.pid(), sig);
        auto run = child.finish();
        EXPECT_EQ(run.signal, sig);
        EXPECT_EQ(run.status, -1);
        EXPECT_EQ(run.out + run.err, "");
        EXPECT_EQ(listdir(dir.path()), std::vector<std::string>{"f"});
        f.expectuntouched();
    }
}

namespace {

// Thirty listed files, f01 to f30, each with an old copy, and an old list.
struct ThirtyFiles {
    std::vector<std::string> names;
    std::string list;
    ThirtyFiles()
    {
        for (int i = 1; i <= 30; i++) {
            char name[8];
            snprintf(name, sizeof name, "f%02d", i);
            names.push_back(name);
            list += std::string(name) + ",1\n";
        }
    }
    void seed(const TempDir &dir) const
    {
        for (const auto &name : names)
            OldCopy(dir, name);
        OldCopy(dir, "filelist");
    }
    static std::string body(const std::string &name) { return "new " + name; }
    // How many copies are new; each is the old copy or the whole new one.
    int renewed(const TempDir &dir) const
    {
        int count = 0;
        for (const auto &name : names) {
            std::string found = readfile(dir / name);
            EXPECT_TRUE(found == body(name) || found == "old copy of " + name + "\n") << name;
            count += found == body(name);
        }
        return count;
    }
};

} // namespace

// Stopped during the 20th of 30 files: the 19 before it are whole and in
// place, the 20th is not, the old list stays, nothing else is left, the run
// ends by the signal, and its one line says where it stopped and what it
// kept.
TEST(Stop, StopKeepsTheWholeCopiesAndSaysSo)
{
    if (geteuid() != 0 || findprogram("unshare").empty())
        GTEST_SKIP() << "needs root and unshare for a private /dev with a log socket";
    const ThirtyFiles files;
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        Reply stalled = ok(randombytes(4 << 20, 6));
        stalled.stallafter = 1 << 20;
        ScriptServer server([&](const Request &req) {
            std::string name = req.path.substr(3);
            if (name == "filelist")
                return ok(files.list);
            return name == "f20" ? stalled : ok(ThirtyFiles::body(name));
        });
        TempDir dir;
        files.seed(dir);
        SyslogSink sink;
        SpawnOptions options;
        options.timeoutseconds = 20;
        Spawned child(withsyslog(sink, updfetchargs(server.port(), dir, {"-l", "d"})), options);
        ASSERT_TRUE(server.waitforrequests(21)); // the list and f01 to f20
        std::this_thread::sleep_for(200ms);
        kill(child.pid(), sig);
        auto run = child.finish();
        EXPECT_EQ(run.signal, sig);
        EXPECT_EQ(run.out + run.err, "");
        EXPECT_EQ(files.renewed(dir), 19);
        EXPECT_EQ(readfile(dir / "f19"), ThirtyFiles::body("f19"));
        EXPECT_EQ(readfile(dir / "filelist"), "old copy of filelist\n");
        EXPECT_EQ(listdir(dir.path()).size(), 31u);
        auto lines = sink.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].severity, 5); // notice
        EXPECT_EQ(lines[0].text, std::string("stopped by SIG") + sigabbrev_np(sig) +
                                     " during \"f20\"; 19 files fetched, the list not yet in place");
    }
}

// args with the preload that holds it at the calls that pause names, for
// the updater alone: the programs that set up its namespace rename files
// of their own.
static std::vector<std::string> pausedat(const std::string &pause, const TempDir &pauses,
                                         const std::vector<std::string> &args)
{
    std::vector<std::string> wrapped = {findprogram("env"), std::string("LD_PRELOAD=") + FAILSYNC_PATH,
                                        "FAILSYNC_PAUSEAT=" + pause, "FAILSYNC_PAUSEDIR=" + pauses.path(),
                                        "ASAN_OPTIONS=verify_asan_link_order=0"};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return wrapped;
}

// A stop that comes while the last copy, or the new list, is being put in
// place lets that finish (it is whole) and still ends the run by the
// signal, with its line saying what is in place: -f's copy, and a list
// run's list. The run is held just before that placing.
TEST(Stop, StopWhileTheLastIsPutInPlaceEndsByTheSignal)
{
    if (geteuid() != 0 || findprogram("unshare").empty())
        GTEST_SKIP() << "needs root and unshare for a private /dev with a log socket";
    const struct {
        bool list;
        const char *pause;
        const char *wantline;
    } cases[] = {
        {false, "place:1", "stopped by SIGTERM during \"f\"; it is in place"},
        {true, "place:3", "stopped by SIGTERM during \"b\"; 2 files fetched, the list in place"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list ? "list run" : "-f");
        ScriptServer server([](const Request &req) {
            return ok(req.path == "/d/filelist" ? "a,1\nb,1\n" : "new " + req.path);
        });
        TempDir dir, pauses;
        writefile(dir / (c.list ? "filelist" : "f"), "old");
        setmtime(dir / (c.list ? "filelist" : "f"), time(nullptr) - 3600);
        std::vector<std::string> more = {"-l", "d"};
        if (!c.list)
            more.insert(more.end(), {"-f", "f"});
        SyslogSink sink;
        SpawnOptions options;
        options.timeoutseconds = 20;
        Spawned child(withsyslog(sink, pausedat(c.pause, pauses, updfetchargs(server.port(), dir, more))), options);
        std::string point = c.pause;
        point[point.find(':')] = '-';
        for (int i = 0; i < 2000 && !exists(pauses / point); i++)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(exists(pauses / point));
        kill(child.pid(), SIGTERM);
        std::this_thread::sleep_for(200ms);
        writefile(pauses / ("go-" + point), "");
        auto run = child.finish();
        EXPECT_EQ(run.signal, SIGTERM) << run.err;
        if (c.list) {
            EXPECT_EQ(readfile(dir / "filelist"), "a,1\nb,1\n");
            EXPECT_EQ(readfile(dir / "b"), "new /d/b");
        } else {
            EXPECT_EQ(readfile(dir / "f"), "new /d/f");
        }
        auto lines = sink.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].severity, 5); // notice
        EXPECT_EQ(lines[0].text, c.wantline);
    }
}

// A slow link and a stop every few seconds: each stopped run keeps what it
// fetched, so each makes progress, and a clean run then finishes the list.
TEST(Stop, StoppedRunsMakeProgress)
{
    const ThirtyFiles files;
    const time_t published = time(nullptr) - 600;
    ScriptServer server([&](const Request &req) {
        std::string name = req.path.substr(3);
        Reply reply = conditional(req, name == "filelist" ? files.list : ThirtyFiles::body(name), published);
        if (reply.status == 200 && name != "filelist")
            reply.delayms = 150;
        return reply;
    });
    TempDir dir;
    files.seed(dir);
    int before = 0;
    for (int run = 1; run <= 3; run++) {
        SCOPED_TRACE("stopped run " + std::to_string(run));
        size_t requests = server.requests().size();
        Spawned child(updfetchargs(server.port(), dir, {"-l", "d"}));
        // The list, the files it has (304), then five new ones asked for.
        ASSERT_TRUE(server.waitforrequests(requests + 1 + before + 5));
        kill(child.pid(), SIGTERM);
        EXPECT_EQ(child.finish().signal, SIGTERM);
        int now = files.renewed(dir);
        EXPECT_GE(now, before + 4);
        before = now;
        EXPECT_EQ(readfile(dir / "filelist"), "old copy of filelist\n");
        EXPECT_EQ(listdir(dir.path()).size(), 31u);
    }
    auto clean = runprogram(updfetchargs(server.port(), dir, {"-l", "d"}));
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(files.renewed(dir), 30);
    EXPECT_EQ(readfile(dir / "filelist"), files.list);
    EXPECT_EQ(runprogram(updfetchargs(server.port(), dir, {"-l", "d"})).status, 13);
}

// A stop signal may be taken by any thread of the process: here libcurl's
// resolver thread, while it waits for a name server that never answers (for
// 20 seconds, longer than the run is given). The handler only records it;
// the run notices within about a second, does not wait for the lookup, and
// ends as for any stop, with its line.
TEST(Stop, SignalTakenByTheResolverThread)
{
    if (geteuid() != 0 || findprogram("unshare").empty())
        GTEST_SKIP() << "needs root and unshare to give the updater a name server and a log of the test's";
    // A name server that never answers, on a loopback address of its own.
    int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(0x7f050505); // 127.5.5.5
    ASSERT_EQ(bind(dns, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << strerror(errno);
    TempDir dir, etc;
    writefile(etc / "resolv.conf", "nameserver 127.5.5.5\noptions timeout:10 attempts:2\n");
    writefile(etc / "nsswitch.conf", "hosts: dns\n");
    OldCopy list(dir, "filelist");
    auto args = updfetchargs(1, dir, {"-l", "d"});
    args[6] = "updates.example";
    args.insert(args.begin(), {findprogram("unshare"), "-m", "sh", "-c",
                               "mount --bind \"$0/resolv.conf\" /etc/resolv.conf && "
                               "mount --bind \"$0/nsswitch.conf\" /etc/nsswitch.conf && exec \"$@\"",
                               etc.path()});
    SyslogSink sink;
    SpawnOptions options;
    options.timeoutseconds = 8;
    Spawned child(withsyslog(sink, args), options);
    // The resolver thread: any task of the process but its first.
    pid_t thread = 0;
    for (int i = 0; i < 500 && !thread; i++) {
        for (const auto &task : listdir("/proc/" + std::to_string(child.pid()) + "/task"))
            if (std::stoi(task) != child.pid())
                thread = std::stoi(task);
        if (!thread)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(thread, 0) << "no second thread appeared";
    ASSERT_EQ(syscall(SYS_tgkill, child.pid(), thread, SIGTERM), 0) << strerror(errno);
    auto run = child.finish();
    EXPECT_EQ(run.signal, SIGTERM);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(listdir(dir.path()), std::vector<std::string>{"filelist"});
    list.expectuntouched();
    auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "stopped by SIGTERM during filelist; 0 files fetched, the list not yet in place");
    close(dns);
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

// A second stop while the first one's work goes on ends the run as soon as
// it can: the copy being put in place is, the copies after it are dropped
// with their temporary names, the renames made are forced, and the run
// still writes its line and ends by the signal. A third stop ends the
// process at once, and the next run removes what it left. The run is held
// just before it puts its second copy in place, on each way of forcing:
// one fdatasync for the batch (ext4 with a journal), a sync of the file
// system (ext4 without one), each copy on its own under its temporary name
// from the start (bindfs).
TEST(Stop, SecondStopEndsTheRunSoonAndAThirdAtOnce)
{
    if (geteuid() != 0 || findprogram("unshare").empty())
        GTEST_SKIP() << "needs root and unshare for a private /dev with a log socket";
    const std::vector<std::string> names = {"a", "b", "c", "d"};
    for (FsKind kind : {FsKind::ext4, FsKind::ext4nojournal, FsKind::bindfs}) {
        for (int stops : {2, 3}) {
            SCOPED_TRACE(fsname(kind) + ", " + std::to_string(stops) + " stops");
            MountedFs fs(kind);
            if (!fs.failure().empty())
                GTEST_SKIP() << fs.failure();
            ScriptServer server([](const Request &req) {
                return ok(req.path == "/d/filelist" ? "a,1\nb,1\nc,1\nd,1\n" : "new " + req.path);
            });
            const std::string dl = fs.outside("dl");
            mkdir(dl.c_str(), 0755);
            for (const char *name : {"filelist", "a", "b", "c", "d"}) {
                writefile(dl + "/" + name, "old");
                setmtime(dl + "/" + name, time(nullptr) - 3600);
            }
            TempDir work, pauses;
            auto args = updfetchargs(server.port(), work, {"-l", "d"});
            args[10] = fs.mountpoint() + "/dl";
            SyslogSink sink;
            SpawnOptions options;
            options.timeoutseconds = 30;
            Spawned child(fs.inside(withsyslog(sink, pausedat("place:2", pauses, args))), options);
            for (int i = 0; i < 2000 && !exists(pauses / "place-2"); i++)
                std::this_thread::sleep_for(10ms);
            ASSERT_TRUE(exists(pauses / "place-2"));
            kill(child.pid(), SIGTERM);
            std::this_thread::sleep_for(200ms);
            EXPECT_TRUE(child.running()); // the first stop lets the batch be put in place
            kill(child.pid(), SIGTERM);
            std::this_thread::sleep_for(200ms);
            EXPECT_TRUE(child.running()); // the second lets the copy on its way get there
            if (stops == 3)
                kill(child.pid(), SIGTERM);
            else
                writefile(pauses / "go-place-2", "");
            auto run = child.finish();
            EXPECT_EQ(run.signal, SIGTERM);
            EXPECT_EQ(readfile(dl + "/a"), "new /d/a");
            EXPECT_EQ(readfile(dl + "/c"), "old");
            EXPECT_EQ(readfile(dl + "/d"), "old");
            EXPECT_EQ(readfile(dl + "/filelist"), "old");
            auto lines = sink.lines();
            if (stops == 2) {
                EXPECT_EQ(readfile(dl + "/b"), "new /d/b");
                EXPECT_EQ(listdir(dl), (std::vector<std::string>{"a", "b", "c", "d", "filelist"}));
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_EQ(lines[0].text, "stopped by SIGTERM during \"d\"; 2 files fetched, the list not yet in place");
            } else {
                EXPECT_EQ(readfile(dl + "/b"), "old");
                EXPECT_EQ(lines.size(), 0u);
            }

            auto next = runprogram(fs.inside(args));
            EXPECT_EQ(next.status, 0) << next.err;
            for (const auto &name : names)
                EXPECT_EQ(readfile(dl + "/" + name), "new /d/" + name);
            EXPECT_EQ(listdir(dl), (std::vector<std::string>{"a", "b", "c", "d", "filelist"}));
        }
    }
}

namespace {

// What SIGKILL stops the run at: a body half-way, the first batch's copies
// waiting for one more, or the first batch being put in place (held before
// its eleventh placing, that of f010, which has an old copy and so is
// linked under a temporary name first).
enum class KillPoint { midbody, batchpending, midcompletion };

std::string killpointname(KillPoint point)
{
    switch (point) {
    case KillPoint::midbody: return "a body half-way";
    case KillPoint::batchpending: return "copies waiting";
    case KillPoint::midcompletion: return "a batch being put in place";
    }
    return "?";
}

class Kill : public testing::TestWithParam<FsKind> {};

} // namespace

// SIGKILL cannot be caught: the run leaves what the file system holds at
// that moment. Where bodies and waiting copies have no names, the kernel
// frees them; at most the one copy caught between its link and its rename
// leaves that name. Where they have names (bindfs), each name left is the
// temporary name of a listed file, which the next run removes. A user's
// file of the same shape is never touched, and the next run brings
// everything in and leaves no name behind.
TEST_P(Kill, KilledRunLeavesNothingAndTheNextRunConverges)
{
    std::vector<std::string> names;
    std::string list;
    for (int i = 0; i < 100; i++) {
        char name[8];
        snprintf(name, sizeof name, "f%03d", i);
        names.push_back(name);
        list += std::string(name) + ",1\n";
    }
    auto body = [](const std::string &name) { return "new " + name + std::string(500, 'x'); };
    const std::map<std::string, std::string> users = {{"x.backup", "a user's file\n"}, {"notes.backup", "notes\n"}};
    for (KillPoint point : {KillPoint::midbody, KillPoint::batchpending, KillPoint::midcompletion}) {
        SCOPED_TRACE(fsname(GetParam()) + ", killed with " + killpointname(point));
        MountedFs fs(GetParam());
        if (!fs.failure().empty())
            GTEST_SKIP() << fs.failure();
        Reply halfway = ok(randombytes(4 << 20, 7));
        halfway.stallafter = 1 << 20;
        Reply held = ok("never sent");
        held.hold = true;
        std::atomic<bool> faulty = true;
        ScriptServer server([&](const Request &req) {
            std::string name = req.path.substr(3);
            if (name == "filelist")
                return ok(list);
            if (name == "f030" && faulty && point != KillPoint::midcompletion)
                return point == KillPoint::midbody ? halfway : held;
            return ok(body(name));
        });
        const std::string dl = fs.outside("dl");
        mkdir(dl.c_str(), 0755);
        writefile(dl + "/filelist", "f000,1\n");
        for (size_t i = 0; i < names.size(); i += 2)
            writefile(dl + "/" + names[i], "old " + names[i]);
        for (const auto &[name, content] : users)
            writefile(dl + "/" + name, content);
        for (const auto &entry : listdir(dl))
            setmtime(dl + "/" + entry, time(nullptr) - 3600);

        TempDir work, pauses;
        auto args = updfetchargs(server.port(), work, {"-l", "d"});
        args[args.size() - 3] = fs.mountpoint() + "/dl";
        SpawnOptions options;
        options.openfiles = 1024; // batches of 64
        if (point == KillPoint::midcompletion) {
            options.env["LD_PRELOAD"] = FAILSYNC_PATH;
            options.env["FAILSYNC_PAUSEAT"] = "place:11";
            options.env["FAILSYNC_PAUSEDIR"] = pauses.path();
            options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
        }
        Spawned child(fs.inside(args), options);
        if (point == KillPoint::midcompletion) {
            for (int i = 0; i < 2000 && !exists(pauses / "place-11"); i++)
                std::this_thread::sleep_for(10ms);
            ASSERT_TRUE(exists(pauses / "place-11"));
        } else {
            ASSERT_TRUE(server.waitforrequests(32)); // the list, f000 to f030
            std::this_thread::sleep_for(300ms);
        }
        kill(child.pid(), SIGKILL);
        EXPECT_EQ(child.finish().signal, SIGKILL);

        // Every listed file the old copy or the whole new one; the user's
        // files as they were; at most one other name, and that one only
        // between link and rename.
        std::vector<std::string> others;
        for (const auto &entry : listdir(dl)) {
            bool listed = std::find(names.begin(), names.end(), entry) != names.end();
            if (listed) {
                std::string found = readfile(dl + "/" + entry);
                EXPECT_TRUE(found == body(entry) || found == "old " + entry) << entry;
            } else if (users.count(entry)) {
                EXPECT_EQ(readfile(dl + "/" + entry), users.at(entry));
            } else if (entry != "filelist") {
                others.push_back(entry);
            }
        }
        EXPECT_EQ(readfile(dl + "/filelist"), "f000,1\n");
        std::set<std::string> temporary = {temporaryname("filelist")};
        for (const auto &name : names)
            temporary.insert(temporaryname(name));
        for (const auto &entry : others)
            EXPECT_TRUE(temporary.count(entry)) << entry << " is no temporary name of a listed file";
        if (GetParam() != FsKind::bindfs) {
            if (point == KillPoint::midcompletion) {
                ASSERT_LE(others.size(), 1u);
                if (!others.empty()) {
                    EXPECT_EQ(others[0], temporaryname("f010"));
                }
            } else {
                EXPECT_EQ(others, std::vector<std::string>{});
            }
        }

        faulty = false;
        auto next = runprogram(fs.inside(args));
        EXPECT_EQ(next.status, 0) << next.err;
        for (const auto &name : names)
            EXPECT_EQ(readfile(dl + "/" + name), body(name)) << name;
        for (const auto &[name, content] : users)
            EXPECT_EQ(readfile(dl + "/" + name), content);
        EXPECT_EQ(readfile(dl + "/filelist"), list);
        std::vector<std::string> want = names;
        want.push_back("filelist");
        for (const auto &[name, content] : users)
            want.push_back(name);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(listdir(dl), want);
        server.release();
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, Kill,
                         testing::Values(FsKind::ext4, FsKind::ext4nojournal, FsKind::tmpfs, FsKind::xfs,
                                         FsKind::btrfs, FsKind::bindfs),
                         [](const testing::TestParamInfo<FsKind> &info) { return fsid(info.param); });

namespace {

// updfetch on 127.0.0.1:port into localdir, its names under remotedir;
// with -f name when name is not empty.
std::vector<std::string> runargs(const std::string &program, int port, const std::string &localdir,
                                 const std::string &remotedir, const std::string &name = "",
                                 std::vector<std::string> more = {})
{
    std::vector<std::string> args = {program, "-U", testuser, "-P", testpassword, "-h", "127.0.0.1", "-p",
                                     std::to_string(port), "-O", localdir, "-l", remotedir};
    if (!name.empty())
        args.insert(args.end(), {"-f", name});
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Waits until process pid holds dir open: a run that does is at its lock,
// its stop signals caught long before.
bool waitforopendir(pid_t pid, const std::string &dir)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (int i = 0; i < 1000; i++) {
        std::error_code error;
        for (const auto &entry : std::filesystem::directory_iterator(fds, error)) {
            std::error_code unreadable;
            if (std::filesystem::read_symlink(entry.path(), unreadable) == dir)
                return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A server whose first answer waits for release(): the run that asked holds
// its local directory until then.
Reply heldfirst(const Request &req, std::atomic<bool> &first)
{
    Reply reply = ok(req.path.find("filelist") != std::string::npos ? "a,1\n" : "new " + req.path);
    reply.hold = first.exchange(false);
    return reply;
}

} // namespace

// The second run on a directory waits for the first, whoever runs each (the
// timer's account, root by hand), whatever each fetches (the list, -f): it
// asks for nothing while the first holds the directory, and begins as soon
// as the first ends. Nothing of the lock stands in the directory.
TEST(Lock, SecondRunWaitsForTheFirstToEnd)
{
    if (geteuid() != 0 || findprogram("setpriv").empty())
        GTEST_SKIP() << "needs root and setpriv to run as another user";
    const std::vector<std::string> asnobody = {findprogram("setpriv"), "--reuid=65534", "--regid=65534",
                                               "--clear-groups"};
    const struct {
        const char *what;
        std::string firstname, secondname; // "" for a list run
        bool firstasnobody, secondasnobody;
        std::vector<std::string> want;     // the directory afterwards
    } cases[] = {
        {"list, then list", "", "", false, false, {"a", "b", "filelist"}},
        {"-f, then list", "x", "", false, false, {"b", "filelist", "x"}},
        {"list, then -f", "", "y", false, false, {"a", "filelist", "y"}},
        {"-f as the timer's account, then -f as root", "x", "y", true, false, {"x", "y"}},
        {"list as root, then list as the timer's account", "", "", false, true, {"a", "b", "filelist"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> first = true;
        ScriptServer server([&](const Request &req) {
            Reply reply = heldfirst(req, first);
            if (req.path == "/d2/filelist")
                reply.body = "b,1\n";
            return reply;
        });
        TempDir base;
        const std::string dl = base / "dl";
        mkdir(dl.c_str(), 0750);
        ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
        if (c.firstasnobody || c.secondasnobody) {
            ASSERT_EQ(chown(dl.c_str(), 65534, 65534), 0);
        }
        auto firstargs = runargs(UPDFETCH_PATH, server.port(), dl, "d1", c.firstname);
        auto secondargs = runargs(UPDFETCH_PATH, server.port(), dl, "d2", c.secondname);
        if (c.firstasnobody)
            firstargs.insert(firstargs.begin(), asnobody.begin(), asnobody.end());
        if (c.secondasnobody)
            secondargs.insert(secondargs.begin(), asnobody.begin(), asnobody.end());

        Spawned firstrun(firstargs);
        ASSERT_TRUE(server.waitforrequests(1));
        Spawned secondrun(secondargs);
        std::this_thread::sleep_for(1500ms);
        EXPECT_TRUE(secondrun.running());
        EXPECT_EQ(server.requests().size(), 1u) << "the second run asked while the first held the directory";
        const auto released = std::chrono::steady_clock::now();
        server.release();
        auto one = firstrun.finish();
        auto two = secondrun.finish();
        EXPECT_EQ(one.status, 0) << one.err;
        EXPECT_EQ(two.status, 0) << two.err;

        // Every request of the second came after the last of the first.
        auto requests = server.requests();
        size_t firsts = 0;
        auto lastfirst = released;
        for (const auto &req : requests)
            if (req.path.rfind("/d1/", 0) == 0) {
                firsts++;
                lastfirst = std::max(lastfirst, req.received);
            }
        ASSERT_LT(firsts, requests.size());
        for (size_t i = 0; i < requests.size(); i++) {
            if (i < firsts) {
                EXPECT_EQ(requests[i].path.rfind("/d1/", 0), 0u) << requests[i].path;
            } else {
                EXPECT_EQ(requests[i].path.rfind("/d2/", 0), 0u) << requests[i].path;
                EXPECT_GE(requests[i].received, lastfirst) << requests[i].path;
            }
        }
        EXPECT_EQ(listdir(dl), c.want);
    }
}

// The wait has a bound, the stall window: then the run ends as a first
// download that failed (13, or the status of -L), with a line that names
// the holder, and asks for nothing.
TEST(Lock, WaitEndsAfterTheBoundWithTheHoldersPid)
{
    if (!canlogprivately())
        GTEST_SKIP() << "needs root and unshare for a private /dev with a log socket";
    const struct {
        std::vector<std::string> more;
        int wantstatus;
    } cases[] = {{{}, 13}, {{"-L", "14"}, 14}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.wantstatus));
        std::atomic<bool> first = true;
        ScriptServer server([&](const Request &req) { return heldfirst(req, first); });
        TempDir dir;
        Spawned holder(runargs(UPDFETCH_PATH, server.port(), dir.path(), "d1", "x"));
        ASSERT_TRUE(server.waitforrequests(1));
        SyslogSink sink;
        Spawned waiting(withsyslog(sink, runargs(UPDFETCH_SHORTSTALL_PATH, server.port(), dir.path(), "d2", "",
                                                 c.more)));
        ASSERT_TRUE(waitforopendir(waiting.pid(), dir.path()));
        auto start = std::chrono::steady_clock::now();
        auto run = waiting.finish();
        double took = secondssince(start);
        EXPECT_GE(took, TEST_STALL_SECONDS - 0.2);
        EXPECT_LT(took, TEST_STALL_SECONDS + 1.0);
        EXPECT_EQ(run.status, c.wantstatus);
        EXPECT_EQ(run.out + run.err, "");
        EXPECT_EQ(server.requests().size(), 1u);
        auto lines = sink.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].severity, 3); // err
        EXPECT_EQ(lines[0].text, "\"" + dir.path() + "\": locked by another process (PID " +
                                     std::to_string(holder.pid()) + "), waited " +
                                     std::to_string(TEST_STALL_SECONDS) + " s; status " +
                                     std::to_string(c.wantstatus));
        server.release();
        EXPECT_EQ(holder.finish().status, 0);
        EXPECT_EQ(listdir(dir.path()), std::vector<std::string>{"x"});
    }
}

// A stop signal ends the wait at once: the run asked for nothing, says
// where it stopped, and ends by the signal.
TEST(Lock, StopSignalEndsTheWait)
{
    if (!canlogprivately())
        GTEST_SKIP() << "needs root and unshare for a private /dev with a log socket";
    std::atomic<bool> first = true;
    ScriptServer server([&](const Request &req) { return heldfirst(req, first); });
    TempDir dir;
    Spawned holder(runargs(UPDFETCH_PATH, server.port(), dir.path(), "d1", "x"));
    ASSERT_TRUE(server.waitforrequests(1));
    SyslogSink sink;
    Spawned waiting(withsyslog(sink, runargs(UPDFETCH_PATH, server.port(), dir.path(), "d2")));
    ASSERT_TRUE(waitforopendir(waiting.pid(), dir.path()));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(waiting.running());
    auto start = std::chrono::steady_clock::now();
    kill(waiting.pid(), SIGTERM);
    auto run = waiting.finish();
    EXPECT_LT(secondssince(start), 1.0);
    EXPECT_EQ(run.signal, SIGTERM);
    EXPECT_EQ(server.requests().size(), 1u);
    auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, 5); // notice
    EXPECT_EQ(lines[0].text, "stopped by SIGTERM while waiting for the local directory, locked by another process "
                             "(PID " + std::to_string(holder.pid()) + ")");
    server.release();
    EXPECT_EQ(holder.finish().status, 0);
}

// The kernel drops the lock of a run that is killed: the next run begins
// at once, where a lock left behind would hold it for the whole wait (300
// seconds in this build).
TEST(Lock, KilledRunLeavesNoLock)
{
    std::atomic<bool> first = true;
    ScriptServer server([&](const Request &req) { return heldfirst(req, first); });
    TempDir dir;
    Spawned killed(runargs(UPDFETCH_PATH, server.port(), dir.path(), "d1"));
    ASSERT_TRUE(server.waitforrequests(1));
    kill(killed.pid(), SIGKILL);
    EXPECT_EQ(killed.finish().signal, SIGKILL);
    auto start = std::chrono::steady_clock::now();
    auto run = runprogram(runargs(UPDFETCH_PATH, server.port(), dir.path(), "d2"));
    EXPECT_LT(secondssince(start), 10.0);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(listdir(dir.path()), (std::vector<std::string>{"a", "filelist"}));
    server.release();
}

// Where the file system refuses the lock, the run goes on without it and
// its line says so, at priority warning.
TEST(Lock, RefusedLockIsNoted)
{
    if (!canlogprivately())
        GTEST_SKIP() << "needs root and unshare for a private /dev with a log socket";
    ScriptServer server([](const Request &) { return ok("x"); });
    TempDir dir;
    SyslogSink sink;
    // Only the updater takes the failing flock: mount(8) locks its table.
    auto args = updfetchargs(server.port(), dir, {"-f", "one"});
    args.insert(args.begin(), {findprogram("env"), std::string("LD_PRELOAD=") + FAILSYNC_PATH, "FAILSYNC_CALL=flock",
                               "FAILSYNC_ERRNO=" + std::to_string(ENOLCK), "ASAN_OPTIONS=verify_asan_link_order=0"});
    auto run = runprogram(withsyslog(sink, args));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readfile(dir / "one"), "x");
    auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, 4); // warning
    EXPECT_EQ(lines[0].text, "\"one\" fetched; the local directory could not be locked (No locks available): runs on "
                             "it may overlap; credentials sent over plain http; status 0");
}

class LockOn : public testing::TestWithParam<FsKind> {};

// The lock holds on every file system the downloads may live on, FUSE
// included: the second run on a directory there waits for the first, and
// names it where /proc/locks lists its lock by the directory's device.
TEST_P(LockOn, SecondRunWaits)
{
    if (!canlogprivately())
        GTEST_SKIP() << "needs root and unshare for a private /dev with a log socket";
    MountedFs fs(GetParam());
    if (!fs.failure().empty())
        GTEST_SKIP() << fs.failure();
    std::atomic<bool> first = true;
    ScriptServer server([&](const Request &req) { return heldfirst(req, first); });
    const std::string dl = fs.outside("dl");
    ASSERT_EQ(mkdir(dl.c_str(), 0755), 0);
    const std::string inside = fs.mountpoint() + "/dl";
    Spawned holder(fs.inside(runargs(UPDFETCH_PATH, server.port(), inside, "d1", "x")));
    ASSERT_TRUE(server.waitforrequests(1));
    SyslogSink sink;
    auto run = runprogram(fs.inside(withsyslog(sink, runargs(UPDFETCH_SHORTSTALL_PATH, server.port(), inside, "d2"))));
    EXPECT_EQ(run.status, 13);
    EXPECT_EQ(server.requests().size(), 1u);
    auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 1u);
    // btrfs reports a subvolume's own device number to stat, not the one
    // that /proc/locks lists: the holder then goes unnamed.
    const std::string holderpid = GetParam() == FsKind::btrfs ? "" : " (PID " + std::to_string(holder.pid()) + ")";
    EXPECT_EQ(lines[0].text, "\"" + inside + "\": locked by another process" + holderpid + ", waited " +
                                 std::to_string(TEST_STALL_SECONDS) + " s; status 13");
    server.release();
    EXPECT_EQ(holder.finish().status, 0);
    EXPECT_EQ(listdir(dl), std::vector<std::string>{"x"});
}

INSTANTIATE_TEST_SUITE_P(FileSystems, LockOn,
                         testing::Values(FsKind::ext4, FsKind::tmpfs, FsKind::xfs, FsKind::btrfs, FsKind::bindfs),
                         [](const testing::TestParamInfo<FsKind> &info) { return fsid(info.param); });
