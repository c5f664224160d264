// End-to-end tests against real servers started by the test: nginx with
// Basic credentials (plain and TLS) and tinyproxy as a forward proxy.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "files.h"
#include "process.h"
#include "realservers.h"
#include "scriptserver.h"
#include "syslogsink.h"
#include "updfetch.h"

namespace fs = std::filesystem;

// A served tree with one file under the default remote directory.
struct ServedTree {
    TempDir root;
    std::string downloaddir = root.path() + testremotedir;
    ServedTree()
    {
        fs::create_directories(downloaddir);
        writefile(downloaddir + "file one.txt", "first version\n");
        setmtime(downloaddir + "file one.txt", time(nullptr) - 3600);
    }
};

#define REQUIRE_RUNNING(server)                                                                            \
    if (!(server).running())                                                                               \
    GTEST_SKIP() << (server).failure()

TEST(Nginx, ConditionalDownloadsAndErrors)
{
    ServedTree tree;
    NginxSettings settings;
    settings.root = tree.root.path();
    Nginx nginx(settings);
    REQUIRE_RUNNING(nginx);
    TempDir dir;
    auto fetch = [&](const std::string &name, const std::string &password = testpassword) {
        std::vector<std::string> args = updfetchargs(nginx.port(), dir, {"-f", name});
        args[4] = password;
        return runprogram(args);
    };

    auto first = fetch("file one.txt");
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(readfile(dir / "file one.txt"), "first version\n");
    EXPECT_EQ(filemode(dir / "file one.txt"), 0600u);

    // Our copy was written after the server's file: 304.
    const time_t written = time(nullptr) - 60;
    setmtime(dir / "file one.txt", written);
    auto unchanged = fetch("file one.txt");
    EXPECT_EQ(unchanged.status, 13);
    EXPECT_EQ(readfile(dir / "file one.txt"), "first version\n");
    EXPECT_EQ(filemtime(dir / "file one.txt"), written);

    // The server's file is newer than our copy: 200 replaces it.
    writefile(tree.downloaddir + "file one.txt", "second version\n");
    auto changed = fetch("file one.txt");
    EXPECT_EQ(changed.status, 0);
    EXPECT_EQ(readfile(dir / "file one.txt"), "second version\n");

    EXPECT_EQ(fetch("missing.txt").status, 13);
    EXPECT_FALSE(exists(dir / "missing.txt"));

    writefile(tree.downloaddir + "other", "x");
    EXPECT_EQ(fetch("other", "wrong").status, 13);
    EXPECT_FALSE(exists(dir / "other"));
    EXPECT_TRUE(temporaryfiles(dir.path()).empty());
}

TEST(Nginx, HttpsVerifiesTheServerCertificate)
{
    if (geteuid() != 0 || findprogram("unshare").empty())
        GTEST_SKIP() << "needs root and unshare for a private mount namespace";
    ServedTree tree;
    TempDir pkidir;
    TestPki pki;
    if (!maketestpki(pkidir.path(), &pki))
        GTEST_SKIP() << "openssl could not make a test CA";
    NginxSettings settings;
    settings.root = tree.root.path();
    settings.certificate = pki.certificate;
    settings.key = pki.key;
    Nginx nginx(settings);
    REQUIRE_RUNNING(nginx);

    TempDir untrusted;
    auto refused = runprogram(updfetchargs(nginx.port(), untrusted, {"-S", "-f", "file one.txt"}));
    EXPECT_EQ(refused.status, 13);
    EXPECT_TRUE(listdir(untrusted.path()).empty());

    TempDir dir;
    auto run = runprogram(withtrust(pki.cabundle, updfetchargs(nginx.port(), dir, {"-S", "-f", "file one.txt"})));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readfile(dir / "file one.txt"), "first version\n");

    // Over HTTPS libcurl speaks HTTP/2, whose trace shows the credentials in
    // lower case and inside "h2h3 [...]" lines as well.
    TempDir traced;
    auto verbose = runprogram(withtrust(pki.cabundle, updfetchargs(nginx.port(), traced, {"-S", "-v", "-f", "file one.txt"})));
    EXPECT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_EQ(verbose.err.find(base64(testuser + ":" + testpassword)), std::string::npos) << verbose.err;
    EXPECT_NE(verbose.err.find("authorization: Basic *****"), std::string::npos) << verbose.err;
    EXPECT_NE(verbose.err.find("< HTTP/2 200"), std::string::npos) << verbose.err;
    EXPECT_EQ(verbose.err.find("TLS handshake"), std::string::npos) << verbose.err;
}

// nginx's default "if_modified_since exact" answers 304 only to the file's
// own time, never to the copy's write time: every run is answered 200 and
// fetches every file again. "before" answers 304 to a copy written after
// the file. Either way the status decides: a 200 replaces the copy.
TEST(Nginx, ExactTimeMatchFetchesEveryFileEachRun)
{
    for (const char *mode : {"exact", "before"}) {
        SCOPED_TRACE(mode);
        TempDir root;
        fs::create_directories(root / "d");
        writefile(root / "d/filelist", "a,1\nb,1\n");
        writefile(root / "d/a", "content of a\n");
        writefile(root / "d/b", "content of b\n");
        for (const char *name : {"filelist", "a", "b"})
            setmtime(root / ("d/" + std::string(name)), time(nullptr) - 3600);
        NginxSettings settings;
        settings.root = root.path();
        settings.extra = std::string("    if_modified_since ") + mode + ";\n";
        Nginx nginx(settings);
        REQUIRE_RUNNING(nginx);
        TempDir dir;
        auto first = runprogram(updfetchargs(nginx.port(), dir, {"-l", "d"}));
        EXPECT_EQ(first.status, 0) << first.err;
        // The copies as a run half an hour after the files were published
        // left them.
        const time_t written = time(nullptr) - 1800;
        for (const char *name : {"filelist", "a", "b"})
            setmtime(dir / name, written);
        auto second = runprogram(updfetchargs(nginx.port(), dir, {"-l", "d"}));
        const bool exact = std::string(mode) == "exact";
        EXPECT_EQ(second.status, exact ? 0 : 13) << second.err;
        for (const char *name : {"filelist", "a", "b"}) {
            EXPECT_EQ(readfile(dir / name), readfile(root / ("d/" + std::string(name)))) << name;
            EXPECT_EQ(filemtime(dir / name) > written, exact) << name;
        }
    }
}

// nginx sends the length of the file and one of add_header's: over
// HTTP/1.1 the answer is refused as one whose length is ambiguous; over
// HTTP/2 (https) nghttp2 refuses a second content-length itself, and the
// stream fails. Either way the copy stays.
TEST(Nginx, DifferingLengthsAreNeverStored)
{
    if (geteuid() != 0 || findprogram("unshare").empty())
        GTEST_SKIP() << "needs root and unshare for a private mount namespace";
    TempDir pkidir;
    TestPki pki;
    if (!maketestpki(pkidir.path(), &pki))
        GTEST_SKIP() << "openssl could not make a test CA";
    TempDir root;
    fs::create_directories(root / "d");
    writefile(root / "d/f", "0123456789abcdefghijklm");
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https, HTTP/2" : "http, HTTP/1.1");
        NginxSettings settings;
        settings.root = root.path();
        settings.extra = "    location = /d/f { add_header Content-Length 10; }\n";
        if (tls) {
            settings.certificate = pki.certificate;
            settings.key = pki.key;
        }
        Nginx nginx(settings);
        REQUIRE_RUNNING(nginx);
        TempDir dir;
        writefile(dir / "f", "old");
        setmtime(dir / "f", time(nullptr) - 7200);
        std::vector<std::string> more = {"-l", "d", "-f", "f", "-v"};
        if (tls)
            more.push_back("-S");
        auto args = updfetchargs(nginx.port(), dir, more);
        auto run = runprogram(tls ? withtrust(pki.cabundle, args) : args);
        EXPECT_EQ(run.status, 13) << run.err;
        EXPECT_NE(run.err.find(tls ? "PROTOCOL_ERROR" : "< HTTP/1.1 200"), std::string::npos) << run.err;
        EXPECT_EQ(readfile(dir / "f"), "old");
        EXPECT_EQ(listdir(dir.path()), std::vector<std::string>{"f"});
    }
}

TEST(Tinyproxy, ProxyCredentialsAndPort)
{
    ServedTree tree;
    NginxSettings settings;
    settings.root = tree.root.path();
    Nginx nginx(settings);
    REQUIRE_RUNNING(nginx);
    Tinyproxy proxy("proxyuser", "proxy-pw");
    REQUIRE_RUNNING(proxy);
    const std::string port = std::to_string(proxy.port());

    // The proxy password also comes from UPDFETCH_PROXY_PASSWORD, when -d is
    // given and -e is not.
    const std::map<std::string, std::string> envpassword = {{"UPDFETCH_PROXY_PASSWORD", "proxy-pw"}};
    const std::map<std::string, std::string> envwrong = {{"UPDFETCH_PROXY_PASSWORD", "nope"}};
    const struct {
        const char *what;
        std::vector<std::string> proxyargs;
        int wantstatus;
        std::map<std::string, std::string> env = {};
    } cases[] = {
        {"right proxy credentials", {"-b", "127.0.0.1", "-c", port, "-d", "proxyuser", "-e", "proxy-pw"}, 0},
        {"wrong proxy password", {"-b", "127.0.0.1", "-c", port, "-d", "proxyuser", "-e", "nope"}, 13},
        {"no proxy credentials", {"-b", "127.0.0.1", "-c", port}, 13},
        {"only -d", {"-b", "127.0.0.1", "-c", port, "-d", "proxyuser"}, 13},
        {"-d and the variable", {"-b", "127.0.0.1", "-c", port, "-d", "proxyuser"}, 0, envpassword},
        {"-e wins over the variable", {"-b", "127.0.0.1", "-c", port, "-d", "proxyuser", "-e", "proxy-pw"}, 0, envwrong},
        {"the variable without -d", {"-b", "127.0.0.1", "-c", port}, 13, envpassword},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<std::string> more = c.proxyargs;
        more.insert(more.end(), {"-f", "file one.txt"});
        SpawnOptions options;
        options.env = c.env;
        auto run = runprogram(updfetchargs(nginx.port(), dir, more), options);
        EXPECT_EQ(run.status, c.wantstatus) << run.err;
        EXPECT_EQ(exists(dir / "file one.txt"), c.wantstatus == 0);
    }
    // The one good request went through the proxy to nginx.
    EXPECT_NE(proxy.log().find("Group%20Folder/download//file%20one.txt"), std::string::npos) << proxy.log();
}

// A real -v trace over https through tinyproxy, with every way of giving
// proxy credentials: it names no user (a user name may be a token) and no
// password, but says that credentials went; and the run's line notes the
// proxy credentials that crossed to the proxy in clear.
TEST(Tinyproxy, TraceNamesNoUserAndTheLineNotesClearProxyCredentials)
{
    if (geteuid() != 0 || findprogram("unshare").empty())
        GTEST_SKIP() << "needs root and unshare for a private mount namespace and log";
    ServedTree tree;
    TempDir pkidir;
    TestPki pki;
    if (!maketestpki(pkidir.path(), &pki))
        GTEST_SKIP() << "openssl could not make a test CA";
    const std::string user = "T0kenUser9", password = "T0kenPassw0rd";
    const std::string proxyuser = "Pr0xyUser7", proxypassword = "Pr0xyPassw0rd";
    NginxSettings settings;
    settings.root = tree.root.path();
    settings.certificate = pki.certificate;
    settings.key = pki.key;
    settings.user = user;
    settings.password = password;
    Nginx nginx(settings);
    REQUIRE_RUNNING(nginx);
    Tinyproxy proxy(proxyuser, proxypassword);
    REQUIRE_RUNNING(proxy);
    const std::string port = std::to_string(proxy.port());
    const std::string userinfo = proxyuser + ":" + proxypassword;
    const std::string clear = "; proxy credentials sent over plain http";
    const struct {
        const char *what;
        std::vector<std::string> proxyargs;
        std::map<std::string, std::string> env;
        std::string wantnote;
    } cases[] = {
        {"-b with credentials", {"-b", "http://" + userinfo + "@127.0.0.1", "-c", port}, {}, clear},
        {"-b, -d and -e", {"-b", "127.0.0.1", "-c", port, "-d", proxyuser, "-e", proxypassword}, {}, clear},
        {"https_proxy with credentials", {}, {{"https_proxy", "http://" + userinfo + "@127.0.0.1:" + port}}, clear},
        {"https_proxy without a scheme", {}, {{"https_proxy", userinfo + "@127.0.0.1:" + port}}, clear},
        {"HTTPS_PROXY with credentials", {}, {{"HTTPS_PROXY", "http://" + userinfo + "@127.0.0.1:" + port}}, clear},
        {"all_proxy with credentials", {}, {{"all_proxy", "http://" + userinfo + "@127.0.0.1:" + port}}, clear},
        {"https_proxy, but no_proxy names the server", {},
         {{"https_proxy", "http://" + userinfo + "@127.0.0.1:" + port}, {"no_proxy", "localhost, 127.0.0.0/8"}}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        SyslogSink sink;
        std::vector<std::string> more = c.proxyargs;
        more.insert(more.end(), {"-S", "-v", "-f", "file one.txt"});
        auto args = updfetchargs(nginx.port(), dir, more);
        args[2] = user;
        args[4] = password;
        SpawnOptions options;
        options.env = c.env;
        auto run = runprogram(withsyslog(sink, withtrust(pki.cabundle, args)), options);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(readfile(dir / "file one.txt"), "first version\n");
        for (const std::string &secret : {user, password, proxyuser, proxypassword, base64(user + ":" + password),
                                          base64(userinfo)})
            EXPECT_EQ(run.err.find(secret), std::string::npos) << secret << " in\n" << run.err;
        EXPECT_NE(run.err.find("* Server auth using Basic with user '*****'"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("* Proxy auth using Basic with user '*****'") != std::string::npos,
                  !c.wantnote.empty())
            << run.err;
        auto lines = sink.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, "\"file one.txt\" fetched" + c.wantnote + "; status 0");
    }
}
