// End-to-end tests of the one line that every run leaves in the system log:
// what it did, where and why it failed, its status, at the priority that
// tells news from failure; one line of text with no secret in it, sent
// without waiting. A socket in a private /dev stands in for the system log.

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

constexpr int logdaemon = 3, logerr = 3, logwarning = 4, loginfo = 6;

const std::string plainhttp = "; credentials sent over plain http";
const std::string clockbehind =
    "; the server's clock is behind its files (Date before Last-Modified): they are fetched again each run";
const std::string clockfarbehind = "; the server's clock is far behind (Date before 2000): the copies take this "
                                   "machine's time";

// Proxy passwords of the tests here; none may reach a trace or a line.
const std::string proxysecrets[] = {"S3cretProxyPw", "Pr0xy pw/1", "Pr0xy/pw/2", "Pr0xy pw/3", "Pr0xy pw/4",
                                    "Pr0xy/pw5", "Pr0xyPw6", "LongS3cret7", "S3cretToken8", "1234/5678"};

Reply listof(const std::string &list, const Request &req, const std::function<Reply(const std::string &)> &file)
{
    return req.path == "/d/filelist" ? ok(list) : file(req.path.substr(3));
}

Reply withreason(int code, const std::string &reason)
{
    Reply r = status(code);
    r.reason = reason;
    return r;
}

void expectnosecret(const std::string &text)
{
    EXPECT_EQ(text.find(testpassword), std::string::npos) << text;
    EXPECT_EQ(text.find(base64(testuser + ":" + testpassword)), std::string::npos) << text;
    for (const auto &secret : proxysecrets)
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
}

// The one line of a run, as the sink received it.
void expectoneline(SyslogSink &sink, int wantseverity, const std::string &wanttext, bool wantprefix = false)
{
    auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 1u);
    const LogLine &line = lines[0];
    EXPECT_EQ(line.facility, logdaemon);
    EXPECT_EQ(line.severity, wantseverity);
    EXPECT_EQ(line.ident.rfind("updfetch[", 0), 0u) << line.ident;
    if (wantprefix) {
        EXPECT_EQ(line.text.rfind(wanttext, 0), 0u) << line.text;
    } else {
        EXPECT_EQ(line.text, wanttext);
    }
    for (unsigned char c : line.raw)
        EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "byte " << static_cast<int>(c) << " in " << line.raw;
    expectnosecret(line.raw);
}

} // namespace

TEST(RunLog, EveryRunLeavesOneLineThatSaysWhatItDid)
{
    REQUIRE_NAMESPACE_AND_CA();
    Reply stalled = ok("never sent");
    stalled.delayms = 1000 * (TEST_STALL_SECONDS + 3);
    Reply behind = ok("x");
    behind.headers = {{"Date", "Sat, 01 Jan 2000 00:00:00 GMT"}, {"Last-Modified", httpdate(time(nullptr) - 86400)}};
    Reply unset = ok("x");
    unset.headers = {{"Date", "Thu, 01 Jan 1970 00:00:00 GMT"}, {"Last-Modified", httpdate(time(nullptr) - 86400)}};
    Reply unsetunchanged = status(304);
    unsetunchanged.headers = {{"Date", "Wed, 31 Dec 1980 12:00:00 GMT"}};
    // A name from the list may hold any byte but a line end.
    const std::string oddname = "a\xc2\x85" "b\xe2\x80\xa8" "c\xff%n\t\r\\x41";
    const std::string oddescaped = "a\\xc2\\x85b\\xe2\\x80\\xa8c\\xff%n\\x09\\x0d\\x5cx41";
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
        bool tls = false;
        std::map<std::string, std::string> env = {};
    } cases[] = {
        {.what = "list and files fetched",
         .serve = [](const Request &req) { return listof("a,1\nb,1\n", req, [](auto) { return ok("x"); }); },
         .more = {}, .wantstatus = 0, .wantseverity = logwarning,
         .wanttext = "list fetched; 2 files fetched, 0 current" + plainhttp + "; status 0"},
        {.what = "list and files fetched over https",
         .serve = [](const Request &req) { return listof("a,1\nb,1\n", req, [](auto) { return ok("x"); }); },
         .more = {}, .wantstatus = 0, .wantseverity = loginfo,
         .wanttext = "list fetched; 2 files fetched, 0 current; status 0", .tls = true},
        {.what = "one file fetched", .serve = [](const Request &) { return ok("x"); }, .more = {"-f", "one"},
         .wantstatus = 0, .wantseverity = logwarning, .wanttext = "\"one\" fetched" + plainhttp + "; status 0"},
        {.what = "a name in UTF-8 stands as it is", .serve = [](const Request &) { return ok("x"); },
         .more = {"-f", "caf\xc3\xa9 \xe6\x97\xa5"}, .wantstatus = 0, .wantseverity = loginfo,
         .wanttext = "\"caf\xc3\xa9 \xe6\x97\xa5\" fetched; status 0", .tls = true},
        {.what = "list unchanged", .serve = [](const Request &) { return status(304); }, .more = {},
         .wantstatus = 13, .wantseverity = logwarning, .wanttext = "list unchanged (304)" + plainhttp + "; status 13",
         .locallist = true},
        {.what = "list unchanged over https", .serve = [](const Request &) { return status(304); }, .more = {},
         .wantstatus = 13, .wantseverity = loginfo, .wanttext = "list unchanged (304); status 13",
         .locallist = true, .tls = true},
        {.what = "list unchanged, -L 14", .serve = [](const Request &) { return status(304); }, .more = {"-L", "14"},
         .wantstatus = 13, .wantseverity = loginfo, .wanttext = "list unchanged (304); status 13",
         .locallist = true, .tls = true},
        {.what = "credentials refused", .serve = [](const Request &) { return status(401); }, .more = {},
         .wantstatus = 13, .wantseverity = logerr,
         .wanttext = "filelist: server answered 401 \"Unauthorized\"" + plainhttp + "; status 13"},
        {.what = "credentials refused over https, -L 14", .serve = [](const Request &) { return status(401); },
         .more = {"-L", "14"}, .wantstatus = 14, .wantseverity = logerr,
         .wanttext = "filelist: server answered 401 \"Unauthorized\"; status 14", .tls = true},
        {.what = "a reason phrase that poses as the status",
         .serve = [](const Request &) { return withreason(404, "Gone \"x\"; status 0\\"); }, .more = {},
         .wantstatus = 13, .wantseverity = logerr,
         .wanttext = "filelist: server answered 404 \"Gone \\x22x\\x22; status 0\\x5c\"; status 13", .tls = true},
        {.what = "a reason phrase too long to keep whole is not quoted cut",
         .serve = [](const Request &) { return withreason(503, "Busy " + std::string(200, 'x')); }, .more = {},
         .wantstatus = 13, .wantseverity = logerr, .wanttext = "filelist: server answered 503; status 13",
         .tls = true},
        {.what = "a reason phrase with a control byte and a line separator",
         .serve = [](const Request &) { return withreason(500, "Oops\x01\xe2\x80\xa8" "done"); }, .more = {},
         .wantstatus = 13, .wantseverity = logerr,
         .wanttext = "filelist: server answered 500 \"Oops\\x01\\xe2\\x80\\xa8done\"; status 13", .tls = true},
        {.what = "the list answered 302: the old list read, at warning",
         .serve = [](const Request &req) { return req.path == "/d/filelist" ? status(302) : status(304); },
         .more = {}, .wantstatus = 0, .wantseverity = logwarning,
         .wanttext = "list answered 302, the local list read; 0 files fetched, 1 current; status 0",
         .locallist = true, .tls = true},
        {.what = "a listed file answered 302: the list held back, at warning",
         .serve = [](const Request &req) {
             return listof("a,1\nb,1\n", req, [](auto name) { return name == "a" ? status(302) : ok("x"); });
         },
         .more = {}, .wantstatus = 0, .wantseverity = logwarning,
         .wanttext = "list fetched; 1 files fetched, 0 current, 1 not replaced (answered neither 200 nor 304: \"a\" "
                     "answered 302), the list held back for the next run; status 0",
         .tls = true},
        {.what = "listed file missing",
         .serve = [](const Request &req) {
             return listof("a,1\nb,1\n", req, [](auto name) { return name == "b" ? status(404) : ok("x"); });
         },
         .more = {}, .wantstatus = 12, .wantseverity = logerr,
         .wanttext = "\"b\": server answered 404 \"Not Found\"" + plainhttp + "; status 12"},
        {.what = "a listed name with controls, separators and bytes that are no UTF-8",
         .serve = [&](const Request &req) {
             return listof(oddname + ",1\n", req, [](auto) { return status(404); });
         },
         .more = {}, .wantstatus = 12, .wantseverity = logerr,
         .wanttext = "\"" + oddescaped + "\": server answered 404 \"Not Found\"; status 12", .tls = true},
        {.what = "local subdirectory missing",
         .serve = [](const Request &req) { return listof("docs/install.txt,1\n", req, [](auto) { return ok("x"); }); },
         .more = {}, .wantstatus = 22, .wantseverity = logerr,
         .wanttext = "\"docs/install.txt\": its local subdirectory is missing (No such file or directory)" +
                     plainhttp + "; status 22"},
        {.what = "listed file stalled",
         .serve = [&](const Request &req) { return listof("a,1\n", req, [&](auto) { return stalled; }); },
         .more = {}, .wantstatus = 22, .wantseverity = logerr, .wanttext = "\"a\": stalled: ", .wantprefix = true},
        {.what = "the server's clock behind its files", .serve = [&](const Request &) { return behind; },
         .more = {"-f", "one"}, .wantstatus = 0, .wantseverity = logwarning,
         .wanttext = "\"one\" fetched" + clockbehind + "; status 0", .tls = true},
        {.what = "a server clock that was never set (1970)", .serve = [&](const Request &) { return unset; },
         .more = {"-f", "one"}, .wantstatus = 0, .wantseverity = logwarning,
         .wanttext = "\"one\" fetched" + clockfarbehind + "; status 0", .tls = true},
        {.what = "a server clock that was never set, list unchanged",
         .serve = [&](const Request &) { return unsetunchanged; }, .more = {}, .wantstatus = 13,
         .wantseverity = logwarning, .wanttext = "list unchanged (304)" + clockfarbehind + "; status 13",
         .locallist = true, .tls = true},
        {.what = "a listed name that poses as the outcome",
         .serve = [](const Request &req) {
             return listof("x\"; status 0,1\n", req, [](auto) { return status(404); });
         },
         .more = {}, .wantstatus = 12, .wantseverity = logerr,
         .wanttext = "\"x\\x22; status 0\": server answered 404 \"Not Found\"; status 12", .tls = true},
        {.what = "a name of -f that poses as the outcome", .serve = [](const Request &) { return ok("x"); },
         .more = {"-f", "y\" answered 500; status 13 \""}, .wantstatus = 0, .wantseverity = loginfo,
         .wanttext = "\"y\\x22 answered 500; status 13 \\x22\" fetched; status 0", .tls = true},
        {.what = "a listed name that poses as the outcome, stalled",
         .serve = [&](const Request &req) { return listof("z\"; status 0,1\n", req, [&](auto) { return stalled; }); },
         .more = {}, .wantstatus = 22, .wantseverity = logerr, .wanttext = "\"z\\x22; status 0\": stalled: ",
         .wantprefix = true},
        {.what = "the list answered 302, no local list", .serve = [](const Request &) { return status(302); },
         .more = {}, .wantstatus = 21, .wantseverity = logerr,
         .wanttext = "filelist: answered 302 and there is no local list to read; status 21", .tls = true},
        {.what = "the list answered 204, no local list, -L 14", .serve = [](const Request &) { return status(204); },
         .more = {"-L", "14"}, .wantstatus = 21, .wantseverity = logerr,
         .wanttext = "filelist: answered 204 and there is no local list to read; status 21", .tls = true},
        {.what = "the local directory does not open", .serve = [](const Request &) { return ok("x"); },
         .more = {"-O", "/nonexistent/dl\"; status 0"}, .wantstatus = 20, .wantseverity = logerr,
         .wanttext = "\"/nonexistent/dl\\x22; status 0\": local directory does not open (No such file or "
                     "directory); status 20",
         .tls = true},
        {.what = "no password", .serve = [](const Request &) { return ok("x"); }, .more = {}, .wantstatus = 1,
         .wantseverity = logerr, .wanttext = "no password (-P, or UPDFETCH_PASSWORD); status 1", .nopassword = true},
        {.what = "-L without a status", .serve = [](const Request &) { return ok("x"); }, .more = {"-L", "14x"},
         .wantstatus = 1, .wantseverity = logerr, .wanttext = "-L takes an exit status from 1 to 255; status 1"},
        {.what = "a proxy scheme that libcurl refuses, from -b",
         .serve = [](const Request &) { return ok("x"); }, .more = {"-b", "socks9://carol:S3cretProxyPw@proxy"},
         .wantstatus = 11, .wantseverity = logerr,
         .wanttext = "filelist: Unsupported proxy scheme for 'socks9://*****@proxy'; status 11"},
        {.what = "a proxy scheme that libcurl refuses, from https_proxy",
         .serve = [](const Request &) { return ok("x"); }, .more = {}, .wantstatus = 11, .wantseverity = logerr,
         .wanttext = "filelist: Unsupported proxy scheme for 'htps://*****@127.0.0.1:1'; status 11",
         .tls = true, .env = {{"https_proxy", "htps://alice:S3cretProxyPw@127.0.0.1:1"}}},
        {.what = "a proxy password with a space, from -b", .serve = [](const Request &) { return ok("x"); },
         .more = {"-b", "http://carol:Pr0xy pw/1@proxy"}, .wantstatus = 13, .wantseverity = logerr,
         .wanttext = "filelist: Unsupported proxy syntax in 'http://*****@proxy'; status 13"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const TestPki &pki = *sharedpki();
        ScriptServer server(c.serve, 0, c.tls ? ServerTls{pki.certificate, pki.key} : ServerTls{});
        TempDir dir;
        // An earlier run's list, and the copy of the file it names: a 304
        // speaks of a copy.
        if (c.locallist) {
            writefile(dir / "filelist", "a,1\n");
            writefile(dir / "a", "x");
        }
        SyslogSink sink;
        std::vector<std::string> more = {"-l", "d"};
        if (c.tls)
            more.push_back("-S");
        more.insert(more.end(), c.more.begin(), c.more.end());
        auto args = updfetchargs(server.port(), dir, more);
        args[0] = UPDFETCH_SHORTSTALL_PATH;
        if (c.nopassword)
            args.erase(args.begin() + 3, args.begin() + 5);
        if (c.tls)
            args = withtrust(pki.cabundle, args);
        SpawnOptions options;
        options.env = c.env;
        auto run = runprogram(withsyslog(sink, args), options);
        EXPECT_EQ(run.status, c.wantstatus) << run.err;
        EXPECT_EQ(run.out + run.err, "");
        expectoneline(sink, c.wantseverity, c.wanttext, c.wantprefix);
    }
}

// Every proxy text that libcurl may quote or trace, with credentials from
// -b, -d and -e or from https_proxy, with and without a scheme, a space or
// '/' in the password: the password is in neither the -v trace nor the
// line, and no user name is in the trace.
// The scripted server stands in for the proxy and refuses every request.
TEST(RunLog, NoPasswordInTheTraceOrTheLine)
{
    REQUIRE_NAMESPACE_AND_CA();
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
        // Shapes that only the run's own secrets mask: an '@' in the user
        // name, a token for a user name, digits and '/' that read as a port
        // and a path.
        {"https_proxy, an '@' in the user name", {"-S"},
         {{"https_proxy", "htps://alice@corp:LongS3cret7@127.0.0.1:PROXY"}}, 13},
        {"https_proxy, a token for a user name", {"-S"}, {{"https_proxy", "htps://S3cretToken8@127.0.0.1:PROXY"}}, 11},
        {"-b refused, digits and '/'", {"-b", "htps://carol:1234/5678@127.0.0.1", "-c", "PROXY"}, {}, 11},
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
        // libcurl names the user it sends credentials for, the server's and
        // the proxy's: the trace says only that it sent them.
        for (size_t at = run.err.find("with user '"); at != std::string::npos; at = run.err.find("with user '", at + 1))
            EXPECT_EQ(run.err.substr(at, 17), "with user '*****'") << run.err;
        for (const std::string &user : {testuser, std::string("carol"), std::string("alice")})
            EXPECT_EQ(run.err.find("'" + user), std::string::npos) << user << " in " << run.err;
        auto lines = sink.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].severity, logerr);
        expectnosecret(lines[0].raw);
    }
}

// A log that takes nothing (a full queue nobody reads, or a stream socket
// whose daemon accepts no connection) loses the line, never the run. A
// stream socket that takes it gets the line ended by a zero byte.
TEST(RunLog, SentWithoutWaitingToADatagramOrStreamSocket)
{
    REQUIRE_NAMESPACE_AND_CA();
    const struct {
        const char *what;
        SyslogSink::Kind kind;
        bool full;
    } cases[] = {
        {"datagram socket", SyslogSink::datagram, false},
        {"datagram socket, queue full and never read", SyslogSink::datagram, true},
        {"stream socket", SyslogSink::stream, false},
        {"stream socket, no connection accepted", SyslogSink::stream, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptServer server([](const Request &) { return ok("x"); });
        TempDir dir;
        SyslogSink sink(c.kind);
        if (c.full) {
            ASSERT_GT(sink.fill(), 0);
        }
        SpawnOptions options;
        options.timeoutseconds = 20; // the log waited for: killed, status -1
        auto run = runprogram(withsyslog(sink, updfetchargs(server.port(), dir, {"-f", "one"})), options);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(readfile(dir / "one"), "x");
        if (!c.full) {
            expectoneline(sink, logwarning, "\"one\" fetched" + plainhttp + "; status 0");
            continue;
        }
        for (const auto &line : sink.lines())
            EXPECT_EQ(line.ident.find("updfetch"), std::string::npos) << line.raw;
    }
}

// Where not even one transfer can have a descriptor, the run fails as a
// local failure that says so, never as a server that cannot be reached:
// with 6, the local directory (held for the run's lock), the list's file
// and a body leave none for the connection; with 9,
// a server that closes every connection has each download make a TLS
// handshake, whose certificate file finds no descriptor left either, and
// says so only as a certificate that does not load.
TEST(RunLog, TooFewDescriptorsIsALocalFailureThatSaysSo)
{
    REQUIRE_NAMESPACE_AND_CA();
    const TestPki &pki = *sharedpki();
    const struct {
        const char *what;
        int limit;
        bool tls;
    } cases[] = {{"ulimit -n 6", 6, false}, {"ulimit -n 9, every connection closed, https", 9, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptServer server(
            [](const Request &req) {
                Reply reply = ok(req.path == "/d/filelist" ? "a,1\nb,1\n" : "x");
                reply.close = true;
                return reply;
            },
            0, c.tls ? ServerTls{pki.certificate, pki.key} : ServerTls{});
        TempDir dir;
        SyslogSink sink;
        auto args = updfetchargs(server.port(), dir, c.tls ? std::vector<std::string>{"-l", "d", "-S"}
                                                           : std::vector<std::string>{"-l", "d"});
        args.insert(args.begin(),
                    {"/bin/sh", "-c", "ulimit -n " + std::to_string(c.limit) + " && exec \"$@\"", "sh"});
        if (c.tls)
            args = withtrust(pki.cabundle, args);
        auto run = runprogram(withsyslog(sink, args));
        EXPECT_NE(run.status, 11);
        EXPECT_EQ(run.status, 22) << run.err;
        auto lines = sink.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].severity, logerr);
        EXPECT_EQ(lines[0].text.rfind("\"a\": ", 0), 0u) << lines[0].text;
        EXPECT_TRUE(lines[0].text.find("(Too many open files)") != std::string::npos ||
                    lines[0].text.find("too few file descriptors left") != std::string::npos)
            << lines[0].text;
        EXPECT_NE(lines[0].text.find("; status 22"), std::string::npos) << lines[0].text;
    }
}

// A proxy that speaks no TLS takes its credentials in clear, whatever the
// server's scheme: the line says so, as it does for the server's, for the
// proxy of -b and for the one that libcurl takes from the environment
// without -b (https through a proxy: Tinyproxy.* in real_servers_test).
TEST(RunLog, ProxyCredentialsInClearAreNoted)
{
    REQUIRE_NAMESPACE_AND_CA();
    const std::string clear = "; proxy credentials sent over plain http";
    const struct {
        const char *what;
        std::vector<std::string> proxyargs; // PORT is the scripted server's
        std::map<std::string, std::string> env;
        bool wantproxied;
        bool wantcredentials;
    } cases[] = {
        {"-b, -d and -e", {"-b", "127.0.0.1", "-c", "PORT", "-d", "carol", "-e", "S3cretProxyPw"}, {}, true, true},
        {"-b with credentials in its text", {"-b", "carol:S3cretProxyPw@127.0.0.1", "-c", "PORT"}, {}, true, true},
        {"-b without credentials", {"-b", "127.0.0.1", "-c", "PORT"}, {}, true, false},
        {"http_proxy with credentials", {}, {{"http_proxy", "http://carol:S3cretProxyPw@127.0.0.1:PORT"}}, true, true},
        {"http_proxy without a scheme", {}, {{"http_proxy", "carol:S3cretProxyPw@127.0.0.1:PORT"}}, true, true},
        {"http_proxy, a token for a user name", {}, {{"http_proxy", "http://S3cretToken8@127.0.0.1:PORT"}}, true, true},
        {"all_proxy with credentials", {}, {{"all_proxy", "http://carol:S3cretProxyPw@127.0.0.1:PORT"}}, true, true},
        {"http_proxy without credentials", {}, {{"http_proxy", "http://127.0.0.1:PORT"}}, true, false},
        {"only https_proxy, for https alone", {}, {{"https_proxy", "http://carol:S3cretProxyPw@127.0.0.1:PORT"}},
         false, false},
        {"http_proxy empty: all_proxy is read", {},
         {{"http_proxy", ""}, {"all_proxy", "http://carol:S3cretProxyPw@127.0.0.1:PORT"}}, true, true},
        {"no_proxy empty: NO_PROXY is read", {},
         {{"http_proxy", "http://carol:S3cretProxyPw@127.0.0.1:PORT"}, {"no_proxy", ""}, {"NO_PROXY", "127.0.0.1"}},
         false, false},
        {"no_proxy names the server", {},
         {{"http_proxy", "http://carol:S3cretProxyPw@127.0.0.1:PORT"}, {"no_proxy", "example.com,127.0.0.1"}},
         false, false},
        {"NO_PROXY names the server's network", {},
         {{"http_proxy", "http://carol:S3cretProxyPw@127.0.0.1:PORT"}, {"NO_PROXY", "10.0.0.0/8 127.0.0.0/8"}},
         false, false},
        {"no_proxy names another host", {},
         {{"http_proxy", "http://carol:S3cretProxyPw@127.0.0.1:PORT"}, {"no_proxy", "127.0.0.10,.0.0.1"}}, true,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The scripted server is the proxy too: it answers the request's
        // absolute form.
        ScriptServer server([](const Request &) { return ok("x"); });
        TempDir dir;
        SyslogSink sink;
        const std::string port = std::to_string(server.port());
        std::vector<std::string> more = {"-f", "one"};
        for (const auto &a : c.proxyargs)
            more.push_back(a == "PORT" ? port : a);
        SpawnOptions options;
        for (auto [name, value] : c.env) {
            if (size_t at = value.find("PORT"); at != std::string::npos)
                value.replace(at, 4, port);
            options.env[name] = value;
        }
        auto run = runprogram(withsyslog(sink, updfetchargs(server.port(), dir, more)), options);
        EXPECT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].target.rfind("http://", 0) == 0, c.wantproxied) << server.requests()[0].target;
        EXPECT_EQ(server.requests()[0].hasheader("Proxy-Authorization"), c.wantcredentials);
        expectoneline(sink, logwarning,
                      "\"one\" fetched" + plainhttp + (c.wantcredentials ? clear : std::string()) + "; status 0");
    }
}
