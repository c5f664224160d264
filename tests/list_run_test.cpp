// End-to-end tests of the file-list run: which names the list yields, in
// which order they are requested, where a run stops and with which status.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "files.h"
#include "process.h"
#include "realservers.h"
#include "scriptserver.h"
#include "syslogsink.h"
#include "updfetch.h"

namespace fs = std::filesystem;

// The remote directory "d" puts every request under "/d/".
static std::vector<std::string> listrunargs(int port, const TempDir &dir)
{
    return updfetchargs(port, dir, {"-l", "d"});
}

// The names after "/d/" that the server was asked for, the list first.
static std::vector<std::string> requestednames(ScriptServer &server)
{
    std::vector<std::string> names;
    for (const auto &path : server.paths())
        names.push_back(path.substr(0, 3) == "/d/" ? path.substr(3) : "<" + path + ">");
    return names;
}

static std::vector<std::string> withlist(std::vector<std::string> names)
{
    names.insert(names.begin(), "filelist");
    return names;
}

TEST(ListRun, ListContentsDecideTheRequests)
{
    const std::string longline = std::string(255, 'L') + "second,piece" + std::string(33, 'p') + "\n";
    const std::string exact = "short," + std::string(249, 'x') + "\n";
    ASSERT_EQ(longline.size(), 301u);
    ASSERT_EQ(exact.size(), 256u);
    const struct {
        const char *what;
        std::string list;
        std::vector<std::string> want;
    } cases[] = {
        {"empty list", "", {}},
        {"only comments and lines without a comma", "#a,1\n#b\nnocomma\n\n", {}},
        {"comment only at the very first byte", "#skip,1\n #kept,1\nplain,1\n", {" #kept", "plain"}},
        {"two commas", "a,b,c\n", {"a"}},
        {"lines without a comma and empty lines", "nocomma\n\nlast,\n", {"last"}},
        {"a leading comma gives the empty name", ",x\nafter,1\n", {"", "after"}},
        {"CRLF line ends", "crlf,1\r\nnext,2\r\n", {"crlf", "next"}},
        {"last line without a line feed", "a,1\nb,2", {"a", "b"}},
        {"a 300-character line is two reads", longline + "z,1\n", {"second", "z"}},
        {"255 characters, then the line feed alone", exact + "next,1\n", {"short", "next"}},
        {"names taken byte for byte", "sp ace,1\nh#sh,1\nq?m=1,1\np%25c%,1\ncaf\xc3\xa9\xff,1\n\t tab ,1\n",
         {"sp ace", "h#sh", "q?m=1", "p%25c%", "caf\xc3\xa9\xff", "\t tab "}},
        {"a name twice is fetched twice", "a,1\na,2\n", {"a", "a"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptServer server([&](const Request &req) {
            if (req.path == "/d/filelist")
                return ok(c.list);
            // The empty name asks for the directory itself: a redirection,
            // which is no failure, lets the run go on.
            if (req.path == "/d/")
                return status(302);
            return ok("content of " + req.path);
        });
        TempDir dir;
        auto run = runprogram(listrunargs(server.port(), dir));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out + run.err, "");
        EXPECT_EQ(requestednames(server), withlist(c.want));
        for (const auto &name : c.want) {
            if (!name.empty()) {
                EXPECT_EQ(readfile(dir.path() + "/" + name), "content of /d/" + name);
            }
        }
        EXPECT_TRUE(temporaryfiles(dir.path()).empty());
    }
}

TEST(ListRun, StopsAtTheFirstFailingFile)
{
    // f3 fails, or (304) is current and the run goes on to f5.
    const struct {
        const char *what;
        Reply third;
        bool localthird; // a local copy of f3 exists
        int wantstatus;
        std::vector<std::string> want;
    } cases[] = {
        {"404", status(404), false, 12, {"f1", "f2", "f3"}},
        {"304 is current: the run goes on", status(304), true, 0, {"f1", "f2", "f3", "f4", "f5"}},
        {"connection refused", {}, false, 22, {"f1", "f2"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bool refuse = c.wantstatus == 22;
        ScriptServer server([&](const Request &req) {
            if (req.path == "/d/filelist")
                return ok("f1,1\nf2,2\nf3,3\nf4,4\nf5,5\n");
            if (req.path == "/d/f3")
                return c.third;
            Reply r = ok("body of " + req.path);
            // After f2 the server closes and stops listening: f3 finds no one.
            r.close = r.stoplistening = refuse && req.path == "/d/f2";
            return r;
        });
        TempDir dir;
        if (c.localthird) {
            writefile(dir / "f3", "local three");
            setmtime(dir / "f3", time(nullptr) - 60);
        }
        auto run = runprogram(listrunargs(server.port(), dir));
        EXPECT_EQ(run.status, c.wantstatus);
        EXPECT_EQ(requestednames(server), withlist(c.want));
        EXPECT_EQ(readfile(dir / "f1"), "body of /d/f1");
        EXPECT_EQ(readfile(dir / "f2"), "body of /d/f2");
        EXPECT_EQ(exists(dir / "f3"), c.localthird);
        EXPECT_EQ(exists(dir / "f4"), c.wantstatus == 0);
        EXPECT_TRUE(temporaryfiles(dir.path()).empty());
    }
}

TEST(ListRun, TheListDownloadDecidesWhatIsRead)
{
    const struct {
        const char *what;
        Reply listreply;
        const char *locallist; // nullptr: no local copy
        int wantstatus;
        std::vector<std::string> want;
    } cases[] = {
        {"302 with an older copy: its names", status(302), "old1,1\nold2,2\n", 0, {"old1", "old2"}},
        {"302 without a copy", status(302), nullptr, 21, {}},
        {"304: nothing changed", status(304), "old1,1\n", 13, {}},
        {"404", status(404), "old1,1\n", 13, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptServer server([&](const Request &req) {
            return req.path == "/d/filelist" ? c.listreply : ok("x");
        });
        TempDir dir;
        if (c.locallist) {
            writefile(dir / "filelist", c.locallist);
            setmtime(dir / "filelist", time(nullptr) - 60);
        }
        auto run = runprogram(listrunargs(server.port(), dir));
        EXPECT_EQ(run.status, c.wantstatus);
        EXPECT_EQ(requestednames(server), withlist(c.want));
    }
}

TEST(ListRun, FileNamedFilelistWithDashFFetchesOnlyTheList)
{
    ScriptServer server([](const Request &) { return ok("a,1\nb,2\n"); });
    TempDir dir;
    auto args = listrunargs(server.port(), dir);
    args.insert(args.end(), {"-f", "filelist"});
    auto run = runprogram(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(requestednames(server), withlist({}));
    EXPECT_EQ(readfile(dir / "filelist"), "a,1\nb,2\n");
}

// A list that cannot be read to its end is no complete run: here the local
// "filelist" is a directory, which opens but does not read.
TEST(ListRun, UnreadableListEndsWithTwentyOne)
{
    ScriptServer server([](const Request &) { return status(302); });
    TempDir dir;
    mkdir((dir / "filelist").c_str(), 0755);
    auto run = runprogram(listrunargs(server.port(), dir));
    EXPECT_EQ(run.status, 21);
    EXPECT_EQ(requestednames(server), withlist({}));
}

// The new list is put in place only at the end of the run: a directory in
// its way makes that fail, after every name was fetched.
TEST(ListRun, ListThatCannotBePutInPlaceEndsWithTwentyOne)
{
    ScriptServer server([](const Request &req) { return ok(req.path == "/d/filelist" ? "a,1\n" : "x"); });
    TempDir dir;
    mkdir((dir / "filelist").c_str(), 0755);
    setmtime(dir / "filelist", time(nullptr) - 3600);
    auto run = runprogram(listrunargs(server.port(), dir));
    EXPECT_EQ(run.status, 21);
    EXPECT_EQ(requestednames(server), withlist({"a"}));
    EXPECT_EQ(readfile(dir / "a"), "x");
    EXPECT_TRUE(temporaryfiles(dir.path()).empty());
}

TEST(ListRun, FileWithoutCopyAfterOneWithCopyIsAskedUnconditionally)
{
    ScriptServer server([](const Request &req) {
        return req.path == "/d/filelist" ? ok("have,1\nnew,1\n") : ok("fresh");
    });
    TempDir dir;
    const time_t old = time(nullptr) - 3600;
    writefile(dir / "have", "old");
    setmtime(dir / "have", old);
    auto run = runprogram(listrunargs(server.port(), dir));
    EXPECT_EQ(run.status, 0);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].hasheader("If-Modified-Since"));
    EXPECT_EQ(requests[1].header("If-Modified-Since"), httpdate(old));
    EXPECT_FALSE(requests[2].hasheader("If-Modified-Since"));
    EXPECT_EQ(readfile(dir / "new"), "fresh");
}

TEST(ListRun, OneConnectionCarriesTheRun)
{
    ScriptServer server([](const Request &req) {
        return req.path == "/d/filelist" ? ok("a,1\nb,1\nc,1\nd,1\ne,1\n") : ok("x");
    });
    TempDir dir;
    auto run = runprogram(listrunargs(server.port(), dir));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(server.requests().size(), 6u);
    EXPECT_EQ(server.connections(), 1);
}

TEST(ListRun, RealServerTree)
{
    TempDir root;
    const std::string served = root.path() + testremotedir;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty", ""},
        {"read me.txt", "hello\n"},
        {"sub/nested.bin", randombytes(100000, 1)},
        {"sub/deeper dir/big file.bin", randombytes(3 << 20, 2)},
    };
    std::string list = "# the product's downloads\n";
    for (const auto &[name, content] : files) {
        fs::create_directories(fs::path(served + name).parent_path());
        writefile(served + name, content);
        setmtime(served + name, time(nullptr) - 3600);
        list += name + "," + std::to_string(content.size()) + "\n";
    }
    writefile(served + "filelist", list);
    setmtime(served + "filelist", time(nullptr) - 3600);

    NginxSettings settings;
    settings.root = root.path();
    Nginx nginx(settings);
    if (!nginx.running())
        GTEST_SKIP() << nginx.failure();

    // The updater creates no directories: the local tree has them already.
    TempDir dir;
    fs::create_directories(dir / "sub/deeper dir");
    auto first = runprogram(updfetchargs(nginx.port(), dir));
    EXPECT_EQ(first.status, 0) << first.err;
    for (const auto &[name, content] : files) {
        SCOPED_TRACE(name);
        EXPECT_EQ(readfile(dir.path() + "/" + name) == content, true);
        EXPECT_EQ(filemode(dir.path() + "/" + name), 0600u);
    }
    EXPECT_EQ(readfile(dir / "filelist"), list);

    // The list and its first file change on the server; the others are as
    // our copies have them (304), and the run goes through to the end.
    for (const auto &[name, content] : files)
        setmtime(dir.path() + "/" + name, time(nullptr) - 60);
    setmtime(dir / "filelist", time(nullptr) - 60);
    writefile(served + "filelist", list + "# changed\n");
    writefile(served + "empty", "no longer empty");
    auto second = runprogram(updfetchargs(nginx.port(), dir));
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(readfile(dir / "filelist"), list + "# changed\n");
    EXPECT_EQ(readfile(dir / "empty"), "no longer empty");
    EXPECT_TRUE(temporaryfiles(dir.path()).empty());
}

// New copies wait to be put in place in batches; a name listed again, in
// any spelling, must find its copy in place, so that it asks
// If-Modified-Since that copy's time and is answered 304.
TEST(ListRun, NameListedAgainSeesItsPendingCopy)
{
    const time_t published = time(nullptr) - 600;
    ScriptServer server([&](const Request &req) {
        if (req.path == "/d/filelist")
            return ok("a,1\nb,1\na,1\n./a,1\n");
        return conditional(req, "content of " + req.path, published);
    });
    TempDir dir;
    auto run = runprogram(listrunargs(server.port(), dir));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(requestednames(server), withlist({"a", "b", "a", "./a"}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_FALSE(requests[1].hasheader("If-Modified-Since"));
    for (size_t i : {3u, 4u})
        EXPECT_EQ(requests[i].header("If-Modified-Since"), httpdate(filemtime(dir / "a"))) << i;
    EXPECT_EQ(readfile(dir / "a"), "content of /d/a");
    EXPECT_TRUE(temporaryfiles(dir.path()).empty());
}

// A listed file answered neither 200 nor 304 keeps its copy, and the run
// ends 0, but the file may have changed on the server: the new list is held
// back, so that the next run asks for the list and that file again, and
// does not take the list for current.
TEST(ListRun, OddAnswerHoldsTheListBack)
{
    for (int odd : {302, 204, 206}) {
        SCOPED_TRACE(odd);
        const time_t published = time(nullptr) - 600;
        std::atomic<bool> mended = false;
        ScriptServer server([&](const Request &req) {
            if (req.path == "/d/b" && !mended)
                return status(odd);
            return conditional(req, req.path == "/d/filelist" ? "a,1\nb,1\nc,1\n" : "new " + req.path, published);
        });
        TempDir dir;
        for (const char *name : {"filelist", "b"}) {
            writefile(dir / name, "old");
            setmtime(dir / name, time(nullptr) - 3600);
        }
        auto first = runprogram(listrunargs(server.port(), dir));
        EXPECT_EQ(first.status, 0) << first.err;
        EXPECT_EQ(requestednames(server), withlist({"a", "b", "c"}));
        EXPECT_EQ(readfile(dir / "b"), "old");
        EXPECT_EQ(readfile(dir / "filelist"), "old");
        EXPECT_EQ(readfile(dir / "c"), "new /d/c");

        mended = true;
        auto second = runprogram(listrunargs(server.port(), dir));
        EXPECT_EQ(second.status, 0) << second.err;
        EXPECT_EQ(readfile(dir / "b"), "new /d/b");
        EXPECT_EQ(readfile(dir / "filelist"), "a,1\nb,1\nc,1\n");
        EXPECT_EQ(runprogram(listrunargs(server.port(), dir)).status, 13);
        EXPECT_EQ(listdir(dir.path()), (std::vector<std::string>{"a", "b", "c", "filelist"}));
    }
}

// A directory under a listed file's path can never take its copy: the run
// fails when that copy arrives, and the names after it are never asked for.
// Its time is no copy's: the request asks for the file whatever the
// directory's time, else a server would answer 304 and the name would pass
// as current for good.
TEST(ListRun, DirectoryAtAListedPathFailsBeforeTheNextName)
{
    const time_t published = time(nullptr) - 3600;
    ScriptServer server([&](const Request &req) {
        return conditional(req, req.path == "/d/filelist" ? "a,1\ndata,1\nb,1\n" : "new " + req.path, published);
    });
    TempDir dir;
    mkdir((dir / "data").c_str(), 0755);
    auto run = runprogram(listrunargs(server.port(), dir));
    EXPECT_EQ(run.status, 22);
    EXPECT_EQ(requestednames(server), withlist({"a", "data"}));
    EXPECT_FALSE(server.requests()[2].hasheader("If-Modified-Since"));
    EXPECT_EQ(readfile(dir / "a"), "new /d/a");
    EXPECT_TRUE(fs::is_directory(dir / "data"));
    EXPECT_EQ(listdir(dir.path()), (std::vector<std::string>{"a", "data"}));
}

// Each waiting copy keeps a descriptor: with few descriptors the batches
// are smaller, down to one copy put in place as soon as it has arrived, and
// the run still fetches everything, down to the 9 descriptors that the
// manual says a list run needs where its connection is kept alive.
TEST(ListRun, LowDescriptorLimitStillFetchesEveryFile)
{
    const struct {
        rlim_t limit;
        int files;
    } cases[] = {{16, 200}, {9, 100}};
    for (const auto &c : cases) {
        SCOPED_TRACE("ulimit -n " + std::to_string(c.limit));
        std::string list;
        for (int i = 0; i < c.files; i++) {
            std::string name = "f";
            name += std::to_string(i);
            list += name + ",1\n";
        }
        ScriptServer server([&](const Request &req) {
            return req.path == "/d/filelist" ? ok(list) : ok("content of " + req.path);
        });
        TempDir dir;
        SpawnOptions options;
        options.openfiles = c.limit;
        auto run = runprogram(listrunargs(server.port(), dir), options);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(server.requests().size(), static_cast<size_t>(c.files) + 1);
        for (int i = 0; i < c.files; i++) {
            std::string name = "f";
            name += std::to_string(i);
            ASSERT_TRUE(exists(dir / name)) << name;
            EXPECT_EQ(readfile(dir / name), "content of /d/" + name);
        }
        EXPECT_EQ(readfile(dir / "filelist"), list);
        EXPECT_EQ(listdir(dir.path()).size(), static_cast<size_t>(c.files) + 1);
    }
}

// Starts a list run with limit as its descriptor limit, over https to a
// host name that the system library looks up (in the hosts file that
// writeresolver puts in etc, bound into a private mount namespace with the
// test CA). From a server that closes the connection after each answer,
// each download then takes, beside its body and the copies that wait, a
// new connection and a TLS handshake (the CA file), and a name lookup
// (libcurl's resolver thread with its socket pair, the system library's
// files) once libcurl's name cache has let the name go, a minute after it
// was looked up.
static std::unique_ptr<Spawned> startlistrun(const ScriptServer &server, const TempDir &dir, const TempDir &etc,
                                             rlim_t limit, SyslogSink &sink)
{
    auto args = updfetchargs(server.port(), dir, {"-S", "-l", "d"});
    args[6] = "updates.test";
    args.insert(args.begin(), {findprogram("unshare"), "-m", "sh", "-c",
                               "mount --bind \"$0/hosts\" /etc/hosts && "
                               "mount --bind \"$0/nsswitch.conf\" /etc/nsswitch.conf && "
                               "mount --bind \"$1\" /etc/ssl/certs/ca-certificates.crt && shift && exec \"$@\"",
                               etc.path(), sharedpki()->cabundle});
    SpawnOptions options;
    options.openfiles = limit;
    options.timeoutseconds = 200;
    return std::make_unique<Spawned>(withsyslog(sink, args), options);
}

// The name of file i: f0, f1, ... (built piece by piece: GCC 12 warns
// falsely of "f" + std::to_string(i) in a Release build).
static std::string numberedname(int i)
{
    std::string name = "f";
    name += std::to_string(i);
    return name;
}

// Files f0 ... f(count - 1), each with a body of its own.
static std::string numberedlist(int count)
{
    std::string list;
    for (int i = 0; i < count; i++)
        list += numberedname(i) + ",1\n";
    return list;
}

static void expecteveryfile(const TempDir &dir, int count, const std::string &list)
{
    for (int i = 0; i < count; i++) {
        std::string name = numberedname(i);
        ASSERT_TRUE(exists(dir / name)) << name;
        EXPECT_EQ(readfile(dir / name), "content of /d/" + name);
    }
    EXPECT_EQ(readfile(dir / "filelist"), list);
    EXPECT_TRUE(temporaryfiles(dir.path()).empty());
}

static void writeresolver(const TempDir &etc)
{
    writefile(etc / "hosts", "127.0.0.1 updates.test\n");
    writefile(etc / "nsswitch.conf", "hosts: files\n");
}

// The copies that wait leave room for what a download takes, its name
// lookup included. Here the answer of the first listed file comes after
// libcurl's name cache has let the name go, so that the second file's
// download looks it up again while the first waits in its batch (where the
// limit makes a batch of two or more). At 11, the least that such a run
// works with (three standard streams, the local directory, held for the
// run's lock, the list, libcurl's own socket pair, and a lookup's four: the
// body, the resolver's socket pair, a file of the system library), and
// above it, every file arrives. The runs go side by side: the wait is a
// minute.
TEST(ListRun, TightDescriptorLimitLeavesRoomForANameLookup)
{
    REQUIRE_NAMESPACE_AND_CA();
    const int files = 30;
    const std::string list = numberedlist(files);
    ScriptServer server(
        [&](const Request &req) {
            Reply reply = req.path == "/d/filelist" ? ok(list) : ok("content of " + req.path);
            reply.close = true;
            if (req.path == "/d/f0")
                reply.delayms = 61 * 1000;
            return reply;
        },
        0, ServerTls{sharedpki()->certificate, sharedpki()->key});
    TempDir etc;
    writeresolver(etc);
    struct Run {
        rlim_t limit;
        TempDir dir;
        SyslogSink sink;
        std::unique_ptr<Spawned> child;
    };
    std::vector<std::unique_ptr<Run>> runs;
    for (rlim_t limit = 11; limit <= 17; limit++) {
        runs.push_back(std::make_unique<Run>());
        runs.back()->limit = limit;
        runs.back()->child = startlistrun(server, runs.back()->dir, etc, limit, runs.back()->sink);
    }
    for (auto &run : runs) {
        SCOPED_TRACE("ulimit -n " + std::to_string(run->limit));
        auto outcome = run->child->finish();
        auto lines = run->sink.lines();
        EXPECT_EQ(outcome.status, 0) << (lines.empty() ? outcome.err : lines[0].text);
        expecteveryfile(run->dir, files, list);
    }
}

// The batches are sized for the descriptor limit when the run starts. Where
// a download still finds none (here the limit is lowered while a batch
// waits, to what the process holds then), it is tried again once the
// waiting copies are in place and have given theirs back, and the run
// fetches every file.
TEST(ListRun, DownloadThatFindsNoDescriptorIsTriedAgainAfterTheBatch)
{
    REQUIRE_NAMESPACE_AND_CA();
    const int files = 30;
    const std::string list = numberedlist(files);
    ScriptServer server(
        [&](const Request &req) {
            Reply reply = req.path == "/d/filelist" ? ok(list) : ok("content of " + req.path);
            reply.close = true;
            reply.hold = req.path == "/d/f10";
            return reply;
        },
        0, ServerTls{sharedpki()->certificate, sharedpki()->key});
    TempDir etc, dir;
    writeresolver(etc);
    SyslogSink sink;
    auto child = startlistrun(server, dir, etc, 64, sink);
    ASSERT_TRUE(server.waitforrequests(12));
    // Ten copies wait, each with its file open, and f10's body and
    // connection are open: once f10 is answered, its body joins the batch,
    // and the next download finds no descriptor for its own.
    size_t held = listdir("/proc/" + std::to_string(child->pid()) + "/fd").size();
    struct rlimit lowered = {held, held};
    ASSERT_EQ(prlimit(child->pid(), RLIMIT_NOFILE, &lowered, nullptr), 0) << strerror(errno);
    server.release();
    auto outcome = child->finish();
    auto lines = sink.lines();
    EXPECT_EQ(outcome.status, 0) << (lines.empty() ? outcome.err : lines[0].text);
    expecteveryfile(dir, files, list);
}
