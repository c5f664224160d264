// End-to-end tests of what the server's answer decides: its status alone
// says whether a copy is current or replaced, whatever its Last-Modified;
// an answer whose length can be read more than one way is never stored.
// Each run's line is read from a socket in a private /dev.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "files.h"
#include "process.h"
#include "realservers.h"
#include "scriptserver.h"
#include "syslogsink.h"
#include "updfetch.h"

namespace {

constexpr int logerr = 3;

const std::string plainhttp = "; credentials sent over plain http";

// The run: -f f, or a list run whose list names f, over http or https, with
// its line.
struct Outcome {
    ProgramOutcome run;
    std::vector<LogLine> lines;
};

Outcome runfor(const ScriptServer &server, const TempDir &dir, bool listed, bool tls)
{
    std::vector<std::string> more = {"-l", "d"};
    if (tls)
        more.push_back("-S");
    if (!listed)
        more.insert(more.end(), {"-f", "f"});
    auto args = updfetchargs(server.port(), dir, more);
    if (tls)
        args = withtrust(sharedpki()->cabundle, args);
    SyslogSink sink;
    Outcome outcome;
    outcome.run = runprogram(withsyslog(sink, args));
    outcome.lines = sink.lines();
    return outcome;
}

// A local file as an earlier run left it, by default with a time an hour
// ago.
struct OldFile {
    std::string path, content;
    time_t mtime;
    OldFile(const TempDir &dir, const std::string &name, const std::string &text, time_t when = time(nullptr) - 3600)
        : path(dir / name), content(text), mtime(when)
    {
        writefile(path, content, 0600);
        setmtime(path, mtime);
    }
    void expectuntouched() const
    {
        EXPECT_EQ(readfile(path), content);
        EXPECT_EQ(filemtime(path), mtime);
    }
};

const char newlist[] = "f,1\n";

} // namespace

// The server ignores If-Modified-Since and answers 200 with the new body:
// the copy is replaced whatever the answer's Last-Modified says, absent,
// not a date, or not newer than the copy (a file rolled back to its
// previous version). The new copy's time is the one that a copy without
// Last-Modified gets, and an unparsable date says nothing of the server's
// clock.
TEST(Answer, TwoHundredReplacesTheCopyWhateverItsLastModified)
{
    REQUIRE_NAMESPACE_AND_CA();
    const time_t copytime = time(nullptr) - 3600;
    const struct {
        const char *what;
        bool present;
        std::string lastmodified;
    } cases[] = {
        {"absent", false, ""},
        {"ISO 8601", true, "2026-12-17T13:12:00Z"},
        {"0", true, "0"},
        {"empty", true, ""},
        {"seconds since the epoch", true, "1765976000"},
        {"older than the copy", true, httpdate(copytime - 86400)},
        {"the copy's own time", true, httpdate(copytime)},
    };
    for (const auto &c : cases) {
        for (bool listed : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (listed ? ", listed" : ", -f"));
            std::atomic<time_t> answered = 0;
            ScriptServer server([&](const Request &req) {
                answered = time(nullptr);
                Reply reply = ok(req.path == "/d/filelist" ? newlist : "new body");
                reply.headers = {{"Date", httpdate(answered)}};
                if (c.present)
                    reply.headers.push_back({"Last-Modified", c.lastmodified});
                return reply;
            });
            TempDir dir;
            OldFile copy(dir, "f", "old body", copytime);
            const time_t before = time(nullptr);
            auto outcome = runfor(server, dir, listed, false);
            EXPECT_EQ(outcome.run.status, 0) << outcome.run.err;
            auto requests = server.requests();
            ASSERT_EQ(requests.size(), listed ? 2u : 1u);
            EXPECT_EQ(requests.back().header("If-Modified-Since"), httpdate(copytime));
            EXPECT_EQ(readfile(dir / "f"), "new body");
            EXPECT_GE(filemtime(dir / "f"), before - 1);
            EXPECT_LE(filemtime(dir / "f"), answered - 1);
            EXPECT_EQ(listdir(dir.path()), (listed ? std::vector<std::string>{"f", "filelist"}
                                                   : std::vector<std::string>{"f"}));
            ASSERT_EQ(outcome.lines.size(), 1u);
            EXPECT_EQ(outcome.lines[0].text, (listed ? "list fetched; 1 files fetched, 0 current"
                                                     : "\"f\" fetched") + plainhttp + "; status 0");
        }
    }
}

// A 304 says that the copy is current; to a request without
// If-Modified-Since there is no copy that it could speak of. The file is
// not current: the run fails as for a broken answer, the old list stays,
// and the next run asks again.
TEST(Answer, NotModifiedWithoutAConditionIsABrokenAnswer)
{
    REQUIRE_NAMESPACE_AND_CA();
    for (bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "listed" : "-f");
        std::atomic<bool> mended = false;
        ScriptServer server([&](const Request &req) {
            if (req.path == "/d/filelist")
                return ok("a,1\nf,1\n");
            if (req.path == "/d/f" && !mended)
                return status(304);
            return ok("new " + req.path);
        });
        TempDir dir;
        OldFile list(dir, "filelist", "# old list\n");
        auto outcome = runfor(server, dir, listed, false);
        EXPECT_EQ(outcome.run.status, listed ? 22 : 13) << outcome.run.err;
        EXPECT_FALSE(server.requests().back().hasheader("If-Modified-Since"));
        EXPECT_FALSE(exists(dir / "f"));
        list.expectuntouched();
        EXPECT_EQ(listdir(dir.path()), (listed ? std::vector<std::string>{"a", "filelist"}
                                               : std::vector<std::string>{"filelist"}));
        ASSERT_EQ(outcome.lines.size(), 1u);
        EXPECT_EQ(outcome.lines[0].severity, logerr);
        EXPECT_EQ(outcome.lines[0].text, "\"f\": server answered 304 to a request without If-Modified-Since" + plainhttp +
                                             (listed ? "; status 22" : "; status 13"));

        mended = true;
        auto next = runfor(server, dir, listed, false);
        EXPECT_EQ(next.run.status, 0) << next.run.err;
        EXPECT_EQ(readfile(dir / "f"), "new /d/f");
    }
}

// Content-Length fields that differ (libcurl takes the last), also with a
// field between them that begins like a status line, a list that
// differs (libcurl takes the first), a value that is no number, and a
// length beside a transfer coding: the download fails as a broken answer,
// 13 for -f and 22 for a listed file; the copy and the old list stay as
// they were and nothing is left behind. Equal values are one length.
TEST(Answer, AmbiguousLengthIsNeverStored)
{
    REQUIRE_NAMESPACE_AND_CA();
    const std::string body = "0123456789abcdefghijklm"; // 23 bytes
    const std::string chunked = "17\r\n" + body + "\r\n0\r\n\r\n";
    const struct {
        const char *what;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string sent;
        std::string wantwhy; // "" when the body is the new copy
        std::string version = "HTTP/1.1";
        bool everyway = true; // -f and listed, http and https; else -f over http
    } cases[] = {
        {"differing fields", {{"Content-Length", "23"}, {"Content-Length", "10"}}, body,
         "ambiguous length: Content-Length 23 and 10"},
        {"a differing list", {{"Content-Length", "23, 10"}}, body, "ambiguous length: Content-Length 23 and 10"},
        {"an equal list", {{"Content-Length", "23, 23"}}, body, ""},
        {"equal fields", {{"Content-Length", "23"}, {"Content-Length", "23"}}, body, ""},
        {"a sign", {{"Content-Length", "+23"}}, body, "invalid length: a Content-Length that is no decimal number"},
        {"chunked and a length", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "10"}}, chunked,
         "ambiguous length: both Transfer-Encoding and Content-Length"},
        {"a number too large", {{"Content-Length", "99999999999999999999"}}, body,
         "invalid length: a Content-Length too large to read", "HTTP/1.1", false},
        {"chunked twice", {{"Transfer-Encoding", "chunked, chunked"}}, chunked,
         "ambiguous length: Transfer-Encoding names chunked twice", "HTTP/1.1", false},
        {"chunked not last", {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "gzip"}}, chunked,
         "ambiguous length: Transfer-Encoding names chunked before another coding", "HTTP/1.1", false},
        {"chunked in an HTTP/1.0 answer", {{"Transfer-Encoding", "chunked"}}, chunked,
         "ambiguous length: Transfer-Encoding in an HTTP/1.0 answer", "HTTP/1.0", false},
        {"whitespace before the colon", {{"Content-Length ", "10"}}, body,
         "ambiguous length: whitespace between Content-Length and its colon", "HTTP/1.1", false},
        {"folded", {{"Content-Length", "10\r\n 23"}}, body, "ambiguous length: Content-Length folded onto a further line",
         "HTTP/1.1", false},
        {"a field that begins like a status line between them",
         {{"Content-Length", "23"}, {"HTTP/1.1 200 OK", "x"}, {"Content-Length", "10"}}, body,
         "ambiguous length: Content-Length 23 and 10", "HTTP/1.1", false},
    };
    for (const auto &c : cases) {
        for (bool listed : {false, true}) {
            for (bool tls : {false, true}) {
                if (!c.everyway && (listed || tls))
                    continue;
                SCOPED_TRACE(std::string(c.what) + (listed ? ", listed" : ", -f") + (tls ? ", https" : ", http"));
                Reply shaped = ok(c.sent);
                shaped.headers = c.headers;
                shaped.version = c.version;
                shaped.closedelimited = true; // no length of the server's own
                const TestPki &pki = *sharedpki();
                ScriptServer server([&](const Request &req) { return req.path == "/d/filelist" ? ok(newlist) : shaped; },
                                    0, tls ? ServerTls{pki.certificate, pki.key} : ServerTls{});
                TempDir dir;
                OldFile copy(dir, "f", "old body");
                OldFile list(dir, "filelist", "f,1\n# old list\n");
                auto outcome = runfor(server, dir, listed, tls);
                EXPECT_EQ(outcome.run.out + outcome.run.err, "");
                EXPECT_EQ(server.requests().size(), listed ? 2u : 1u);
                EXPECT_EQ(listdir(dir.path()), (std::vector<std::string>{"f", "filelist"}));
                ASSERT_EQ(outcome.lines.size(), 1u);
                const std::string notes = tls ? "" : plainhttp;
                if (c.wantwhy.empty()) {
                    EXPECT_EQ(outcome.run.status, 0);
                    EXPECT_EQ(readfile(dir / "f"), body);
                    EXPECT_EQ(readfile(dir / "filelist"), listed ? newlist : list.content);
                    continue;
                }
                EXPECT_EQ(outcome.run.status, listed ? 22 : 13);
                copy.expectuntouched();
                list.expectuntouched();
                EXPECT_EQ(outcome.lines[0].severity, logerr);
                EXPECT_EQ(outcome.lines[0].text, "\"f\": " + c.wantwhy + notes + (listed ? "; status 22" : "; status 13"));
            }
        }
    }
}

// If-Modified-Since is a header of the request to the server: through a
// proxy it goes with a plain http request, which the proxy passes on, and
// never into the CONNECT that opens a tunnel for https. The scripted server
// stands in for the proxy: it answers the plain request and refuses the
// CONNECT.
TEST(Answer, ConditionGoesToTheServerNeverIntoAConnect)
{
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https: CONNECT" : "http");
        ScriptServer proxy([](const Request &req) { return req.method == "CONNECT" ? status(403) : status(304); });
        TempDir dir;
        OldFile copy(dir, "f", "old body");
        std::vector<std::string> more = {"-f", "f", "-b", "127.0.0.1", "-c", std::to_string(proxy.port())};
        if (tls)
            more.push_back("-S");
        auto run = runprogram(updfetchargs(proxy.port(), dir, more));
        EXPECT_EQ(run.status, 13) << run.err;
        auto requests = proxy.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, tls ? "CONNECT" : "GET");
        EXPECT_EQ(requests[0].header("If-Modified-Since"), tls ? "" : httpdate(copy.mtime));
        copy.expectuntouched();
    }
}
