// End-to-end tests of bodies over TLS that only the end of the connection
// delimits: whole only when the server's closure alert came on the
// connection that carried the answer, after its headers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files.h"
#include "process.h"
#include "realservers.h"
#include "scriptserver.h"
#include "updfetch.h"

namespace {

// A test CA and a server certificate, made once for the tests here.
const TestPki *testpki()
{
    static TempDir dir;
    static TestPki pki;
    static bool made = maketestpki(dir.path(), &pki);
    return made ? &pki : nullptr;
}

} // namespace

#define REQUIRE_TLS_SETUP()                                                                                \
    if (geteuid() != 0 || findprogram("unshare").empty())                                                  \
        GTEST_SKIP() << "needs root and unshare for a private mount namespace";                           \
    if (!testpki())                                                                                        \
    GTEST_SKIP() << "openssl could not make a test CA"

// Bodies with a length or chunked coding need no alert. Through an https
// proxy the origin's TLS runs inside the proxy's; the proxy ends its own TLS
// with an alert when the origin's connection ends, cut or not, and only the
// origin's alert says that the body is whole.
TEST(CloseAlert, HttpsBodyEndedByTheConnectionNeedsTheClosureAlert)
{
    REQUIRE_TLS_SETUP();
    const TestPki &pki = *testpki();
    const std::string body = randombytes(50000, 7);
    Reply closed = ok(body);
    closed.closedelimited = true;
    Reply closedcut = closed;
    closedcut.noclosealert = true;
    Reply lengthcut = ok(body);
    lengthcut.close = lengthcut.noclosealert = true;
    Reply chunkedcut = lengthcut;
    chunkedcut.chunked = true;
    const struct {
        const char *what;
        Reply reply;
        bool list;
        int wantstatus;
        bool proxy = false;
    } cases[] = {
        {"ended by the connection, no alert", closedcut, false, 13},
        {"ended by the connection, no alert, listed file", closedcut, true, 22},
        {"ended by the connection, alert", closed, false, 0},
        {"Content-Length, then no alert", lengthcut, false, 0},
        {"chunked, then no alert", chunkedcut, false, 0},
        {"through a proxy, origin cut without its alert", closedcut, false, 13, true},
        {"through a proxy, origin cut without its alert, listed file", closedcut, true, 22, true},
        {"through a proxy, origin ends with its alert", closed, false, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptServer server([&](const Request &req) { return req.path == "/d/filelist" ? ok("f,1\n") : c.reply; },
                            0, ServerTls{pki.certificate, pki.key});
        TlsProxy proxy(ServerTls{pki.certificate, pki.key});
        TempDir dir;
        writefile(dir / "f", "old");
        setmtime(dir / "f", time(nullptr) - 60);
        std::vector<std::string> more = {"-S", "-l", "d"};
        if (c.proxy)
            more.insert(more.end(), {"-b", "https://127.0.0.1", "-c", std::to_string(proxy.port())});
        if (!c.list)
            more.insert(more.end(), {"-f", "f"});
        auto run = runprogram(withtrust(pki.cabundle, updfetchargs(server.port(), dir, more)));
        EXPECT_EQ(run.status, c.wantstatus) << run.err;
        EXPECT_EQ(proxy.connects().empty(), !c.proxy);
        EXPECT_EQ(readfile(dir / "f") == body, c.wantstatus == 0);
        EXPECT_TRUE(temporaryfiles(dir.path()).empty());
    }
}

// The list comes on a kept-alive connection that the server then ends with
// its alert, as nginx does when keepalive_timeout runs out. libcurl finds
// that connection dead when it asks for the next file, reads the alert and
// asks again on a fresh connection: only that connection's end counts.
TEST(CloseAlert, AlertOfAnEarlierConnectionCountsForNothing)
{
    REQUIRE_TLS_SETUP();
    const TestPki &pki = *testpki();
    const std::string body = randombytes(50000, 8);
    Reply list = ok("f,1\n");
    list.thenalert = true;
    Reply cut = ok(body);
    cut.closedelimited = cut.noclosealert = true;
    Reply whole = ok(body);
    whole.closedelimited = true;
    const struct {
        const char *what;
        Reply file;
        int wantstatus;
    } cases[] = {
        {"the file's connection ends without the alert", cut, 22},
        {"the file's connection ends with the alert", whole, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptServer server([&](const Request &req) { return req.path == "/d/filelist" ? list : c.file; }, 0,
                            ServerTls{pki.certificate, pki.key});
        TempDir dir;
        writefile(dir / "f", "old");
        setmtime(dir / "f", time(nullptr) - 60);
        auto run = runprogram(withtrust(pki.cabundle, updfetchargs(server.port(), dir, {"-S", "-l", "d", "-v"})));
        EXPECT_EQ(run.status, c.wantstatus) << run.err;
        // The file was asked for on the old connection first, then on a new one.
        EXPECT_NE(run.err.find("Connection died, retrying a fresh connect"), std::string::npos) << run.err;
        EXPECT_EQ(readfile(dir / "f") == body, c.wantstatus == 0);
        EXPECT_EQ(exists(dir / "filelist"), c.wantstatus == 0);
        EXPECT_TRUE(temporaryfiles(dir.path()).empty());
    }
}
