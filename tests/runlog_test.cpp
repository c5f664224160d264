// End-to-end tests of the one line that every run leaves in the system log:
// what it did, where and why it failed, its status, at the priority that
// tells news from failure. A datagram socket in a private /dev stands in
// for the system log.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "files.h"
#include "process.h"
#include "realservers.h"
#include "scriptserver.h"
#include "syslogsink.h"
#include "updfetch.h"

namespace {

constexpr int logdaemon = 3, logerr = 3, loginfo = 6;

Reply listof(const std::string &list, const Request &req, const std::function<Reply(const std::string &)> &file)
{
    return req.path == "/d/filelist" ? ok(list) : file(req.path.substr(3));
}

} // namespace

TEST(RunLog, EveryRunLeavesOneLineThatSaysWhatItDid)
{
    if (geteuid() != 0 || findprogram("unshare").empty())
        GTEST_SKIP() << "needs root and unshare for a private /dev with a log socket";
    Reply stalled = ok("never sent");
    stalled.delayms = 1000 * (TEST_STALL_SECONDS + 3);
    const struct {
        const char *what;
        std::function<Reply(const Request &)> serve;
        std::vector<std::string> more;
        int wantstatus;
        int wantseverity;
        std::string wanttext; // the whole line, or its start when wantprefix
        bool wantprefix = false;
        bool locallist = false;
        bool nopassword = false;
    } cases[] = {
        {"list and files fetched",
         [](const Request &req) { return listof("a,1\nb,1\n", req, [](auto) { return ok("x"); }); }, {}, 0, loginfo,
         "list fetched; 2 files fetched, 0 current; status 0"},
        {"one file fetched", [](const Request &) { return ok("x"); }, {"-f", "one"}, 0, loginfo,
         "one fetched; status 0"},
        {"list unchanged", [](const Request &) { return status(304); }, {}, 13, loginfo,
         "list unchanged (304); status 13", false, true},
        {"credentials refused", [](const Request &) { return status(401); }, {}, 13, logerr,
         "filelist: server answered 401 Unauthorized; status 13"},
        {"listed file missing",
         [](const Request &req) {
             return listof("a,1\nb,1\n", req, [](auto name) { return name == "b" ? status(404) : ok("x"); });
         },
         {}, 12, logerr, "b: server answered 404 Not Found; status 12"},
        {"local subdirectory missing",
         [](const Request &req) { return listof("docs/install.txt,1\n", req, [](auto) { return ok("x"); }); }, {},
         22, logerr, "docs/install.txt: local directory docs/ missing (No such file or directory); status 22"},
        {"listed file stalled",
         [&](const Request &req) { return listof("a,1\n", req, [&](auto) { return stalled; }); }, {}, 22, logerr,
         "a: stalled: ", true},
        {"no password", [](const Request &) { return ok("x"); }, {}, 1, logerr,
         "no password (-P, or UPDFETCH_PASSWORD); status 1", false, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptServer server(c.serve);
        TempDir dir;
        if (c.locallist)
            writefile(dir / "filelist", "a,1\n");
        SyslogSink sink;
        std::vector<std::string> more = {"-l", "d"};
        more.insert(more.end(), c.more.begin(), c.more.end());
        auto args = updfetchargs(server.port(), dir, more);
        args[0] = UPDFETCH_SHORTSTALL_PATH;
        if (c.nopassword)
            args.erase(args.begin() + 3, args.begin() + 5);
        auto run = runprogram(withsyslog(sink, args));
        EXPECT_EQ(run.status, c.wantstatus) << run.err;
        EXPECT_EQ(run.out + run.err, "");
        auto lines = sink.lines();
        ASSERT_EQ(lines.size(), 1u);
        const LogLine &line = lines[0];
        EXPECT_EQ(line.facility, logdaemon);
        EXPECT_EQ(line.severity, c.wantseverity);
        EXPECT_EQ(line.ident.rfind("updfetch[", 0), 0u) << line.ident;
        if (c.wantprefix) {
            EXPECT_EQ(line.text.rfind(c.wanttext, 0), 0u) << line.text;
            EXPECT_NE(line.text.find("; status " + std::to_string(c.wantstatus)), std::string::npos) << line.text;
        } else {
            EXPECT_EQ(line.text, c.wanttext);
        }
        EXPECT_EQ(line.text.find(testpassword), std::string::npos);
        EXPECT_EQ(line.text.find(base64(testuser + ":" + testpassword)), std::string::npos);
    }
}

// Where not even one transfer can have a descriptor, the run fails as a
// local failure that says so, never as a server that cannot be reached.
TEST(RunLog, TooFewDescriptorsIsALocalFailureThatSaysSo)
{
    if (geteuid() != 0 || findprogram("unshare").empty())
        GTEST_SKIP() << "needs root and unshare for a private /dev with a log socket";
    ScriptServer server([](const Request &req) { return ok(req.path == "/d/filelist" ? "a,1\nb,1\n" : "x"); });
    TempDir dir;
    SyslogSink sink;
    auto args = updfetchargs(server.port(), dir, {"-l", "d"});
    args.insert(args.begin(), {"/bin/sh", "-c", "ulimit -n 5 && exec \"$@\"", "sh"});
    auto run = runprogram(withsyslog(sink, args));
    EXPECT_NE(run.status, 11);
    EXPECT_EQ(run.status, 22) << run.err;
    auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, logerr);
    EXPECT_NE(lines[0].text.find("a: "), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[0].text.find("(Too many open files); status 22"), std::string::npos) << lines[0].text;
}
