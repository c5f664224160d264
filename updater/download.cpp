#include "download.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include "tempfile.h"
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
};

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
    notecarrier(ans->curl, &ans->tls);
    if (length > 5 && memcmp(line, "HTTP/", 5) == 0)
        notereason(line, length, ans->reason, sizeof ans->reason);
    return length;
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
// within that lead.
static time_t copytime(time_t requested, time_t date)
{
    time_t copy = requested - 1;
    if (date > 0 && date - 1 < copy)
        copy = date - 1;
    return copy;
}

// Why a temporary file could not be made beside the copy of name.
static void whynotemporary(const updatectx *ctx, const char *name, int err, downloadnote *note)
{
    const char *slash = strrchr(name, '/');
    if (err == ENOENT && slash)
        composetext(note->why, sizeof note->why, "local directory %.*s/ missing (%s)",
                    static_cast<int>(slash - name), name, strerror(err));
    else if (err == ENOENT)
        composetext(note->why, sizeof note->why, "local directory %s missing (%s)", ctx->localdir, strerror(err));
    else
        composetext(note->why, sizeof note->why, "cannot create a temporary file beside the copy (%s)",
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
}

// Notes a server whose clock is behind its own files: the copy's time
// comes before the file's Last-Modified then, so each run fetches the file
// again.
static void noteclock(CURL *curl, time_t date, downloadnote *note)
{
    struct curl_header *modified = nullptr;
    if (date <= 0 || curl_easy_header(curl, "Last-Modified", 0, CURLH_HEADER, -1, &modified) != CURLHE_OK)
        return;
    time_t lastmodified = curl_getdate(modified->value, nullptr);
    note->clockbehind = lastmodified > 0 && date < lastmodified;
}

// One download. A new body is put in place at once, or, with heldpath, its
// temporary file is left where it is and its path copied into heldpath, or,
// with queue, it joins the queue of copies that are put in place together.
static int fetch(updatectx *ctx, const char *name, char *heldpath, copyqueue *queue, downloadnote *note)
{
    memset(note, 0, sizeof *note);
    if (heldpath)
        heldpath[0] = '\0';
    if (hasdotdot(name)) {
        composetext(note->why, sizeof note->why, "name refused: it has a \"..\" component");
        return CURLE_URL_MALFORMAT;
    }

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

    // The temporary file lies beside the local copy: rename(2) is atomic only
    // within one file system.
    char streambuffer[STREAM_BUFFER_SIZE];
    bodyfile body;
    if (!opentemporary(temppath, streambuffer, sizeof streambuffer, &body)) {
        whynotemporary(ctx, name, errno, note);
        curl_url_cleanup(target);
        return CURLE_WRITE_ERROR;
    }

    CURL *curl = ctx->curl;
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_CURLU, target);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writebody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);

    // Ask only for a file newer than our copy. Without a copy the condition
    // is cleared: one left on the handle by an earlier download would
    // otherwise make a missing file look unchanged.
    struct stat local;
    if (stat(localpath, &local) == 0) {
        curl_easy_setopt(curl, CURLOPT_TIMECONDITION, static_cast<long>(CURL_TIMECOND_IFMODSINCE));
        curl_easy_setopt(curl, CURLOPT_TIMEVALUE, static_cast<long>(local.st_mtime));
    } else {
        curl_easy_setopt(curl, CURLOPT_TIMECONDITION, static_cast<long>(CURL_TIMECOND_NONE));
    }

    answer ans = {curl, {nullptr, 0}, ""};
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, noteheader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ans);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    const time_t requested = time(nullptr);
    CURLcode code = curl_easy_perform(curl);
    releasecarrier(&ans.tls);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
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
    } else if (code == CURLE_WRITE_ERROR && body.error) {
        composetext(note->why, sizeof note->why, "cannot write the body to its temporary file (%s)",
                    strerror(body.error));
    } else {
        whytransferfailed(curl, code, &ans, error, note);
    }
    const time_t date = serverdate(curl);
    body.copytime = copytime(requested, date);
    if (keep)
        noteclock(curl, date, note);
    // A body cut short arrives as result 18; a failed last write, or data
    // that may not be on the disk, as a failed close: neither may take the
    // place of a good copy. Only a body that is kept is forced to the disk,
    // at once or with its queue.
    const bool queued = keep && queue;
    const bool closed = queued ? queuetemporary(&body, temppath, localpath, name, queue)
                               : closetemporary(&body, keep);
    if (queued && closed)
        return result;
    if (!closed && keep) {
        keep = false;
        result = CURLE_WRITE_ERROR;
        composetext(note->why, sizeof note->why, "cannot write the body and force it to the disk (%s)",
                    strerror(body.error));
    }
    if (keep && heldpath) {
        memcpy(heldpath, temppath, sizeof temppath);
        return result;
    }
    if (!puttemporary(temppath, localpath, keep) && keep) {
        result = CURLE_WRITE_ERROR;
        composetext(note->why, sizeof note->why, "cannot put the new copy in place (%s)", strerror(errno));
    }
    return result;
}

int downloadurl(updatectx *ctx, const char *name, downloadnote *note)
{
    return fetch(ctx, name, nullptr, nullptr, note);
}

int downloadheld(updatectx *ctx, const char *name, char *heldpath, downloadnote *note)
{
    return fetch(ctx, name, heldpath, nullptr, note);
}

int downloadqueued(updatectx *ctx, const char *name, copyqueue *queue, downloadnote *note)
{
    return fetch(ctx, name, nullptr, queue, note);
}
