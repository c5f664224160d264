// End-to-end tests of what the next run makes of what a run met: a failure
// part-way through the list, a list whose files changed only in part, a file
// replaced on the server while it was being sent. Each time the runs after
// it bring the local directory to what the server has.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "process.h"
#include "scriptserver.h"
#include "updfetch.h"

namespace {

// Files under the remote directory "d" as a server that honours
// If-Modified-Since serves them, changeable while the server runs. A name
// with a fault gets that answer instead. Every answer's status is noted.
// With a clock, every answer carries a Date of that clock.
class ServedFiles {
public:
    // The server's clock runs this many seconds from ours; its answers say
    // so in their Date.
    void clock(time_t offset)
    {
        std::lock_guard lock(mutex_);
        clock_ = offset;
    }
    time_t now()
    {
        std::lock_guard lock(mutex_);
        return time(nullptr) + clock_.value_or(0);
    }
    void put(const std::string &name, const std::string &body, time_t mtime)
    {
        std::lock_guard lock(mutex_);
        files_[name] = {body, mtime};
    }
    void fault(const std::string &name, std::optional<Reply> reply)
    {
        std::lock_guard lock(mutex_);
        faults_[name] = std::move(reply);
    }
    Reply answer(const Request &req)
    {
        std::lock_guard lock(mutex_);
        std::string name = req.path.substr(0, 3) == "/d/" ? req.path.substr(3) : req.path;
        Reply reply = status(404);
        if (faults_.count(name) && faults_[name])
            reply = *faults_[name];
        else if (files_.count(name))
            reply = conditional(req, files_[name].first, files_[name].second);
        if (clock_)
            reply.headers.push_back({"Date", httpdate(time(nullptr) + *clock_)});
        answers_.push_back(name + " " + std::to_string(reply.status));
        return reply;
    }
    // "name status" for each request since the last call.
    std::vector<std::string> answers()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(answers_, {});
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::pair<std::string, time_t>> files_;
    std::map<std::string, std::optional<Reply>> faults_;
    std::vector<std::string> answers_;
    std::optional<time_t> clock_;
};

std::vector<std::string> runargs(const char *program, int port, const TempDir &dir,
                                 std::vector<std::string> more = {})
{
    more.insert(more.begin(), {"-l", "d"});
    auto args = updfetchargs(port, dir, more);
    args[0] = program;
    return args;
}

} // namespace

TEST(NextRun, FinishesARunThatFailedAtTheThirdName)
{
    Reply cut = ok(randombytes(100000, 1));
    cut.sendonly = 1000;
    Reply stall = ok(randombytes(1 << 20, 2));
    stall.stallafter = 300 << 10;
    const struct {
        const char *what;
        Reply fault;
        int wantstatus;
        const char *program;
    } cases[] = {
        {"404", status(404), 12, UPDFETCH_PATH},
        {"body cut short", cut, 22, UPDFETCH_PATH},
        {"stall", stall, 22, UPDFETCH_SHORTSTALL_PATH},
    };
    const std::vector<std::string> names = {"f1", "f2", "f3", "f4", "f5"};
    const std::string list = "f1,1\nf2,1\nf3,1\nf4,1\nf5,1\n";
    for (const auto &c : cases) {
        for (bool oldlist : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (oldlist ? ", older local list" : ", no local list"));
            const time_t published = time(nullptr) - 600;
            ServedFiles served;
            served.put("filelist", list, published);
            for (const auto &name : names)
                served.put(name, "body of " + name, published);
            served.fault("f3", c.fault);
            ScriptServer server([&](const Request &req) { return served.answer(req); });
            TempDir dir;
            const time_t oldtime = time(nullptr) - 3600;
            if (oldlist) {
                writefile(dir / "filelist", "f1,1\n");
                setmtime(dir / "filelist", oldtime);
            }

            auto failed = runprogram(runargs(c.program, server.port(), dir));
            EXPECT_EQ(failed.status, c.wantstatus) << failed.err;
            EXPECT_EQ(served.answers(),
                      (std::vector<std::string>{"filelist 200", "f1 200", "f2 200", "f3 " + std::to_string(c.fault.status)}));
            EXPECT_EQ(exists(dir / "filelist"), oldlist);
            if (oldlist) {
                EXPECT_EQ(readfile(dir / "filelist"), "f1,1\n");
                EXPECT_EQ(filemtime(dir / "filelist"), oldtime);
            }
            // The files before the failing one are in place.
            EXPECT_EQ(readfile(dir / "f1"), "body of f1");
            EXPECT_EQ(readfile(dir / "f2"), "body of f2");
            EXPECT_FALSE(exists(dir / "f3"));
            EXPECT_TRUE(temporaryfiles(dir.path()).empty());

            // The server is mended: the next run gets the list again, passes
            // over what it has and fetches the rest.
            served.fault("f3", std::nullopt);
            auto mended = runprogram(runargs(c.program, server.port(), dir));
            EXPECT_EQ(mended.status, 0) << mended.err;
            EXPECT_EQ(served.answers(), (std::vector<std::string>{"filelist 200", "f1 304", "f2 304", "f3 200",
                                                                   "f4 200", "f5 200"}));
            EXPECT_EQ(readfile(dir / "filelist"), list);
            for (const auto &name : names)
                EXPECT_EQ(readfile(dir / name), "body of " + name);
            EXPECT_TRUE(temporaryfiles(dir.path()).empty());

            auto after = runprogram(runargs(c.program, server.port(), dir));
            EXPECT_EQ(after.status, 13);
            EXPECT_EQ(served.answers(), std::vector<std::string>{"filelist 304"});
        }
    }
}

TEST(NextRun, ListWhoseThirdFileAloneChangedIsFetchedWhole)
{
    const time_t old = time(nullptr) - 3600;
    ServedFiles served;
    served.put("filelist", "f1,1\nf2,1\nf3,2\n", time(nullptr));
    served.put("f1", "one", old);
    served.put("f2", "two", old);
    served.put("f3", "three, new", time(nullptr));
    ScriptServer server([&](const Request &req) { return served.answer(req); });
    TempDir dir;
    for (const auto &[name, content] : std::map<std::string, std::string>{
             {"filelist", "f1,1\nf2,1\nf3,1\n"}, {"f1", "one"}, {"f2", "two"}, {"f3", "three"}}) {
        writefile(dir / name, content);
        setmtime(dir / name, time(nullptr) - 60);
    }
    auto run = runprogram(runargs(UPDFETCH_PATH, server.port(), dir));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(served.answers(), (std::vector<std::string>{"filelist 200", "f1 304", "f2 304", "f3 200"}));
    EXPECT_EQ(readfile(dir / "f3"), "three, new");
    EXPECT_EQ(readfile(dir / "filelist"), "f1,1\nf2,1\nf3,2\n");
}

// The server replaces the file after our request arrived, while it still
// sends the old body: our copy is older than the new file, so the next run
// asks for it.
TEST(NextRun, FileReplacedDuringItsDownloadIsFetchedNext)
{
    ServedFiles served;
    served.put("f", "old body", time(nullptr) - 3600);
    Reply held = conditional(Request{}, "old body", time(nullptr) - 3600);
    held.hold = true;
    served.fault("f", held);
    ScriptServer server([&](const Request &req) { return served.answer(req); });
    TempDir dir;

    Spawned first(runargs(UPDFETCH_PATH, server.port(), dir, {"-f", "f"}));
    ASSERT_TRUE(server.waitforrequests(1));
    served.fault("f", std::nullopt);
    served.put("f", "new body", time(nullptr));
    server.release();
    EXPECT_EQ(first.finish().status, 0);
    EXPECT_EQ(readfile(dir / "f"), "old body");

    auto second = runprogram(runargs(UPDFETCH_PATH, server.port(), dir, {"-f", "f"}));
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(readfile(dir / "f"), "new body");
    EXPECT_EQ(served.answers(), (std::vector<std::string>{"f 200", "f 200"}));
}

// A copy's time is the whole second before its request: If-Modified-Since
// has whole seconds, so a change in the same second as the request is newer.
// The answer comes two seconds after the request, so a time taken when the
// answer or its end arrived would be a second or more too late.
TEST(NextRun, CopyTimeIsTheSecondBeforeTheRequest)
{
    std::atomic<time_t> arrived = 0;
    ScriptServer server([&](const Request &) {
        arrived = time(nullptr);
        Reply r = ok("body");
        r.delayms = 2000;
        return r;
    });
    TempDir dir;
    const time_t before = time(nullptr);
    auto run = runprogram(runargs(UPDFETCH_PATH, server.port(), dir, {"-f", "f"}));
    EXPECT_EQ(run.status, 0);
    EXPECT_GE(filemtime(dir / "f"), before - 1);
    EXPECT_LE(filemtime(dir / "f"), arrived - 1);
}

// A list that names itself: the run already holds the list it goes through,
// so the listed name is current and never asked for. Fetched as a file, it
// would take the old list's place mid-run, and a run that failed after it
// would leave every later run told "unchanged".
TEST(NextRun, ListThatNamesItselfIsFinished)
{
    for (const std::string self : {"filelist", "./filelist", ".//filelist"}) {
        SCOPED_TRACE(self);
        const std::string list = "a,1\n" + self + ",1\nb,1\n";
        ServedFiles served;
        served.put("filelist", list, time(nullptr) - 600);
        served.put("a", "body of a", time(nullptr) - 600);
        ScriptServer server([&](const Request &req) { return served.answer(req); });
        TempDir dir;

        auto missing = runprogram(runargs(UPDFETCH_PATH, server.port(), dir));
        EXPECT_EQ(missing.status, 12);
        EXPECT_EQ(served.answers(), (std::vector<std::string>{"filelist 200", "a 200", "b 404"}));
        EXPECT_FALSE(exists(dir / "filelist"));

        served.put("b", "body of b", time(nullptr) - 300);
        auto published = runprogram(runargs(UPDFETCH_PATH, server.port(), dir));
        EXPECT_EQ(published.status, 0);
        EXPECT_EQ(served.answers(), (std::vector<std::string>{"filelist 200", "a 304", "b 200"}));
        EXPECT_EQ(readfile(dir / "b"), "body of b");
        EXPECT_EQ(readfile(dir / "filelist"), list);

        auto after = runprogram(runargs(UPDFETCH_PATH, server.port(), dir));
        EXPECT_EQ(after.status, 13);
        EXPECT_EQ(served.answers(), std::vector<std::string>{"filelist 304"});
        for (const auto &path : server.paths())
            EXPECT_TRUE(path == "/d/filelist" || path == "/d/a" || path == "/d/b") << path;
        EXPECT_TRUE(temporaryfiles(dir.path()).empty());
    }
}

// Our clock runs an hour ahead of the server's. The copy's time is the
// second before the server's Date, so If-Modified-Since is in the server's
// time, and a change made on the server seconds after the download, by its
// own clock, is fetched by the next run. A copy time from our clock alone
// would be an hour ahead of every such change.
TEST(NextRun, ChangeIsFetchedWhenOurClockRunsAhead)
{
    for (bool list : {false, true}) {
        SCOPED_TRACE(list ? "listed file" : "-f");
        ServedFiles served;
        served.clock(-3600);
        served.put("filelist", "f,1\n", served.now() - 600);
        served.put("f", "first", served.now() - 600);
        ScriptServer server([&](const Request &req) { return served.answer(req); });
        TempDir dir;
        std::vector<std::string> more;
        if (!list)
            more = {"-f", "f"};

        const time_t before = served.now();
        auto first = runprogram(runargs(UPDFETCH_PATH, server.port(), dir, more));
        const time_t after = served.now();
        EXPECT_EQ(first.status, 0);
        for (const char *name : {"f", "filelist"}) {
            if (!list && std::string(name) == "filelist")
                continue;
            SCOPED_TRACE(name);
            EXPECT_GE(filemtime(dir / name), before - 1);
            EXPECT_LE(filemtime(dir / name), after - 1);
        }

        // A list run looks at its files only when the list changed.
        served.put("f", "second", served.now() + 3);
        served.put("filelist", "f,2\n", served.now() + 3);
        auto second = runprogram(runargs(UPDFETCH_PATH, server.port(), dir, more));
        EXPECT_EQ(second.status, 0);
        EXPECT_EQ(readfile(dir / "f"), "second");
        served.answers();
    }
}

// Without a Date, or with one before 2000 (a server clock that was never
// set), the copy's time is the second before the request, by our clock, so
// that the next run finds the copy current. A copy dated 1970 would be
// older than the file, and fetched again every run.
TEST(NextRun, AnswerWithoutAPlausibleDateKeepsOurClock)
{
    const struct {
        const char *what;
        std::string date; // "" for none
    } cases[] = {
        {"no Date", ""},
        {"a Date in 1970", "Thu, 01 Jan 1970 00:00:00 GMT"},
        {"a Date in 1999", "Fri, 31 Dec 1999 23:59:59 GMT"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const time_t published = time(nullptr) - 7200;
        ScriptServer server([&](const Request &req) {
            Reply reply = conditional(req, req.path == "/d/filelist" ? "f,1\n" : "body", published);
            if (!c.date.empty())
                reply.headers.push_back({"Date", c.date});
            return reply;
        });
        for (bool list : {false, true}) {
            SCOPED_TRACE(list ? "list run" : "-f");
            TempDir dir;
            std::vector<std::string> more;
            if (!list)
                more = {"-f", "f"};
            const time_t before = time(nullptr);
            auto run = runprogram(runargs(UPDFETCH_PATH, server.port(), dir, more));
            const time_t after = time(nullptr);
            EXPECT_EQ(run.status, 0);
            EXPECT_GE(filemtime(dir / "f"), before - 1);
            EXPECT_LE(filemtime(dir / "f"), after - 1);
            const size_t asked = server.requests().size();
            EXPECT_EQ(runprogram(runargs(UPDFETCH_PATH, server.port(), dir, more)).status, 13);
            EXPECT_EQ(server.requests().size(), asked + 1); // the list, or f, answered 304
        }
    }
}
