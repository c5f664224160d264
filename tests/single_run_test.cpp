// End-to-end tests of a single-file run (-f) against the scripted server:
// what the updater sends, the statuses it ends with and what it leaves on disk.

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "process.h"
#include "realservers.h"
#include "scriptserver.h"
#include "updfetch.h"

static std::string basicauth(const std::string &user, const std::string &password)
{
    return "Basic " + base64(user + ":" + password);
}

static void expectquietrun(const ProgramOutcome &run)
{
    EXPECT_EQ(run.signal, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}

TEST(SingleRun, SendsThePathCredentialsAndAgentAndWritesAPrivateCopy)
{
    ScriptServer server([](const Request &) { return ok("new content\n"); });
    TempDir dir;
    auto run = runprogram(updfetchargs(server.port(), dir, {"-l", testremotedir, "-f", "file one.txt"}));
    EXPECT_EQ(run.status, 0);
    expectquietrun(run);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Request &req = requests[0];
    EXPECT_EQ(req.method, "GET");
    // Base URL slash + remote directory, then one slash and the name: both
    // double slashes reach the server.
    EXPECT_EQ(req.path, "//support/Group Folder/download//file one.txt");
    EXPECT_EQ(req.target, "//support/Group%20Folder/download//file%20one.txt");
    EXPECT_EQ(req.header("Authorization"), basicauth(testuser, testpassword));
    EXPECT_EQ(req.header("User-Agent"), "Korvane Updater");
    EXPECT_EQ(req.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_FALSE(req.hasheader("If-Modified-Since"));

    EXPECT_EQ(readfile(dir / "file one.txt"), "new content\n");
    EXPECT_EQ(filemode(dir / "file one.txt"), 0600u);
    EXPECT_EQ(listdir(dir.path()), std::vector<std::string>{"file one.txt"});
}

TEST(SingleRun, PathReachesTheServerByteForByte)
{
    const struct {
        std::string remotedir, name, wantpath;
    } cases[] = {
        {"dl", "hash#name", "/dl/hash#name"},
        {"dl", "what?x=1&y", "/dl/what?x=1&y"},
        {"dl", "100%25 sure%", "/dl/100%25 sure%"},
        {"dl", "caf\xc3\xa9 \xff", "/dl/caf\xc3\xa9 \xff"},
        {"dl", "./dot", "/dl/./dot"},
        {"a/../b/./c/", "x", "/a/../b/./c//x"},
        {"", "/lead", "///lead"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wantpath);
        ScriptServer server([](const Request &) { return ok("x"); });
        TempDir dir;
        auto run = runprogram(updfetchargs(server.port(), dir, {"-l", c.remotedir, "-f", c.name}));
        EXPECT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(server.paths().size(), 1u);
        EXPECT_EQ(server.paths()[0], c.wantpath);
        EXPECT_EQ(readfile(dir.path() + "/" + c.name), "x");
    }
}

TEST(SingleRun, NewerFileReplacesTheCopyWithModeSixHundred)
{
    ScriptServer server([](const Request &) { return ok("fresh"); });
    TempDir dir;
    writefile(dir / "data.bin", "stale", 0644);
    const time_t old = time(nullptr) - 86400 * 3;
    setmtime(dir / "data.bin", old);

    auto run = runprogram(updfetchargs(server.port(), dir, {"-f", "data.bin"}));
    EXPECT_EQ(run.status, 0);
    expectquietrun(run);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("If-Modified-Since"), httpdate(old));
    EXPECT_EQ(readfile(dir / "data.bin"), "fresh");
    EXPECT_EQ(filemode(dir / "data.bin"), 0600u);
    EXPECT_GT(filemtime(dir / "data.bin"), old + 86400);
    EXPECT_TRUE(temporaryfiles(dir.path()).empty());
}

TEST(SingleRun, NotModifiedKeepsTheCopyUntouched)
{
    ScriptServer server([](const Request &) { return status(304); });
    TempDir dir;
    writefile(dir / "data.bin", "kept", 0640);
    const time_t old = time(nullptr) - 3600;
    setmtime(dir / "data.bin", old);

    auto run = runprogram(updfetchargs(server.port(), dir, {"-f", "data.bin"}));
    EXPECT_EQ(run.status, 13);
    expectquietrun(run);
    EXPECT_EQ(server.requests()[0].header("If-Modified-Since"), httpdate(old));
    EXPECT_EQ(readfile(dir / "data.bin"), "kept");
    EXPECT_EQ(filemode(dir / "data.bin"), 0640u);
    EXPECT_EQ(filemtime(dir / "data.bin"), old);
    EXPECT_EQ(listdir(dir.path()), std::vector<std::string>{"data.bin"});
}

// What each answer to the first download makes of the run and of an
// existing local copy ("old").
TEST(SingleRun, AnswersToTheFirstDownload)
{
    Reply redirect = status(302);
    redirect.headers = {{"Location", "/elsewhere"}};
    Reply cut = ok(std::string(10000, 'c'));
    cut.sendonly = 100;
    Reply empty = ok("");
    Reply nocontent = status(204);
    Reply partial = ok("part");
    partial.status = 206;
    const struct {
        const char *what;
        Reply reply;
        int wantstatus;
        const char *wantcopy;
    } cases[] = {
        {"200", ok("new"), 0, "new"},
        {"200 with an empty body", empty, 0, ""},
        {"302 is not followed", redirect, 0, "old"},
        {"204 replaces nothing", nocontent, 0, "old"},
        {"206 replaces nothing", partial, 0, "old"},
        {"404", status(404), 13, "old"},
        {"401", status(401), 13, "old"},
        {"500", status(500), 13, "old"},
        {"body cut short", cut, 13, "old"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptServer server([&](const Request &) { return c.reply; });
        TempDir dir;
        writefile(dir / "f", "old");
        setmtime(dir / "f", time(nullptr) - 60);
        auto run = runprogram(updfetchargs(server.port(), dir, {"-f", "f"}));
        EXPECT_EQ(run.status, c.wantstatus);
        expectquietrun(run);
        EXPECT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(readfile(dir / "f"), c.wantcopy);
        EXPECT_EQ(listdir(dir.path()), std::vector<std::string>{"f"});
    }
}

TEST(SingleRun, MissingCopyIsCreatedAndNotAskedConditionally)
{
    const struct {
        Reply reply;
        int wantstatus;
        bool wantfile;
    } cases[] = {{ok("body"), 0, true}, {status(404), 13, false}, {status(302), 0, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply.status);
        ScriptServer server([&](const Request &) { return c.reply; });
        TempDir dir;
        auto run = runprogram(updfetchargs(server.port(), dir, {"-f", "f"}));
        EXPECT_EQ(run.status, c.wantstatus);
        EXPECT_FALSE(server.requests()[0].hasheader("If-Modified-Since"));
        EXPECT_EQ(exists(dir / "f"), c.wantfile);
        EXPECT_TRUE(temporaryfiles(dir.path()).empty());
    }
}

TEST(SingleRun, RefusedConnectionEndsWithEleven)
{
    TempDir dir;
    auto run = runprogram(updfetchargs(freeport(), dir, {"-f", "f"}));
    EXPECT_EQ(run.status, 11);
    expectquietrun(run);
    EXPECT_TRUE(listdir(dir.path()).empty());
}

TEST(SingleRun, DirectoryUnderTheLocalPathStaysAndTheRunFails)
{
    ScriptServer server([](const Request &) { return ok("body"); });
    TempDir dir;
    mkdir((dir / "f").c_str(), 0755);
    writefile(dir / "f/inside", "x");
    auto run = runprogram(updfetchargs(server.port(), dir, {"-f", "f"}));
    EXPECT_EQ(run.status, 13); // the rename failed: a failure, not success
    EXPECT_EQ(readfile(dir / "f/inside"), "x");
    EXPECT_EQ(listdir(dir.path()), std::vector<std::string>{"f"});
}

TEST(SingleRun, UnwritableTemporaryFileMeansNoRequest)
{
    ScriptServer server([](const Request &) { return ok("body"); });
    TempDir dir;
    // The name's subdirectory does not exist locally, so no temporary file.
    auto run = runprogram(updfetchargs(server.port(), dir, {"-f", "missing/f"}));
    EXPECT_EQ(run.status, 13);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(listdir(dir.path()).empty());
}

// A file-size limit makes writing the body fail: once in libcurl's own
// write (a body larger than the stream's buffer), once only when the stream
// is flushed at its close (a small body).
TEST(SingleRun, WriteFailureNeverReplacesTheCopy)
{
    const struct {
        const char *what;
        size_t bodysize;
        rlim_t limit;
    } cases[] = {{"large body", 4 << 20, 4096}, {"small body", 100, 10}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptServer server([&](const Request &) { return ok(std::string(c.bodysize, 'n')); });
        TempDir dir;
        writefile(dir / "f", "old");
        setmtime(dir / "f", time(nullptr) - 60);
        SpawnOptions options;
        options.filesizelimit = c.limit;
        auto run = runprogram(updfetchargs(server.port(), dir, {"-f", "f"}), options);
        EXPECT_EQ(run.status, 13);
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(readfile(dir / "f"), "old");
        EXPECT_EQ(listdir(dir.path()), std::vector<std::string>{"f"});
    }
}

TEST(SingleRun, RefusedTextsSendNothing)
{
    const std::string longtext(300, 'a');
    const struct {
        const char *what;
        std::vector<std::string> more;
        int wantstatus;
    } cases[] = {
        {"user name", {"-U", longtext}, 1},
        {"password", {"-P", std::string(250, 'p')}, 1}, // fits alone, not with "korvane:"
        {"proxy credentials", {"-b", "127.0.0.1", "-d", "u", "-e", longtext}, 1},
        {"host", {"-h", std::string(250, 'h')}, 1},
        {"request URL", {"-l", std::string(240, 'r'), "-f", "f"}, 13},
        {"local path", {"-f", std::string(250, 'n')}, 13},
        {"dot-dot name", {"-f", "../escape"}, 13},
        {"dot-dot inside", {"-f", "a/../../escape"}, 13},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptServer server([](const Request &) { return ok("x"); });
        TempDir dir;
        std::vector<std::string> more = c.more;
        if (std::find(more.begin(), more.end(), "-f") == more.end()) {
            more.push_back("-f");
            more.push_back("f");
        }
        auto run = runprogram(updfetchargs(server.port(), dir, more));
        EXPECT_EQ(run.status, c.wantstatus);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(server.requests().empty());
        EXPECT_TRUE(listdir(dir.path()).empty());
    }
}

// ps and /proc/PID/cmdline show no password while the run goes on: -P,
// -e and the user information of -b's and -h's texts (a token may stand for
// the user name) are blanked once read; the run still sends -P and -b's.
TEST(SingleRun, PasswordsAreBlankedInTheArgumentVector)
{
    const struct {
        const char *what;
        std::vector<std::string> more; // PORT is the scripted server's
        std::vector<std::string> hidden, kept;
        std::string wantproxyauth;
    } cases[] = {
        {"-P, -d and -e", {"-d", "puser", "-eproxy-pw"}, {testpassword, "proxy-pw"}, {testuser, "-e", "puser"}, ""},
        {"-b with credentials", {"-b", "http://pr0xyuser:pr0xy-pw@127.0.0.1", "-c", "PORT"},
         {testpassword, "pr0xy-pw", "pr0xyuser"}, {testuser, "-b", "http://", "@127.0.0.1"},
         basicauth("pr0xyuser", "pr0xy-pw")},
        {"-b with a token, no scheme", {"-b127.0.0.1", "-b", "T0ken-for-the-proxy@127.0.0.1", "-c", "PORT"},
         {testpassword, "T0ken-for-the-proxy"}, {testuser, "-b127.0.0.1", "@127.0.0.1"},
         basicauth("T0ken-for-the-proxy", "")},
        {"-h with credentials", {"-h", "h0stuser:h0st-pw@127.0.0.1"}, {testpassword, "h0stuser", "h0st-pw"},
         {testuser, "-h", "@127.0.0.1"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptServer server([](const Request &) {
            Reply r = ok("x");
            r.hold = true;
            return r;
        });
        TempDir dir;
        std::vector<std::string> more = {"-f", "f"};
        for (const auto &a : c.more)
            more.push_back(a == "PORT" ? std::to_string(server.port()) : a);
        Spawned child(updfetchargs(server.port(), dir, more));
        ASSERT_TRUE(server.waitforrequests(1));
        std::string cmdline = readfile("/proc/" + std::to_string(child.pid()) + "/cmdline");
        server.release();
        auto run = child.finish();
        EXPECT_EQ(run.status, 0);
        for (const auto &secret : c.hidden)
            EXPECT_EQ(cmdline.find(secret), std::string::npos) << secret << " in " << cmdline;
        for (const auto &text : c.kept) // the rest is as it was
            EXPECT_NE(cmdline.find(text), std::string::npos) << text << " not in " << cmdline;
        EXPECT_EQ(server.requests()[0].header("Authorization"), basicauth(testuser, testpassword));
        EXPECT_EQ(server.requests()[0].header("Proxy-Authorization"), c.wantproxyauth);
    }
}

// The trace masks every password and every user name (a user name may be a
// token): libcurl's "auth using Basic with user '...'" lines still say that
// credentials went, for the server and for the proxy.
TEST(SingleRun, VerboseTraceMasksCredentials)
{
    // The scripted server doubles as the proxy, so the trace has a proxy
    // text with credentials and a Proxy-Authorization line.
    const struct {
        const char *what;
        std::vector<std::string> more; // PORT is the scripted server's
        std::map<std::string, std::string> env;
        bool wantproxyurl; // the trace quotes the proxy's text
    } cases[] = {
        {"http_proxy", {}, {{"http_proxy", "http://puser:proxy-pw@127.0.0.1:PORT"}}, true},
        {"-b with credentials", {"-b", "http://puser:proxy-pw@127.0.0.1", "-c", "PORT"}, {}, false},
        {"-b, -d and -e", {"-b", "127.0.0.1", "-c", "PORT", "-d", "puser", "-e", "proxy-pw"}, {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptServer server([](const Request &) { return ok("x"); });
        const std::string port = std::to_string(server.port());
        TempDir dir;
        SpawnOptions options;
        for (auto [name, value] : c.env)
            options.env[name] = value.replace(value.find("PORT"), 4, port);
        std::vector<std::string> more = {"-v", "-f", "f"};
        for (const auto &a : c.more)
            more.push_back(a == "PORT" ? port : a);
        auto run = runprogram(updfetchargs(server.port(), dir, more), options);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "");
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].header("Proxy-Authorization"), basicauth("puser", "proxy-pw"));

        for (const std::string &secret : {testpassword, base64(testuser + ":" + testpassword),
                                         std::string("proxy-pw"), base64("puser:proxy-pw"), std::string("puser"),
                                         "'" + testuser + "'"})
            EXPECT_EQ(run.err.find(secret), std::string::npos) << secret << " in\n" << run.err;
        EXPECT_NE(run.err.find("> GET http://127.0.0.1:"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("\r\nAuthorization: Basic *****\r\n"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("\r\nProxy-Authorization: Basic *****\r\n"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("\n* Server auth using Basic with user '*****'\n"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("\n* Proxy auth using Basic with user '*****'\n"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("< HTTP/1.1 200 OK"), std::string::npos) << run.err;
        // The proxy's user information, whole.
        EXPECT_EQ(run.err.find("http://*****@127.0.0.1") != std::string::npos, c.wantproxyurl) << run.err;
        EXPECT_NE(run.err.find("\n* "), std::string::npos) << run.err;
    }
}

TEST(Options, CommandLineRules)
{
    TempDir plainfile;
    writefile(plainfile / "file", "x");
    const struct {
        const char *what;
        std::vector<std::string> args; // after the program name; PORT and DIR are replaced
        int wantstatus;
        size_t wantrequests;
        bool wantdiagnostic;
    } cases[] = {
        {"no options", {}, 1, 0, false},
        {"-U without -P", {"-U", "u", "-h", "127.0.0.1", "-p", "PORT", "-O", "DIR", "-f", "f"}, 1, 0, false},
        {"-P without -U", {"-P", "p", "-h", "127.0.0.1", "-p", "PORT", "-O", "DIR", "-f", "f"}, 1, 0, false},
        {"unknown option", {"-U", "u", "-P", "p", "-x", "-h", "127.0.0.1", "-p", "PORT", "-O", "DIR", "-f", "f"}, 1, 0, true},
        {"missing argument", {"-U", "u", "-P", "p", "-h", "127.0.0.1", "-p", "PORT", "-O", "DIR", "-f"}, 1, 0, true},
        {"-L without a status", {"-U", "u", "-P", "p", "-h", "127.0.0.1", "-p", "PORT", "-O", "DIR", "-L", "x", "-f", "f"}, 1, 0, false},
        {"-O missing", {"-U", "u", "-P", "p", "-h", "127.0.0.1", "-p", "PORT", "-O", "DIR/none", "-f", "f"}, 20, 0, false},
        {"-O a plain file", {"-U", "u", "-P", "p", "-h", "127.0.0.1", "-p", "PORT", "-O", plainfile / "file", "-f", "f"}, 20, 0, false},
        {"grouped flags and glued arguments", {"-Uu", "-Pp", "-h127.0.0.1", "-pPORT", "-ODIR", "-ff"}, 0, 1, false},
        {"words that are no options are ignored", {"stray", "-U", "u", "-P", "p", "-h", "127.0.0.1", "-p", "PORT", "-O", "DIR", "-f", "f", "more"}, 0, 1, false},
        {"last -h wins", {"-U", "u", "-P", "p", "-h", "unreachable.invalid", "-h", "127.0.0.1", "-p", "PORT", "-O", "DIR", "-f", "f"}, 0, 1, false},
        {"port in its low 16 bits", {"-U", "u", "-P", "p", "-h", "127.0.0.1", "-p", "PORT+65536", "-O", "DIR", "-f", "f"}, 0, 1, false},
        {"port with blanks, sign and junk", {"-U", "u", "-P", "p", "-h", "127.0.0.1", "-p", " +PORTjunk", "-O", "DIR", "-f", "f"}, 0, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptServer server([](const Request &) { return ok("x"); });
        TempDir dir;
        std::vector<std::string> argv = {UPDFETCH_PATH};
        for (std::string a : c.args) {
            size_t at;
            if ((at = a.find("PORT+65536")) != std::string::npos)
                a.replace(at, 10, std::to_string(server.port() + 65536));
            if ((at = a.find("PORT")) != std::string::npos)
                a.replace(at, 4, std::to_string(server.port()));
            if ((at = a.find("DIR")) != std::string::npos)
                a.replace(at, 3, dir.path());
            argv.push_back(a);
        }
        auto run = runprogram(argv);
        EXPECT_EQ(run.status, c.wantstatus);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(!run.err.empty(), c.wantdiagnostic) << run.err;
        EXPECT_EQ(server.requests().size(), c.wantrequests);
    }
}

// -L N makes N the status of a first download that fails for any reason
// but 304, so that 13 means only "nothing new"; without -L the statuses
// stay as scripts know them. Listed files keep theirs. Each row runs
// without -L and with -L 14, against the scripted server and real causes
// of failure.
TEST(ExitStatus, FailedFirstDownloadWithAndWithoutL)
{
    if (geteuid() != 0 || findprogram("unshare").empty())
        GTEST_SKIP() << "needs root and unshare for a read-only mount in a private namespace";
    const TestPki *pki = sharedpki();
    if (!pki)
        GTEST_SKIP() << "openssl could not make a test CA";
    Reply cut = ok(std::string(10000, 'c'));
    cut.sendonly = 100;
    enum Setup { plain, tls, refused, unresolvable, readonly };
    const struct {
        const char *what;
        Reply reply;
        Setup setup;
        bool listrun;
        int wantwithout, wantwith;
    } cases[] = {
        {"200", ok("new"), plain, false, 0, 0},
        {"304", status(304), plain, false, 13, 13},
        {"401, credentials refused", status(401), plain, false, 13, 14},
        {"404, no such file", status(404), plain, false, 13, 14},
        {"list 404", status(404), plain, true, 13, 14},
        {"500", status(500), plain, false, 13, 14},
        {"body cut short", cut, plain, false, 13, 14},
        {"connection refused", ok("x"), refused, false, 11, 14},
        {"host name that does not resolve", ok("x"), unresolvable, false, 13, 14},
        {"certificate of an unknown CA", ok("x"), tls, false, 13, 14},
        {"local directory read-only", ok("x"), readonly, false, 13, 14},
    };
    for (const auto &c : cases) {
        for (bool withl : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (withl ? ", -L 14" : ", no -L"));
            ScriptServer server([&](const Request &) { return c.reply; }, 0,
                                c.setup == tls ? ServerTls{pki->certificate, pki->key} : ServerTls{});
            TempDir dir;
            writefile(dir / "f", "old");
            setmtime(dir / "f", time(nullptr) - 60);
            std::vector<std::string> more = {"-l", "d"};
            if (!c.listrun)
                more.insert(more.end(), {"-f", "f"});
            if (withl)
                more.insert(more.end(), {"-L", "14"});
            if (c.setup == tls)
                more.push_back("-S");
            if (c.setup == unresolvable)
                more.insert(more.end(), {"-h", "no-such-host.invalid"});
            auto args = updfetchargs(c.setup == refused ? freeport() : server.port(), dir, more);
            if (c.setup == readonly) {
                // Read-only for root too: a read-only bind mount of the
                // directory, in a namespace of the run's own.
                args.insert(args.begin(), {findprogram("unshare"), "-m", "sh", "-c",
                                           "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && "
                                           "exec \"$@\"",
                                           dir.path()});
            }
            auto run = runprogram(args);
            EXPECT_EQ(run.status, withl ? c.wantwith : c.wantwithout) << run.err;
            expectquietrun(run);
            if (c.setup == readonly) {
                EXPECT_TRUE(server.requests().empty());
            }
            EXPECT_EQ(readfile(dir / "f"), c.wantwithout == 0 ? "new" : "old");
        }
    }
}

// -L takes an exit status, digits only, from 1 to 255: anything else ends
// the run before any request, listed file failures keep their statuses.
TEST(ExitStatus, LTakesAStatusFromOneTo255AndLeavesListedFilesAlone)
{
    const struct {
        std::vector<std::string> l;
        std::string list;
        int wantstatus;
        size_t wantrequests;
    } cases[] = {
        {{"-L", "0"}, "", 1, 0},
        {{"-L", "256"}, "", 1, 0},
        {{"-L", "x"}, "", 1, 0},
        {{"-L", ""}, "", 1, 0},
        {{"-L", "14x"}, "", 1, 0},
        {{"-L", "-14"}, "", 1, 0},
        {{"-L255"}, "", 255, 1},
        {{"-L", "14"}, "a,1\nmissing,1\nb,1\n", 12, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.l.back());
        ScriptServer server([&](const Request &req) {
            if (c.list.empty())
                return status(404);
            if (req.path == "/d/filelist")
                return ok(c.list);
            return req.path == "/d/missing" ? status(404) : ok("x");
        });
        TempDir dir;
        std::vector<std::string> more = {"-l", "d"};
        if (c.list.empty())
            more.insert(more.end(), {"-f", "f"});
        more.insert(more.end(), c.l.begin(), c.l.end());
        auto run = runprogram(updfetchargs(server.port(), dir, more));
        EXPECT_EQ(run.status, c.wantstatus);
        expectquietrun(run);
        EXPECT_EQ(server.requests().size(), c.wantrequests);
    }
}

// Any local user can read a command line; only the same user and root can
// read a process's environment. An option, when given, wins.
TEST(Options, PasswordFromTheEnvironment)
{
    ASSERT_EQ(getenv("UPDFETCH_PASSWORD"), nullptr) << "the tests' own environment sets UPDFETCH_PASSWORD";
    const struct {
        const char *what;
        std::map<std::string, std::string> env;
        bool option;
        int wantstatus;
        std::string wantpassword;
    } cases[] = {
        {"the variable alone", {{"UPDFETCH_PASSWORD", "from env"}}, false, 0, "from env"},
        {"-P wins over the variable", {{"UPDFETCH_PASSWORD", "from env"}}, true, 0, testpassword},
        {"an empty variable counts as unset", {{"UPDFETCH_PASSWORD", ""}}, false, 1, ""},
        {"neither", {}, false, 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptServer server([](const Request &) { return ok("x"); });
        TempDir dir;
        auto args = updfetchargs(server.port(), dir, {"-f", "f"});
        if (!c.option)
            args.erase(args.begin() + 3, args.begin() + 5); // -P and its password
        SpawnOptions options;
        options.env = c.env;
        auto run = runprogram(args, options);
        EXPECT_EQ(run.status, c.wantstatus);
        EXPECT_EQ(run.out + run.err, "");
        if (c.wantstatus != 0) {
            EXPECT_TRUE(server.requests().empty());
            continue;
        }
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].header("Authorization"), basicauth(testuser, c.wantpassword));
    }
}

TEST(Options, LastFileNameWins)
{
    ScriptServer server([](const Request &) { return ok("x"); });
    TempDir dir;
    auto run = runprogram(updfetchargs(server.port(), dir, {"-l", "d", "-f", "first", "-f", "second"}));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(server.paths(), std::vector<std::string>{"/d/second"});
}

// A port of 0, one without digits, and 65536 all mean the default, 443,
// for http as for https; the trace shows where the connection went.
TEST(Options, PortDefaultsTo443)
{
    for (const char *port : {"0", "none", "65536", "-S"}) {
        SCOPED_TRACE(port);
        TempDir dir;
        std::vector<std::string> portargs = {"-p", port};
        if (std::string(port) == "-S")
            portargs = {"-S"};
        std::vector<std::string> args = {UPDFETCH_PATH, "-U", "u", "-P", "p", "-h", "127.0.0.1", "-O", dir.path(),
                                         "-v", "-f", "f"};
        args.insert(args.end(), portargs.begin(), portargs.end());
        auto run = runprogram(args);
        EXPECT_NE(run.err.find("127.0.0.1:443"), std::string::npos) << run.err;
        EXPECT_NE(run.status, 0);
    }
}

// The scripted server in proxy mode: what reaches it with each proxy option.
TEST(Proxy, OptionsDecideWhereAndWithWhatRequestsGo)
{
    const struct {
        const char *what;
        std::vector<std::string> proxyargs; // PROXY is the scripted proxy's port
        std::map<std::string, std::string> env;
        bool wantproxied;
        std::string wantauth;
    } cases[] = {
        {"-b -c -d -e", {"-b", "127.0.0.1", "-c", "PROXY", "-d", "pu", "-e", "pp"}, {}, true, basicauth("pu", "pp")},
        {"only -d", {"-b", "127.0.0.1", "-c", "PROXY", "-d", "pu"}, {}, true, ""},
        {"only -e", {"-b", "127.0.0.1", "-c", "PROXY", "-e", "pp"}, {}, true, ""},
        {"no_proxy does not bypass -b", {"-b", "127.0.0.1", "-c", "PROXY"}, {{"no_proxy", "*"}}, true, ""},
        {"-c -d -e without -b", {"-c", "PROXY", "-d", "pu", "-e", "pp"}, {}, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptServer origin([](const Request &) { return ok("direct"); });
        ScriptServer proxy([](const Request &) { return ok("proxied"); });
        TempDir dir;
        std::vector<std::string> more;
        for (std::string a : c.proxyargs)
            more.push_back(a == "PROXY" ? std::to_string(proxy.port()) : a);
        more.insert(more.end(), {"-f", "f"});
        SpawnOptions options;
        options.env = c.env;
        auto run = runprogram(updfetchargs(origin.port(), dir, more), options);
        EXPECT_EQ(run.status, 0) << run.err;
        auto &used = c.wantproxied ? proxy : origin;
        auto &unused = c.wantproxied ? origin : proxy;
        ASSERT_EQ(used.requests().size(), 1u);
        EXPECT_TRUE(unused.requests().empty());
        const Request req = used.requests()[0];
        EXPECT_EQ(req.header("Proxy-Authorization"), c.wantauth);
        EXPECT_EQ(req.header("Authorization"), basicauth(testuser, testpassword));
        if (c.wantproxied) {
            EXPECT_EQ(req.target,
                      "http://127.0.0.1:" + std::to_string(origin.port()) + "//support/Group%20Folder/download//f");
        }
        EXPECT_EQ(readfile(dir / "f"), c.wantproxied ? "proxied" : "direct");
    }
}

TEST(Proxy, DefaultPortIs3128)
{
    ScriptServer proxy([](const Request &) { return ok("proxied"); }, 3128);
    if (!proxy.listening())
        GTEST_SKIP() << "port 3128 is in use on this machine";
    TempDir dir;
    auto run = runprogram(updfetchargs(freeport(), dir, {"-b", "127.0.0.1", "-c", "0", "-f", "f"}));
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(readfile(dir / "f"), "proxied");
}
