// End-to-end tests of the one line that every run leaves in the system log:
// what it did, where and why it failed, its status, at the priority that
// tells news from failure, with no secret in it. A datagram socket in a
// private /dev stands in for the system log.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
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

// Proxy passwords of the tests here; none may reach a trace or a line.
const std::string proxysecrets[] = {"S3cretProxyPw", "Pr0xy pw/1", "Pr0xy/pw/2", "Pr0xy pw/3", "Pr0xy pw/4",
                                    "Pr0xy/pw5", "Pr0xyPw6"};

Reply listof(const std::string &list, const Request &req, const std::function<Reply(const std::string &)> &file)
{
    return req.path == "/d/filelist" ? ok(list) : file(req.path.substr(3));
}

void expectnosecret(const std::string &text)
{
    EXPECT_EQ(text.find(testpassword), std::string::npos) << text;
    EXPECT_EQ(text.find(base64(testuser + ":" + testpassword)), std::string::npos) << text;
    for (const auto &secret : proxysecrets)
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
}

} // namespace

#define REQUIRE_PRIVATE_DEV()                                                                              \
    if (geteuid() != 0 || findprogram("unshare").empty())                                                  \
        GTEST_SKIP() << "needs root and unshare for a private /dev with a log socket";                     \
    if (!sharedpki())                                                                                      \
    GTEST_SKIP() << "openssl could not make a test CA"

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

// Every proxy text that libcurl may quote or trace, with credentials from
// -b, -d and -e or from https_proxy, with and without a scheme, a space or
// '/' in the password: the password is in neither the -v trace nor the line.
// The scripted server stands in for the proxy and refuses every request.
TEST(RunLog, NoPasswordInTheTraceOrTheLine)
{
    REQUIRE_PRIVATE_DEV();
    const struct {
        const char *what;
        std::vector<std::string> more; // PROXY is the scripted proxy's port
        std::map<std::string, std::string> env;
        int wantstatus;
    } cases[] = {
        {"-b with a scheme, a space and '/'", {"-b", "http://carol:Pr0xy pw/1@127.0.0.1", "-c", "PROXY"}, {}, 13},
        {"-b without a scheme, '/'", {"-b", "carol:Pr0xy/pw/2@127.0.0.1", "-c", "PROXY"}, {}, 13},
        {"-d and -e, a space and '/'", {"-b", "127.0.0.1", "-c", "PROXY", "-d", "carol", "-e", "Pr0xy pw/3"}, {}, 13},
        {"https_proxy with a scheme, a space and '/'", {"-S"},
         {{"https_proxy", "http://alice:Pr0xy pw/4@127.0.0.1:PROXY"}}, 13},
        {"https_proxy without a scheme, '/'", {"-S"}, {{"https_proxy", "alice:Pr0xy/pw5@127.0.0.1:PROXY"}}, 13},
        {"https_proxy without a scheme", {"-S"}, {{"https_proxy", "alice:Pr0xyPw6@127.0.0.1:PROXY"}}, 13},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptServer proxy([](const Request &) { return status(407); });
        const std::string port = std::to_string(proxy.port());
        TempDir dir;
        SyslogSink sink;
        std::vector<std::string> more = {"-v", "-h", "origin.invalid", "-f", "f"};
        for (const auto &a : c.more)
            more.push_back(a == "PROXY" ? port : a);
        SpawnOptions options;
        for (auto [name, value] : c.env)
            options.env[name] = value.replace(value.find("PROXY"), 5, port);
        auto run = runprogram(withsyslog(sink, updfetchargs(proxy.port(), dir, more)), options);
        EXPECT_EQ(run.status, c.wantstatus) << run.err;
        EXPECT_NE(run.err.find("* "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("*****"), std::string::npos) << run.err;
        expectnosecret(run.err);
        auto lines = sink.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].severity, logerr);
        expectnosecret(lines[0].text);
    }
}
