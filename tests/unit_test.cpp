// Unit tests of the updater's pure helpers: text composition, name checks,
// port and status reading, list lines, the mask, the masked trace, the
// escaped log text, what an answer's header lines say of its length, the
// proxy that the environment names, the pace that a transfer must keep and
// the temporary names of copies.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bodyfile.h"
#include "filelist.h"
#include "framing.h"
#include "mask.h"
#include "pace.h"
#include "proxyenv.h"
#include "text.h"
#include "trace.h"

TEST(ComposeText, RefusesWhatDoesNotFitAndNeverCuts)
{
    char buf[8];
    EXPECT_TRUE(composetext(buf, sizeof buf, "%s:%s", "ab", "cdef")); // 7 characters fit
    EXPECT_STREQ(buf, "ab:cdef");
    EXPECT_FALSE(composetext(buf, sizeof buf, "%s:%s", "ab", "cdefg"));
    EXPECT_STREQ(buf, "");
}

TEST(HasDotDot, FindsOnlyWholeComponents)
{
    const struct {
        const char *name;
        bool want;
    } cases[] = {
        {"..", true},          {"../x", true},      {"a/../b", true}, {"a/..", true},
        {"/..//x", true},      {"...", false},      {"..a", false},   {"a..", false},
        {"a/.b/..c", false},   {"./x", false},      {"", false},      {"a//b", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hasdotdot(c.name), c.want);
    }
}

TEST(ReadPort, TakesStrtolsNumberInItsLow16Bits)
{
    const struct {
        const char *text;
        unsigned want;
    } cases[] = {
        {"8080", 8080},  {"0", 0},        {"junk", 0},      {"65536", 0},   {"65537", 1},
        {"  +42", 42},   {"80abc", 80},   {"-1", 65535},    {"65535", 65535}, {"", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(readport(c.text), c.want);
    }
}

TEST(ReadExitStatus, TakesOnlyDigitsFromOneTo255)
{
    const struct {
        const char *text;
        int want;
    } cases[] = {
        {"14", 14}, {"1", 1}, {"255", 255}, {"014", 14}, {"0", 0},   {"256", 0}, {"", 0},
        {"x", 0},   {"14x", 0}, {" 14", 0}, {"+14", 0}, {"-1", 0}, {"99999999999999999999", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(readexitstatus(c.text), c.want);
    }
}

TEST(EscapeText, KeepsPrintableUtf8AndEscapesWhatCouldBreakTheLine)
{
    const struct {
        const char *in;
        bool quoted;
        const char *want;
    } cases[] = {
        {"plain name.txt, 100% %n", false, "plain name.txt, 100% %n"},
        {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", false, "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
        {"a\xc2\x85" "b", false, "a\\xc2\\x85b"},                      // NEL, a C1 control
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9", false, "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"}, // line and paragraph separators
        {"a\xff" "b", false, "a\\xffb"},                            // no UTF-8
        {"tab\tcr\rlf\nesc\x1b" "del\x7f", false, "tab\\x09cr\\x0dlf\\x0aesc\\x1bdel\\x7f"},
        {"back\\slash \\x41", false, "back\\x5cslash \\x5cx41"},
        {"say \"hi\"", false, "say \"hi\""},
        {"say \"hi\"", true, "say \\x22hi\\x22"},
        {"\xc0\xaf", false, "\\xc0\\xaf"},                         // overlong '/'
        {"\xed\xa0\x80", false, "\\xed\\xa0\\x80"},                 // a surrogate
        {"\xf4\x90\x80\x80", false, "\\xf4\\x90\\x80\\x80"},         // above U+10FFFF
        {"\xef\xbf\xbe \xef\xb7\x90", false, "\\xef\\xbf\\xbe \\xef\\xb7\\x90"}, // noncharacters
        {"cut \xe2\x80", false, "cut \\xe2\\x80"},                   // a sequence cut short
        {"\xe2\x80" "a", false, "\\xe2\\x80a"},
        {"a\xe2\x80\xae" "0 sutats", false, "a\\xe2\\x80\\xae0 sutats"},  // right-to-left override
        {"\xe2\x81\xa6x\xe2\x81\xa9", false, "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9"}, // isolates
        {"\xe2\x80\x8f" "b\xe2\x80\x8b", false, "\\xe2\\x80\\x8fb\xe2\x80\x8b"},  // a mark; a zero-width space stays
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        char out[128];
        EXPECT_TRUE(escapetext(c.in, c.quoted, out, sizeof out));
        EXPECT_STREQ(out, c.want);
    }
    char small[9];
    EXPECT_TRUE(escapetext("abcd\x01", false, small, sizeof small)); // 8 characters fit
    EXPECT_STREQ(small, "abcd\\x01");
    EXPECT_FALSE(escapetext("abcde\x01", false, small, sizeof small));
    EXPECT_STREQ(small, "");
}

TEST(ListedName, IsTheTextBeforeTheFirstComma)
{
    const struct {
        const char *line;
        bool found;
        const char *name;
    } cases[] = {
        {"a.bin,123,x\n", true, "a.bin"},
        {"#a.bin,1\n", false, ""},
        {" #a.bin,1\n", true, " #a.bin"},
        {",rest\n", true, ""},
        {"noname\n", false, ""},
        {"\n", false, ""},
        {"dir/file name,1\r\n", true, "dir/file name"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        char name[256];
        memset(name, 'x', sizeof name);
        EXPECT_EQ(listedname(c.line, name, sizeof name), c.found);
        EXPECT_STREQ(name, c.name);
    }
}

static std::string masked(const std::string &text, const secretlist *secrets = nullptr)
{
    char *data = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&data, &size);
    EXPECT_TRUE(writemasked(out, secrets, text.data(), text.size()));
    fclose(out);
    std::string result(data, size);
    free(data);
    return result;
}

TEST(WriteMasked, HidesCredentialValuesAndUrlPasswords)
{
    const struct {
        std::string in, want;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic a29ydmFuZTpzM2NyZXQ=\r\nUser-Agent: x\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic *****\r\nUser-Agent: x\r\n\r\n"},
        {"Proxy-Authorization: Basic cDpx\r\nauthorization: Basic YTpi\r\n",
         "Proxy-Authorization: Basic *****\r\nauthorization: Basic *****\r\n"},
        {"PROXY-AUTHORIZATION:Basic cDpx\r\n", "PROXY-AUTHORIZATION:Basic *****\r\n"},
        {"h2h3 [authorization: Basic YTpi]\n", "h2h3 [authorization: Basic *****]\n"},
        {"Authorization: tokenonly\n", "Authorization: *****\n"},
        {"Uses proxy env variable http_proxy == 'http://pu:pp@127.0.0.1:3128'\n",
         "Uses proxy env variable http_proxy == 'http://pu:*****@127.0.0.1:3128'\n"},
        {"Connected to 127.0.0.1 (127.0.0.1) port 80 (#0)\n",
         "Connected to 127.0.0.1 (127.0.0.1) port 80 (#0)\n"},
        {"http://user@host/ and http://host:80/a@b\n", "http://user@host/ and http://host:80/a@b\n"},
        {"WWW-Authenticate: Basic realm=\"x\"\r\n", "WWW-Authenticate: Basic realm=\"x\"\r\n"},
        // A user name may be a token: libcurl's words keep only that one went.
        {"Server auth using Basic with user 'alice'\n", "Server auth using Basic with user '*****'\n"},
        {"Proxy auth using Basic with user 'it's me'\r\n", "Proxy auth using Basic with user '*****'\r\n"},
        {"Proxy auth using Digest with user 'tok\n", "Proxy auth using Digest with user '*****\n"},
        {"Server auth using Basic with user ''\n", "Server auth using Basic with user ''\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(masked(c.in), c.want);
    }
}

// libcurl quotes a proxy text that it refuses whole, and traces the proxy
// of a variable as it is, with or without a scheme; a password may hold
// what ends a host name.
TEST(WriteMasked, HidesPasswordsOfEveryShape)
{
    const struct {
        std::string in, want;
    } cases[] = {
        {"Unsupported proxy scheme for 'htps://alice:S3cretProxyPw@127.0.0.1:1'\n",
         "Unsupported proxy scheme for 'htps://alice:*****@127.0.0.1:1'\n"},
        {"Uses proxy env variable https_proxy == 'alice:pw@127.0.0.1:1'\n",
         "Uses proxy env variable https_proxy == 'alice:*****@127.0.0.1:1'\n"},
        {"alice:pw@host", "alice:*****@host"},
        {"Unsupported proxy syntax in 'http://carol:p w@proxy'", "Unsupported proxy syntax in 'http://carol:*****@proxy'"},
        {"Unsupported proxy syntax in 'carol:pw/with/slash@127.0.0.1'",
         "Unsupported proxy syntax in 'carol:*****@127.0.0.1'"},
        {"'http://u:it's\"q@proxy'", "'http://u:*****@proxy'"},
        {"in 'u:p@ss@[::1:3128'", "in 'u:*****@[::1:3128'"},
        {"http://:pw@host", "http://:*****@host"},
        {"one http://a:b@h1\r\ntwo http://h2:80/x@y\r\n", "one http://a:*****@h1\r\ntwo http://h2:80/x@y\r\n"},
        // No password here: a port and a path, an IPv6 host, a header.
        {"GET http://127.0.0.1:8080//d/a:b@c HTTP/1.1\r\n", "GET http://127.0.0.1:8080//d/a:b@c HTTP/1.1\r\n"},
        {"Connected to [::1]:3128 for http://[::1]:3128/a@b\n", "Connected to [::1]:3128 for http://[::1]:3128/a@b\n"},
        {"From: me@example.com\r\n", "From: me@example.com\r\n"},
        {"no at sign: a:b c:d\n", "no at sign: a:b c:d\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(masked(c.in), c.want);
    }
}

TEST(WriteMasked, HidesTheRunsOwnSecretsWhereverTheyAppear)
{
    static const char password[] = "S3cret pw/x", proxy[] = "http://bob:pr0xy'pw@proxy:3128", shortone[] = "abc";
    const char *proxypw;
    size_t proxypwlength;
    ASSERT_TRUE(proxypassword(proxy, &proxypw, &proxypwlength));
    secretlist secrets = {{password, proxypw, shortone}, {strlen(password), proxypwlength, strlen(shortone)}, 3};
    const struct {
        std::string in, want;
    } cases[] = {
        {"bad password S3cret pw/x, twice: S3cret pw/xS3cret pw/x\n", "bad password *****, twice: *****\n"},
        {"proxy says pr0xy'pw\n", "proxy says *****\n"},
        {"http://bob:pr0xy'pw@proxy:3128", "http://bob:*****@proxy:3128"},
        // Too short to mask by itself: it would hide every "abc".
        {"abc and abcd\n", "abc and abcd\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(masked(c.in, &secrets), c.want);
    }
    char out[32];
    EXPECT_TRUE(masktext(&secrets, "pw is S3cret pw/x", out, sizeof out));
    EXPECT_STREQ(out, "pw is *****");
    EXPECT_FALSE(masktext(&secrets, std::string(40, 'a').c_str(), out, sizeof out));
    EXPECT_STREQ(out, "");
}

TEST(ProxyPassword, IsWhatComesBetweenTheFirstColonAndTheLastAt)
{
    const struct {
        const char *proxy;
        const char *want; // nullptr: none
    } cases[] = {
        {"http://u:pw@host:3128", "pw"},
        {"socks9://carol:pw@proxy", "pw"},
        {"u:pw@host", "pw"},
        {"http://u:p w/x\"@y@host", "p w/x\"@y"},
        {"u:a:b@host", "a:b"},
        {"http://host:3128", nullptr},
        {"http://u@host", nullptr},
        {"http://u:@host", nullptr},
        {"host", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.proxy);
        const char *password = nullptr;
        size_t length = 0;
        EXPECT_EQ(proxypassword(c.proxy, &password, &length), c.want != nullptr);
        if (c.want) {
            EXPECT_EQ(std::string(password, length), c.want);
        }
    }
}

// The trace looks like libcurl's own: a prefix once per call, bodies and TLS
// data left out.
TEST(TraceTransfer, WritesLibcurlsFormatMasked)
{
    char *data = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&data, &size);
    static const char password[] = "pw in text";
    secretlist secrets = {{password}, {strlen(password)}, 1};
    tracesink sink = {out, &secrets};
    auto call = [&](curl_infotype type, std::string text) {
        tracetransfer(nullptr, type, text.data(), text.size(), &sink);
    };
    call(CURLINFO_TEXT, "Connected to h\n");
    call(CURLINFO_TEXT, "Unsupported proxy syntax in 'u:pw in text@h'\n");
    call(CURLINFO_TEXT, "TLSv1.3 (OUT), TLS handshake, Client hello (1):\n");
    call(CURLINFO_HEADER_OUT, "GET / HTTP/1.1\r\nAuthorization: Basic YTpi\r\n\r\n");
    call(CURLINFO_HEADER_IN, "HTTP/1.1 200 OK\r\n");
    call(CURLINFO_DATA_IN, "body");
    call(CURLINFO_DATA_OUT, "body");
    call(CURLINFO_SSL_DATA_IN, "tls");
    call(CURLINFO_SSL_DATA_OUT, "tls");
    fclose(out);
    EXPECT_EQ(std::string(data, size), "* Connected to h\n"
                                       "* Unsupported proxy syntax in 'u:*****@h'\n"
                                       "> GET / HTTP/1.1\r\nAuthorization: Basic *****\r\n\r\n"
                                       "< HTTP/1.1 200 OK\r\n");
    free(data);
}

TEST(TlsRecordLine, IsRecognisedAndOtherInfoIsNot)
{
    const std::string tls[] = {"TLSv1.3 (OUT), TLS handshake, Client hello (1):\n",
                               "TLSv1.2 (IN), TLS header, Supplemental data (23):\n"};
    const std::string other[] = {"  Trying 127.0.0.1:443...\n", "SSL connection using TLSv1.3 / X\n",
                                 "ALPN: offers h2,http/1.1\n"};
    for (const auto &line : tls)
        EXPECT_TRUE(istlsrecordline(line.data(), line.size())) << line;
    for (const auto &line : other)
        EXPECT_FALSE(istlsrecordline(line.data(), line.size())) << line;
}

TEST(CanonicalName, LeavesOutEmptyAndDotComponents)
{
    const struct {
        const char *name;
        const char *want;
        bool thelist;
    } cases[] = {
        {"filelist", "filelist", true},
        {"./filelist", "filelist", true},
        {".//filelist", "filelist", true},
        {"/filelist", "filelist", true},
        {"././/./filelist", "filelist", true},
        {"filelist/", "filelist/", false},
        {"filelist/.", "filelist/", false},
        {"sub/filelist", "sub/filelist", false},
        {"filelist.old", "filelist.old", false},
        {"a//b/./c", "a/b/c", false},
        {".", "", false},
        {"", "", false},
        {"..filelist", "..filelist", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char out[256];
        EXPECT_TRUE(canonicalname(c.name, out, sizeof out));
        EXPECT_STREQ(out, c.want);
        EXPECT_EQ(isthelist(c.name), c.thelist);
    }
    char small[6];
    EXPECT_FALSE(canonicalname("./abcdef", small, sizeof small));
    EXPECT_STREQ(small, "");
    EXPECT_TRUE(canonicalname("./abcde", small, sizeof small));
    EXPECT_STREQ(small, "abcde");
}

// A copy's temporary name is its own name, a dot and six letters or digits
// that its last component alone decides: a leftover is found again by the
// next run, and a user's file of the same shape is not under it.
TEST(TemporaryName, DependsOnTheCopysNameAlone)
{
    char a[256], b[256], c[256];
    ASSERT_TRUE(temporaryname("notes", a, sizeof a));
    ASSERT_TRUE(temporaryname("notes", b, sizeof b));
    EXPECT_STREQ(a, b);
    ASSERT_TRUE(temporaryname("sub/dir/notes", c, sizeof c));
    EXPECT_EQ(std::string(c), "sub/dir/" + std::string(a));
    const std::string name(a);
    ASSERT_EQ(name.size(), 12u);
    EXPECT_EQ(name.substr(0, 6), "notes.");
    for (char ch : name.substr(6))
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(ch))) << name;
    EXPECT_NE(name, "notes.backup");
    ASSERT_TRUE(temporaryname("x", a, sizeof a));
    EXPECT_STRNE(a, "x.backup");
    // Names that differ in one byte differ in their marks.
    std::set<std::string> marks;
    for (const char *n : {"f000", "f001", "f010", "f100", "F000", "f00", "f0000"}) {
        ASSERT_TRUE(temporaryname(n, a, sizeof a));
        marks.insert(std::string(a).substr(std::string(a).size() - 6));
    }
    EXPECT_EQ(marks.size(), 7u);
    char small[12];
    EXPECT_FALSE(temporaryname("notes", small, sizeof small)); // 12 characters and the zero byte
}

// Each answer's header lines, as libcurl hands them over: the length is
// read one way or the answer is refused, with the cause. Every refused
// shape here is one that libcurl 7.88 itself reads as some length.
TEST(Framing, LengthSaidOneWayOnly)
{
    const struct {
        const char *what;
        std::vector<std::string> lines; // the status line first
        const char *wantwhy;            // "" when the length is clear
    } cases[] = {
        {"one length", {"HTTP/1.1 200 OK", "Content-Length: 23"}, ""},
        {"no length", {"HTTP/1.1 200 OK", "Content-Type: text/plain"}, ""},
        {"equal lengths in two fields", {"HTTP/1.1 200 OK", "Content-Length: 23", "content-length:23 "}, ""},
        {"equal lengths in a list", {"HTTP/1.1 200 OK", "Content-Length: 23, 23,23"}, ""},
        {"leading zeros are the same number", {"HTTP/1.1 200 OK", "Content-Length: 23", "Content-Length: 023"}, ""},
        {"the largest length", {"HTTP/1.1 200 OK", "Content-Length: 9223372036854775807"}, ""},
        {"differing fields (libcurl takes the last)", {"HTTP/1.1 200 OK", "Content-Length: 23", "Content-Length: 10"},
         "ambiguous length: Content-Length 23 and 10"},
        {"a differing list (libcurl takes the first)", {"HTTP/1.1 200 OK", "Content-Length: 23, 10"},
         "ambiguous length: Content-Length 23 and 10"},
        {"a third value differs", {"HTTP/1.1 200 OK", "Content-Length: 5", "Content-Length: 5, 7"},
         "ambiguous length: Content-Length 5 and 7"},
        {"a sign (libcurl reads the number)", {"HTTP/1.1 200 OK", "Content-Length: +23"},
         "invalid length: a Content-Length that is no decimal number"},
        {"digits, then letters (libcurl reads the digits)", {"HTTP/1.1 200 OK", "Content-Length: 10abc"},
         "invalid length: a Content-Length that is no decimal number"},
        {"hexadecimal (libcurl reads 0)", {"HTTP/1.1 200 OK", "Content-Length: 0x17"},
         "invalid length: a Content-Length that is no decimal number"},
        {"two numbers without a comma", {"HTTP/1.1 200 OK", "Content-Length: 1 0"},
         "invalid length: a Content-Length that is no decimal number"},
        {"an empty element", {"HTTP/1.1 200 OK", "Content-Length: 23,"},
         "invalid length: a Content-Length that is no decimal number"},
        {"empty", {"HTTP/1.1 200 OK", "Content-Length:"},
         "invalid length: a Content-Length that is no decimal number"},
        {"too large (libcurl reads no length)", {"HTTP/1.1 200 OK", "Content-Length: 9223372036854775808"},
         "invalid length: a Content-Length too large to read"},
        {"whitespace before the colon (libcurl reads no such field)", {"HTTP/1.1 200 OK", "Content-Length : 10"},
         "ambiguous length: whitespace between Content-Length and its colon"},
        {"folded onto a further line (libcurl reads the first)", {"HTTP/1.1 200 OK", "Content-Length: 10", " 23"},
         "ambiguous length: Content-Length folded onto a further line"},
        {"another field folded", {"HTTP/1.1 200 OK", "X-Note: a", "\tb", "Content-Length: 10"}, ""},
        {"chunked", {"HTTP/1.1 200 OK", "Transfer-Encoding: chunked"}, ""},
        {"a coding, then chunked", {"HTTP/1.1 200 OK", "Transfer-Encoding: gzip", "transfer-encoding: Chunked"}, ""},
        {"a coding alone: ended by the connection", {"HTTP/1.1 200 OK", "Transfer-Encoding: gzip"}, ""},
        {"chunked and a length (libcurl ignores the length)",
         {"HTTP/1.1 200 OK", "Content-Length: 10", "Transfer-Encoding: chunked"},
         "ambiguous length: both Transfer-Encoding and Content-Length"},
        {"a coding and a length", {"HTTP/1.1 200 OK", "Transfer-Encoding: gzip", "Content-Length: 10"},
         "ambiguous length: both Transfer-Encoding and Content-Length"},
        {"chunked twice in a list (libcurl takes it off once)", {"HTTP/1.1 200 OK", "Transfer-Encoding: chunked, chunked"},
         "ambiguous length: Transfer-Encoding names chunked twice"},
        {"chunked twice in two fields", {"HTTP/1.1 200 OK", "Transfer-Encoding: chunked", "Transfer-Encoding: chunked"},
         "ambiguous length: Transfer-Encoding names chunked twice"},
        {"chunked not last (libcurl reads chunks)", {"HTTP/1.1 200 OK", "Transfer-Encoding: chunked, gzip"},
         "ambiguous length: Transfer-Encoding names chunked before another coding"},
        {"chunked not last, over two fields", {"HTTP/1.1 200 OK", "Transfer-Encoding: chunked", "Transfer-Encoding: gzip"},
         "ambiguous length: Transfer-Encoding names chunked before another coding"},
        {"chunked in an HTTP/1.0 answer (libcurl reads chunks)", {"HTTP/1.0 200 OK", "Transfer-Encoding: chunked"},
         "ambiguous length: Transfer-Encoding in an HTTP/1.0 answer"},
        {"a length in an HTTP/1.0 answer", {"HTTP/1.0 200 OK", "Content-Length: 23"}, ""},
        {"whitespace before the colon of Transfer-Encoding", {"HTTP/1.1 200 OK", "Transfer-Encoding : chunked"},
         "ambiguous length: whitespace between Transfer-Encoding and its colon"},
        {"an interim answer's length counts for nothing",
         {"HTTP/1.1 103 Early Hints", "Content-Length: 5", "", "HTTP/1.1 200 OK", "Content-Length: 23"}, ""},
        {"a proxy's answer to CONNECT counts for nothing",
         {"HTTP/1.1 200 Connection established", "Transfer-Encoding: chunked", "", "HTTP/1.1 200 OK",
          "Content-Length: 23"}, ""},
        {"HTTP/2", {"HTTP/2 200", "content-length: 23"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        framing f;
        for (const auto &text : c.lines) {
            std::string line = text + "\r\n";
            if (line.rfind("HTTP/", 0) == 0)
                startframing(&f, line.data(), line.size());
            else if (!text.empty())
                noteframing(&f, line.data(), line.size());
        }
        char why[128] = "";
        EXPECT_EQ(framingclear(&f, why, sizeof why), c.wantwhy[0] == '\0');
        EXPECT_STREQ(why, c.wantwhy);
    }
}

// Trailers follow the body of a chunked answer: its length is settled.
TEST(Framing, TrailersCountForNothing)
{
    framing f;
    const std::string lines[] = {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n"};
    startframing(&f, lines[0].data(), lines[0].size());
    noteframing(&f, lines[1].data(), lines[1].size());
    char why[128] = "";
    ASSERT_TRUE(framingclear(&f, why, sizeof why));
    const std::string trailer = "Content-Length: 10\r\n";
    noteframing(&f, trailer.data(), trailer.size());
    EXPECT_TRUE(framingclear(&f, why, sizeof why));
    EXPECT_STREQ(why, "");
}

// no_proxy as libcurl 7.88 reads it.
TEST(NoProxyFor, MatchesHostsDomainsAndNetworks)
{
    const struct {
        const char *host, *noproxy;
        bool want;
    } cases[] = {
        {"a.example.com", "*", true},
        {"a.example.com", "", false},
        {"a.example.com", "example.com", true},
        {"a.example.com", ".example.com", true},
        {"a.example.com", "example.com.", true},
        {"A.Example.COM", "example.com", true},
        {"example.com", "example.com", true},
        {"example.com.", "example.com", true},
        {"notexample.com", "example.com", false},
        {"example.com", "a.example.com", false},
        {"a.example.com", "other.org, example.com", true},
        {"a.example.com", "other.org example.com", true},
        {"a.example.com", ",,other.org,,", false},
        {"a.example.com", "localhost,*", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.0/8", true},
        {"127.0.0.1", "10.0.0.0/8", false},
        {"127.0.0.1", "127.0.0.10", false},
        {"127.0.0.1", ".0.0.1", false},
        {"10.1.2.3", "10.1.2.0/24,192.168.0.0/16", true},
        {"10.1.3.3", "10.1.2.0/24", false},
        {"10.1.2.3", "10.1.2.3/32", true},
        {"10.1.2.3", "10.1.2.3/33", false},
        {"[::1]", "::1", true},
        {"[::1]", "::2", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " / " + c.noproxy);
        EXPECT_EQ(noproxyfor(c.host, c.noproxy), c.want);
    }
}

// Which variable libcurl takes its proxy from, and whether that proxy takes
// credentials in clear.
TEST(EnvironmentProxy, IsTheVariableThatLibcurlReads)
{
    static const char *variables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                      "ALL_PROXY",  "no_proxy",    "NO_PROXY",    "HTTP_PROXY"};
    const struct {
        const char *what;
        std::map<std::string, std::string> env;
        bool https;
        const char *want; // nullptr: none
        bool wantclear;
    } cases[] = {
        {"none set", {}, false, nullptr, false},
        {"http_proxy for http", {{"http_proxy", "http://u:p@h:1"}, {"https_proxy", "x:2"}}, false, "http://u:p@h:1", true},
        {"https_proxy for https", {{"http_proxy", "x:1"}, {"https_proxy", "u:p@h:2"}}, true, "u:p@h:2", true},
        {"HTTPS_PROXY for https", {{"HTTPS_PROXY", "https://u:p@h:2"}}, true, "https://u:p@h:2", false},
        {"HTTP_PROXY is never read", {{"HTTP_PROXY", "u:p@h:1"}}, false, nullptr, false},
        {"all_proxy after the scheme's", {{"all_proxy", "u@h:3"}, {"ALL_PROXY", "x:4"}}, true, "u@h:3", true},
        {"ALL_PROXY last", {{"ALL_PROXY", "http://h:4"}}, false, "http://h:4", false},
        {"an empty one counts as unset", {{"http_proxy", ""}, {"all_proxy", "HTTP://u:p@h:3"}}, false,
         "HTTP://u:p@h:3", true},
        {"a socks proxy is no http proxy", {{"all_proxy", "socks5://u:p@h:3"}}, false, "socks5://u:p@h:3", false},
        {"no_proxy names the host", {{"http_proxy", "u:p@h:1"}, {"no_proxy", "origin.example"}}, false, nullptr,
         false},
        {"NO_PROXY when no_proxy is empty", {{"http_proxy", "u:p@h:1"}, {"no_proxy", ""}, {"NO_PROXY", "*"}}, false,
         nullptr, false},
        {"no_proxy first", {{"http_proxy", "u:p@h:1"}, {"no_proxy", "other"}, {"NO_PROXY", "*"}}, false,
         "u:p@h:1", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const char *variable : variables)
            unsetenv(variable);
        for (const auto &[name, value] : c.env)
            setenv(name.c_str(), value.c_str(), 1);
        const char *got = environmentproxy("origin.example", c.https);
        EXPECT_EQ(got ? std::string(got) : "(none)", c.want ? std::string(c.want) : "(none)");
        EXPECT_EQ(environmentproxyinclear("origin.example", c.https), c.wantclear);
    }
    for (const char *variable : variables)
        unsetenv(variable);
}

// The pace over a window of 10 seconds at 100 bytes a second: from the
// tenth second on, the last 10 to 11 seconds (whole seconds from the start)
// must hold 1000 bytes.
TEST(Pace, FailsWhenTheWindowHoldsTooFewBytes)
{
    struct event {
        double at;
        uint64_t bytes; // bytes that arrive then; ignored by a check
        int check;      // -1: an arrival; 0 or 1: a check that wants pacefailed to be this
    };
    const struct {
        const char *what;
        std::vector<event> events;
    } cases[] = {
        {"nothing at all", {{9.99, 0, 0}, {10.0, 0, 1}}},
        {"a burst, then nothing", {{0.5, 1000, -1}, {10.0, 0, 0}, {10.99, 0, 0}, {11.0, 0, 1}}},
        {"one byte short", {{0.5, 999, -1}, {10.0, 0, 1}}},
        {"headers first, a body later: the headers leave the window first",
         {{0.1, 300, -1}, {9.5, 700, -1}, {10.5, 0, 0}, {10.99, 0, 0}, {11.0, 0, 1}}},
        {"101 bytes a second",
         {{0.5, 101, -1},  {1.5, 101, -1},  {2.5, 101, -1},  {3.5, 101, -1},  {4.5, 101, -1},
          {5.5, 101, -1},  {6.5, 101, -1},  {7.5, 101, -1},  {8.5, 101, -1},  {9.5, 101, -1},
          {10.2, 0, 0},    {10.5, 101, -1}, {11.5, 101, -1}, {12.5, 101, -1}, {12.9, 0, 0}}},
        {"99 bytes a second",
         {{0.5, 99, -1}, {1.5, 99, -1}, {2.5, 99, -1}, {3.5, 99, -1}, {4.5, 99, -1}, {5.5, 99, -1},
          {6.5, 99, -1}, {7.5, 99, -1}, {8.5, 99, -1}, {9.5, 99, -1}, {10.2, 0, 1}}},
        {"a burst, a long silence, a burst", {{0.5, 5000, -1}, {40.0, 5000, -1}, {40.5, 0, 0}, {51.0, 0, 1}}},
    };
    static pacewatch watch; // large: kept off the stack
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        resetpace(&watch, {10, 100});
        startpace(&watch, 1000.0);
        for (const auto &e : c.events) {
            SCOPED_TRACE(e.at);
            if (e.check < 0) {
                countbytes(&watch, e.bytes, 1000.0 + e.at);
                continue;
            }
            uint64_t inwindow = 0;
            EXPECT_EQ(pacefailed(&watch, 1000.0 + e.at, &inwindow), e.check == 1);
        }
    }
    // Before the request went out, nothing counts and nothing is judged.
    resetpace(&watch, {10, 100});
    countbytes(&watch, 5000, 1000.0);
    uint64_t inwindow = 0;
    EXPECT_FALSE(pacefailed(&watch, 2000.0, &inwindow));
    startpace(&watch, 2000.0);
    EXPECT_TRUE(pacefailed(&watch, 2010.0, &inwindow));
    EXPECT_EQ(inwindow, 0u);
}
