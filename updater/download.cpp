#include "download.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "copyqueue.h"
#include "durability.h"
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
// it came; the system log's line quotes and escapes it.
static void notereason(const char *line, size_t size, char *reason, size_t reasonsize)
{
    const char *end = line + size;
    const char *at = static_cast<const char *>(memchr(line, ' ', size));
    if (!at || (at = static_cast<const char *>(memchr(at + 1, ' ', static_cast<size_t>(end - at - 1)))) == nullptr) {
        reason[0] = '\0';
        return;
    }
    size_t n = 0;
    for (at++; at < end && *at != '\r' && *at != '\n' && n + 1 < reasonsize; at++)
        reason[n++] = *at;
    reason[n] = '\0';
}

// CURLOPT_HEADERFUNCTION: each header line of the answer, the status lines
// of a proxy's CONNECT included.
static size_t noteheader(char *line, size_t size, size_t nitems, void *userp)
{
    answer *ans = static_cast<answer *>(userp);
    size_t length = size * nitems;
    keeppace(ans, length);
    notecarrier(ans->curl, &ans->tls);
    if (length > 5 && memcmp(line, "HTTP/", 5) == 0)
        notereason(line, length, ans->reason, sizeof ans->reason);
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

// Why the file for the body of name could not be made beside its copy. The
// line names the file; the words here name no text of the list or the
// command line, which only the line's quotes may carry.
static void whynobodyfile(const char *name, int err, downloadnote *note)
{
    // A name that begins with a slash lies in the local directory too.
    while (*name == '/')
        name++;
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

    // Ask only for a file newer than our copy. Without a copy the condition
    // is cleared: one left on the handle by an earlier download would
    // otherwise make a missing file look unchanged. A directory under the
    // copy's name is no copy: its time would have the file answered 304,
    // current for good, though it can never be put in place.
    struct stat local;
    body->hadcopy = stat(body->copypath, &local) == 0 && !S_ISDIR(local.st_mode);
    if (body->hadcopy) {
        curl_easy_setopt(curl, CURLOPT_TIMECONDITION, static_cast<long>(CURL_TIMECOND_IFMODSINCE));
        curl_easy_setopt(curl, CURLOPT_TIMEVALUE, static_cast<long>(local.st_mtime));
    } else {
        curl_easy_setopt(curl, CURLOPT_TIMECONDITION, static_cast<long>(CURL_TIMECOND_NONE));
    }

    answer ans = {curl, {nullptr, 0}, "", 0, 0, 0, false, 0, {}};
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
        // libcurl reports 304 also for a 200 whose Last-Modified is not
        // newer than our copy: it reads no body then.
        if (note->status == 304)
            result = DOWNLOAD_UNCHANGED;
        // Any other status below 400 (a redirection, 204, 206) is no
        // failure, but its body is not the file.
        if (keep && cutwithoutclosealert(curl, &ans.tls)) {
            keep = false;
            result = CURLE_PARTIAL_FILE;
            composetext(note->why, sizeof note->why,
                        "body ended without the server's TLS closure alert: it may be cut short");
        }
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
    if (body.fd < 0 || placeforced(&body, forcingof(body.fd)))
        return result;
    note->err = body.error ? body.error : errno;
    composetext(note->why, sizeof note->why, "%s (%s)",
                body.error ? "cannot force the new copy to the disk" : "cannot put the new copy in place",
                strerror(note->err));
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
