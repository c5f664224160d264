// One conditional download: the request, what its answer says, and where
// its body goes.

#include "download.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "copyqueue.h"
#include "descriptors.h"
#include "framing.h"
#include "proxyenv.h"
#include "stopsignal.h"
#include "text.h"
#include "tlsend.h"

// The URL handle for a request URL that starts with baseurl. The path is
// handed over percent-encoded, so that a space, '#', '?' or '%' in a
// directory or a name reaches the server as the same byte and not as a
// malformed URL, a fragment or a query.
static CURLU *requesttarget(const char *baseurl, const char *url)
{
    CURLU *target = curl_url();
    if (!target)
        return nullptr;
    // baseurl ends with the slash that begins the path.
    const char *path = url + strlen(baseurl) - 1;
    if (curl_url_set(target, CURLUPART_URL, baseurl, 0) != CURLUE_OK ||
        curl_url_set(target, CURLUPART_PATH, path, CURLU_URLENCODE) != CURLUE_OK) {
        curl_url_cleanup(target);
        return nullptr;
    }
    return target;
}

// What one transfer learns from its answer while it arrives.
struct answer {
    CURL *curl;
    tlsnote tls;      // the TLS session that carries it
    char reason[128]; // the reason phrase of its last status line
    int socketerror;  // errno of a connection's socket that could not be made
    bool inhead;      // between a status line and the empty line that ends its header lines
    framing framed;   // what the header lines since its last status line say of its length
    char ambiguous[128]; // why that length was refused; "" when it was not
    double begun;     // when the transfer began, on the pace clock
    uint64_t bodybytes; // the body's bytes that the pace has counted
    bool stalled;     // the transfer fell below the pace (ctx->stall)
    uint64_t inwindow; // the bytes of the window when it did
    pacewatch pace;
};

// Counts bytes of the answer for its pace. The pace starts when the request
// went out (libcurl's time from the transfer's start to then, known once it
// has gone): setting up the connection has a limit of its own.
static void keeppace(answer *ans, uint64_t bytes)
{
    if (!ans->pace.started) {
        curl_off_t pretransfer = 0;
        if (curl_easy_getinfo(ans->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) != CURLE_OK || pretransfer <= 0)
            return;
        startpace(&ans->pace, ans->begun + static_cast<double>(pretransfer) / 1e6);
    }
    countbytes(&ans->pace, bytes, paceclock());
}

// Keeps the reason phrase of a status line ("HTTP/1.1 404 Not Found") as
// it came; the system log's line quotes and escapes it. One too long to
// keep whole is not kept: the line would quote a cut phrase as the
// server's.
static void notereason(const char *line, size_t size, char *reason, size_t reasonsize)
{
    const char *end = line + size;
    const char *at = static_cast<const char *>(memchr(line, ' ', size));
    reason[0] = '\0';
    if (!at || (at = static_cast<const char *>(memchr(at + 1, ' ', static_cast<size_t>(end - at - 1)))) == nullptr)
        return;
    size_t n = 0;
    for (at++; at < end && *at != '\r' && *at != '\n'; at++) {
        if (n + 1 >= reasonsize) {
            reason[0] = '\0';
            return;
        }
        reason[n++] = *at;
    }
    reason[n] = '\0';
}

// At the end of an answer's header lines: false when it has a body whose
// length can be read more than one way. Such a body is never stored, and
// the connection that carried it is not used again: where its body ends
// is where the next answer on it would begin.
static bool lengthclear(answer *ans)
{
    long status = 0;
    curl_easy_getinfo(ans->curl, CURLINFO_RESPONSE_CODE, &status);
    // 0: a proxy's answer to CONNECT, which the tunnel follows. 1xx, 204
    // and 304 end with their header lines (RFC 9112 section 6.3); libcurl
    // reads no body of 400 and above and closes the connection.
    if (status < 200 || status == 204 || status == 304 || status >= 400)
        return true;
    return framingclear(&ans->framed, ans->ambiguous, sizeof ans->ambiguous);
}

// CURLOPT_HEADERFUNCTION: each header line of the answer, the status lines
// of a proxy's CONNECT and of interim (1xx) answers included. A return
// other than the line's length ends the transfer (CURLE_WRITE_ERROR)
// before any of the body is read.
static size_t noteheader(char *line, size_t size, size_t nitems, void *userp)
{
    answer *ans = static_cast<answer *>(userp);
    size_t length = size * nitems;
    keeppace(ans, length);
    notecarrier(ans->curl, &ans->tls);
    // Only the first line of an answer is its status line: libcurl takes
    // a later line that begins with "HTTP/" for a field, and so must we,
    // or the lengths before it would be forgotten.
    if (!ans->inhead && length > 5 && memcmp(line, "HTTP/", 5) == 0) {
        ans->inhead = true;
        notereason(line, length, ans->reason, sizeof ans->reason);
        startframing(&ans->framed, line, length);
    } else if (length > 0 && (line[0] == '\r' || line[0] == '\n')) {
        ans->inhead = false;
        if (!ans->framed.ended && !lengthclear(ans))
            return 0;
    } else {
        noteframing(&ans->framed, line, length);
    }
    return length;
}

// CURLOPT_OPENSOCKETFUNCTION: the socket that libcurl would make, with the
// reason kept when there is none. Without a descriptor left, libcurl would
// report a server that cannot be reached.
static curl_socket_t opensocket(void *userp, curlsocktype, struct curl_sockaddr *address)
{
    answer *ans = static_cast<answer *>(userp);
    int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0)
        ans->socketerror = errno;
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// CURLOPT_XFERINFOFUNCTION: libcurl calls it while data flows and about
// once a second while it waits (name lookup, connection, a silent server),
// so a stop signal, or a transfer that falls below the pace, ends the
// transfer within about a second. Header lines are counted as they come,
// the body here.
static int checkprogress(void *userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t)
{
    if (stoprequested())
        return 1;
    answer *ans = static_cast<answer *>(userp);
    // Called with nothing new too: that starts the pace of a server that
    // sends nothing at all.
    uint64_t body = dlnow > 0 ? static_cast<uint64_t>(dlnow) : 0;
    keeppace(ans, body > ans->bodybytes ? body - ans->bodybytes : 0);
    if (ans->pace.started)
        ans->bodybytes = body;
    ans->stalled = pacefailed(&ans->pace, paceclock(), &ans->inwindow);
    return ans->stalled;
}

// The server's clock when it answered: its Date, or -1 when the answer
// carries none that parses.
static time_t serverdate(CURL *curl)
{
    struct curl_header *date = nullptr;
    if (curl_easy_header(curl, "Date", 0, CURLH_HEADER, -1, &date) != CURLHE_OK)
        return -1;
    return curl_getdate(date->value, nullptr);
}

// The time that a new copy is given, which the next run sends back as
// If-Modified-Since: the whole second before the request went out, not when
// its body arrived, so that a change that the server makes while the body is
// on its way, or later in the same second as the request, is newer than the
// copy. The server compares it with its own file times, so when its clock
// is behind ours, the second before its Date is taken instead: a clock of
// ours that runs ahead would otherwise hide every change made on the server
// within that lead. A Date before 2000 comes from a clock that was never
// set, not one that lags: the copy would take a time older than the file
// and be fetched again each run, so our own clock dates it.
static time_t copytime(time_t requested, time_t date)
{
    time_t copy = requested - 1;
    if (date >= EARLIEST_DATE && date - 1 < copy)
        copy = date - 1;
    return copy;
}

// The If-Modified-Since header line for a copy modified at t, in the HTTP
// date format (IMF-fixdate, RFC 9110 section 5.6.7): "Sun, 06 Nov 1994
// 08:49:37 GMT", in English whatever the locale. False for a time that the
// format cannot hold.
static bool composecondition(time_t t, char *line, size_t size)
{
    static const char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm;
    if (!gmtime_r(&t, &tm) || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999)
        return false;
    return composetext(line, size, "If-Modified-Since: %s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                       tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Why the file for the body of name could not be made beside its copy. The
// line names the file; the words here name no text of the list or the
// command line, which only the line's quotes may carry.
static void whynobodyfile(const char *name, int err, downloadnote *note)
{
    name = withinlocaldir(name);
    if (err == ENOENT && strchr(name, '/'))
        composetext(note->why, sizeof note->why, "its local subdirectory is missing (%s)", strerror(err));
    else if (err == ENOENT)
        composetext(note->why, sizeof note->why, "the local directory is missing (%s)", strerror(err));
    else
        composetext(note->why, sizeof note->why, "cannot make a file for the body beside the copy (%s)",
                    strerror(err));
}

// Why a transfer failed: the server's (or the proxy's) answer where there
// was one, libcurl's own words where there was none.
static void whytransferfailed(CURL *curl, CURLcode code, const answer *ans, const char *error, downloadnote *note)
{
    long connectcode = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectcode);
    const char *detail = error[0] ? error : curl_easy_strerror(code);
    // A proxy answers a CONNECT, which leaves no response code, or says 407.
    bool byproxy = note->status == 407 || (note->status == 0 && connectcode >= 400);
    long answered = note->status ? note->status : connectcode;
    if (code == CURLE_HTTP_RETURNED_ERROR && answered >= 400) {
        composetext(note->why, sizeof note->why, "%s answered %ld", byproxy ? "proxy" : "server", answered);
        composetext(note->reason, sizeof note->reason, "%s", ans->reason);
    } else if (code == CURLE_OPERATION_TIMEDOUT)
        composetext(note->why, sizeof note->why, "stalled: %s", detail);
    else if (code == CURLE_PARTIAL_FILE)
        composetext(note->why, sizeof note->why, "body cut short: %s", detail);
    else
        composetext(note->why, sizeof note->why, "%s", detail);
}

// Notes whether the request went out over plain http: it carried the
// credentials in clear.
static void notecredentials(const updatectx *ctx, CURL *curl, downloadnote *note)
{
    long sent = 0;
    curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &sent);
    note->plaincredentials = !ctx->usessl && sent > 0;
    // The proxy of -b takes its credentials in clear unless it speaks TLS
    // itself ("https://"), whether or not the request to the server does;
    // without -b, so does an http proxy that the environment names with
    // credentials.
    bool proxycredentials = ctx->proxyhost && (ctx->proxyuserpwd[0] || strchr(ctx->proxyhost, '@'));
    bool inclear = ctx->proxyhost ? proxycredentials && strncasecmp(ctx->proxyhost, "https://", 8) != 0
                                  : environmentproxyinclear(ctx->host, ctx->usessl);
    note->plainproxycredentials = inclear && sent > 0;
}

// Notes a server whose clock is behind its own files: the copy's time
// comes before the file's Last-Modified then, so each run fetches the file
// again.
static void noteclock(CURL *curl, time_t date, downloadnote *note)
{
    struct curl_header *modified = nullptr;
    if (date < EARLIEST_DATE || curl_easy_header(curl, "Last-Modified", 0, CURLH_HEADER, -1, &modified) != CURLHE_OK)
        return;
    time_t lastmodified = curl_getdate(modified->value, nullptr);
    note->clockbehind = lastmodified > 0 && date < lastmodified;
}

int fetchbody(updatectx *ctx, const char *name, bodyfile *body, downloadnote *note)
{
    memset(note, 0, sizeof *note);
    body->fd = -1;
    if (hasdotdot(name)) {
        composetext(note->why, sizeof note->why, "name refused: it has a \"..\" component");
        return CURLE_URL_MALFORMAT;
    }

    // The run works inside the local directory, but refuses what would be
    // too long a text there as anywhere: the paths by the local directory's
    // own name.
    char url[256];
    char localpath[256];
    char temppath[256];
    if (!composetext(url, sizeof url, "%s%s/%s", ctx->baseurl, ctx->remotedir, name) ||
        !composetext(localpath, sizeof localpath, "%s/%s", ctx->localdir, name) ||
        !composetext(temppath, sizeof temppath, "%s/%s.XXXXXX", ctx->localdir, name)) {
        composetext(note->why, sizeof note->why, "name refused: its URL or path would be over 255 characters");
        return CURLE_URL_MALFORMAT;
    }

    CURLU *target = requesttarget(ctx->baseurl, url);
    if (!target) {
        composetext(note->why, sizeof note->why, "name refused: libcurl takes no such URL");
        return CURLE_URL_MALFORMAT;
    }

    // The body's file lies in the copy's directory: a rename, or a link,
    // stays within one file system.
    char buffer[BODY_BUFFER_SIZE];
    if (!openbody(name, buffer, sizeof buffer, body)) {
        note->err = errno;
        whynobodyfile(name, errno, note);
        curl_url_cleanup(target);
        return CURLE_WRITE_ERROR;
    }

    CURL *curl = ctx->curl;
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_CURLU, target);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writebody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);

    // Ask only for a file newer than our copy. A directory under the copy's
    // name is no copy: its time would have the file answered 304, current
    // for good, though it can never be put in place. The condition is a
    // header of ours, not libcurl's time condition (which stays unset):
    // under that, libcurl would itself turn a 200 whose Last-Modified is
    // not newer than the copy, or does not parse, into a 304 and drop its
    // body; the server's status decides. The header goes to the server
    // alone, never into a proxy's CONNECT, and leaves the handle with this
    // transfer: a download without a copy asks unconditionally.
    struct stat local;
    struct stat itself;
    bool found = stat(body->copypath, &local) == 0;
    body->hadcopy = found && !S_ISDIR(local.st_mode);
    // A link to a directory is replaced by the rename like any file.
    body->copyisdir = found && S_ISDIR(local.st_mode) && lstat(body->copypath, &itself) == 0 &&
                      S_ISDIR(itself.st_mode);
    char condition[64];
    struct curl_slist conditionheader = {condition, nullptr};
    const bool conditional = body->hadcopy && composecondition(local.st_mtime, condition, sizeof condition);
    curl_easy_setopt(curl, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, conditional ? &conditionheader : nullptr);

    answer ans = {curl, {nullptr, 0}, "", 0, false, {}, "", 0, 0, false, 0, {}};
    resetpace(&ans.pace, ctx->stall);
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, noteheader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ans);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, opensocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &ans);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkprogress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ans);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    const time_t requested = time(nullptr);
    ans.begun = paceclock();
    CURLcode code = curl_easy_perform(curl);
    releasecarrier(&ans.tls);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_CURLU, nullptr);
    curl_url_cleanup(target);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &note->status);
    notecredentials(ctx, curl, note);

    int result = code;
    bool keep = false;
    if (code == CURLE_OK) {
        keep = note->status == 200;
        // A 304 says that our copy is current. Without a condition there is
        // no copy that it could speak of: a server (or a proxy) that sends
        // it is broken, and the file is not current.
        if (note->status == 304 && conditional) {
            result = DOWNLOAD_UNCHANGED;
        } else if (note->status == 304) {
            result = CURLE_WEIRD_SERVER_REPLY;
            composetext(note->why, sizeof note->why, "server answered 304 to a request without If-Modified-Since");
        }
        // Any other status below 400 (a redirection, 204, 206) is no
        // failure, but its body is not the file.
        if (keep && cutwithoutclosealert(curl, &ans.tls)) {
            keep = false;
            result = CURLE_PARTIAL_FILE;
            composetext(note->why, sizeof note->why,
                        "body ended without the server's TLS closure alert: it may be cut short");
        }
    } else if (code == CURLE_WRITE_ERROR && ans.ambiguous[0]) {
        // Refused as a body cut short is: the server's answer is broken.
        result = CURLE_WEIRD_SERVER_REPLY;
        composetext(note->why, sizeof note->why, "%s", ans.ambiguous);
    } else if (code == CURLE_WRITE_ERROR && body->error) {
        composetext(note->why, sizeof note->why, "cannot write the body to its file (%s)", strerror(body->error));
    } else if (code == CURLE_COULDNT_CONNECT && (ans.socketerror == EMFILE || ans.socketerror == ENFILE)) {
        // Nothing was sent: a failure of ours, not the server's.
        result = CURLE_WRITE_ERROR;
        note->err = ans.socketerror;
        composetext(note->why, sizeof note->why, "no file descriptor left for the connection (%s)",
                    strerror(ans.socketerror));
    } else if (code == CURLE_ABORTED_BY_CALLBACK && stoprequested()) {
        composetext(note->why, sizeof note->why, "stopped");
    } else if (code == CURLE_ABORTED_BY_CALLBACK && ans.stalled) {
        result = CURLE_OPERATION_TIMEDOUT;
        composetext(note->why, sizeof note->why, "stalled: %llu bytes in the last %d s, below %d a second",
                    static_cast<unsigned long long>(ans.inwindow), ctx->stall.seconds, ctx->stall.rate);
    } else if (code != CURLE_HTTP_RETURNED_ERROR && descriptorroom() < DOWNLOAD_DESCRIPTORS) {
        // A name lookup, a TLS handshake or a new connection that found no
        // descriptor left says so only in its own words: "Could not resolve
        // host", a certificate file that does not open.
        result = CURLE_WRITE_ERROR;
        note->err = EMFILE;
        whytransferfailed(curl, code, &ans, error, note);
        char detail[sizeof note->why];
        memcpy(detail, note->why, sizeof detail);
        if (!composetext(note->why, sizeof note->why, "too few file descriptors left for a download (%s)", detail))
            composetext(note->why, sizeof note->why, "too few file descriptors left for a download");
    } else {
        whytransferfailed(curl, code, &ans, error, note);
    }
    const time_t date = serverdate(curl);
    body->copytime = copytime(requested, date);
    note->clockfarbehind = date != -1 && date < EARLIEST_DATE;
    if (keep)
        noteclock(curl, date, note);
    // A body cut short arrives as result 18, a failed write as 23; a failed
    // last write, or data that may not reach the file, is found here:
    // none of them may take the place of a good copy.
    if (keep && !finishbody(body)) {
        keep = false;
        result = CURLE_WRITE_ERROR;
        note->err = body->error;
        composetext(note->why, sizeof note->why, "cannot write the body to its file (%s)", strerror(body->error));
    }
    if (!keep)
        dropbody(body);
    return result;
}

int downloadurl(updatectx *ctx, const char *name, downloadnote *note)
{
    bodyfile body;
    int result = fetchbody(ctx, name, &body, note);
    if (body.fd < 0)
        return result;
    renamesince renames = {};
    queueresult placed;
    if (placeone(&body, name, &renames, &placed))
        return result;
    // A second stop signal drops the copy before it is put in place.
    if (!placed.error)
        return CURLE_ABORTED_BY_CALLBACK;
    note->err = placed.error;
    describeplacing(&placed, note->why, sizeof note->why);
    return CURLE_WRITE_ERROR;
}

int fetchlist(updatectx *ctx, bodyfile *newlist, downloadnote *note)
{
    int result = fetchbody(ctx, "filelist", newlist, note);
    // Forced now, so that a disk that fails ends the run here, before any
    // listed file is asked for.
    if (newlist->fd < 0 || forcebody(newlist))
        return result;
    note->err = newlist->error;
    composetext(note->why, sizeof note->why, "cannot force the new list to the disk (%s)", strerror(newlist->error));
    dropbody(newlist);
    return CURLE_WRITE_ERROR;
}
