// updfetch: fetches a file list, and every file that it names, from the
// download server into a local directory. It prints nothing of its own; its
// outcome is its exit status (status.h).

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <curl/curl.h>

#include "dirlock.h"
#include "download.h"
#include "durability.h"
#include "filelist.h"
#include "options.h"
#include "status.h"
#include "stopsignal.h"
#include "text.h"
#include "tlsend.h"
#include "trace.h"
#include "updatectx.h"

// Sets on the transfer handle what holds for every download of the run.
// False when a credential pair does not fit its buffer.
static bool configurehandle(updatectx *ctx, tracesink *trace)
{
    CURL *curl = ctx->curl;
    if (!composetext(ctx->userpwd, sizeof ctx->userpwd, "%s:%s", ctx->user, ctx->password))
        return false;
    curl_easy_setopt(curl, CURLOPT_USERPWD, ctx->userpwd);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Korvane Updater");

    if (ctx->proxyhost) {
        curl_easy_setopt(curl, CURLOPT_PROXY, ctx->proxyhost);
        if (ctx->proxyport == 0)
            ctx->proxyport = 3128;
        curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(ctx->proxyport));
        // The proxy that -b names is the way out: no_proxy must not route
        // around it.
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
        if (ctx->proxyuser && ctx->proxypassword) {
            if (!composetext(ctx->proxyuserpwd, sizeof ctx->proxyuserpwd, "%s:%s",
                             ctx->proxyuser, ctx->proxypassword))
                return false;
            curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, ctx->proxyuserpwd);
        }
    }

    // libcurl's own trace shows credentials in clear; ours masks them.
    curl_easy_setopt(curl, CURLOPT_VERBOSE, static_cast<long>(ctx->verbose));
    if (ctx->verbose) {
        curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, tracetransfer);
        curl_easy_setopt(curl, CURLOPT_DEBUGDATA, trace);
    }
    // The server receives exactly the path that the request URL names.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    // SIGPIPE is ignored for the whole run (main), so libcurl need not
    // ignore and restore it around every transfer: six system calls a file.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A transfer ended by a stop does not wait for a name lookup that hangs
    // on an unanswering name server: libcurl leaves its resolver thread
    // to end with the process.
    curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
    // Nobody watches an unattended run: a connection that takes too long to
    // set up fails the transfer, and so does an answer that comes too slowly
    // to finish (ctx->stall, kept by the download's own callbacks, which
    // count the header lines as well as the body; libcurl's low-speed check
    // counts only the body).
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(ctx->stall.seconds));
    // Fewer, larger reads and writes for large files.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(RECEIVE_BUFFER_SIZE));
    return true;
}

// The run works inside the local directory: the working directory holds it,
// so that a directory moved or renamed during the run takes every file of
// the run with it. The directory's descriptor stays open to the end of the
// run, for the run's lock. -1 when the directory does not open.
static int enterdirectory(const char *path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fchdir(fd) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// One run at a time on a local directory (dirlock.h): a run waits for the
// one that holds it for the stall window, and then ends as a first
// download that failed: nothing was fetched, and the next run tries again.
// A stop ends the wait. Where the file system refuses the lock, the run
// goes on without it and says so.
static int lockrun(updatectx *ctx, runreport *report, int dirfd)
{
    lockwait wait;
    lockoutcome outcome = lockdirectory(dirfd, ctx->stall.seconds, &wait);
    if (outcome == LOCK_REFUSED)
        report->lockerror = wait.err;
    if (outcome == LOCK_TAKEN || outcome == LOCK_REFUSED)
        return STATUS_DONE;
    report->lockholder = wait.holder;
    if (outcome == LOCK_STOPPED) {
        report->lockwaiting = 1;
        report->stopsignal = stoprequested();
        return STATUS_DONE;
    }
    char locked[64], why[128];
    describelocked(wait.holder, locked, sizeof locked);
    composetext(why, sizeof why, "%s, waited %d s", locked, ctx->stall.seconds);
    notefailure(report, ctx->localdir, why);
    return statuswhenlocked(ctx->failstatus);
}

static bool composebaseurl(updatectx *ctx)
{
    return composetext(ctx->baseurl, sizeof ctx->baseurl, "http%s://%s:%u/",
                       ctx->usessl ? "s" : "", ctx->host, static_cast<unsigned>(ctx->port));
}

// Releases what the run holds, writes the run's line to the system log and
// passes its status on. The line is masked with the options' secrets, so
// they go last.
static int endrun(updatectx *ctx, const runreport *report, int status)
{
    if (ctx->curl)
        curl_easy_cleanup(ctx->curl);
    curl_global_cleanup();
    reportrun(report, status, &ctx->secrets);
    releaseoptions(ctx);
    return status;
}

// Ends a run that failed before or at its first download.
static int failrun(updatectx *ctx, runreport *report, int status, const char *where, const char *why)
{
    notefailure(report, where, why);
    return endrun(ctx, report, status);
}

// The first download: of the list, held open until the run has gone
// through it, or of the one file of -f. A stop signal that ended it is
// noted in the report.
static int firstdownload(updatectx *ctx, runreport *report, bodyfile *newlist)
{
    const char *name = ctx->uselist ? "filelist" : ctx->filename;
    composetext(report->doing, sizeof report->doing, "%s", name);
    downloadnote note;
    int result = ctx->uselist ? fetchlist(ctx, newlist, &note) : downloadurl(ctx, name, &note);
    if (result == CURLE_ABORTED_BY_CALLBACK && stoprequested()) {
        report->stopsignal = stoprequested();
        return STATUS_DONE;
    }
    report->firststatus = note.status;
    int status = statusafter(result, false, ctx->failstatus);
    notedownload(report, name, status != STATUS_DONE && result != DOWNLOAD_UNCHANGED, &note);
    return status;
}

// A stop signal ends the run where it is: what the run kept is in place,
// the rest is dropped; its line says so, and the process ends by that
// signal, as it would without the handler.
[[noreturn]] static void endstopped(updatectx *ctx, runreport *report, bodyfile *newlist)
{
    dropbody(newlist);
    endrun(ctx, report, 0);
    endbysignal(report->stopsignal);
}

int main(int argc, char **argv)
{
    updatectx ctx;
    memset(&ctx, 0, sizeof ctx);
    static_assert(UPDFETCH_STALL_SECONDS >= 1 && UPDFETCH_STALL_SECONDS <= MAX_STALL_SECONDS);
    static_assert(UPDFETCH_STALL_RATE >= 1);
    ctx.stall = {UPDFETCH_STALL_SECONDS, UPDFETCH_STALL_RATE};
    // What the run did, for its line in the system log.
    runreport report;
    memset(&report, 0, sizeof report);

    // A server that closes the connection while we send must fail the
    // transfer, not end the process.
    signal(SIGPIPE, SIG_IGN);
    // A stopped run keeps what is whole and leaves nothing else behind.
    catchstopsignals();
    curl_global_init(CURL_GLOBAL_ALL);
    ctx.curl = curl_easy_init();
    // A TLS connection that ends without the server's closure alert may have
    // cut a body that only the connection's end delimits: a handle that
    // cannot watch for the alert is no handle to download with.
    if (!ctx.curl || !watchclosealert(ctx.curl))
        return failrun(&ctx, &report, STATUS_NOCONNECT, "", "no transfer handle");

    const char *refusal;
    bool accepted = readoptions(&ctx, argc, argv, &refusal) && readenvironment(&ctx);
    // Whatever the run writes from here on is masked with what it was given.
    collectsecrets(&ctx);
    if (!accepted)
        return failrun(&ctx, &report, STATUS_USAGE, "", refusal);
    applydefaults(&ctx);
    if (!ctx.user)
        return failrun(&ctx, &report, STATUS_USAGE, "", "no user name (-U)");
    if (!ctx.password)
        return failrun(&ctx, &report, STATUS_USAGE, "", "no password (-P, or UPDFETCH_PASSWORD)");
    // The -v trace, masked like everything the run writes.
    tracesink trace = {stderr, &ctx.secrets};
    if (!configurehandle(&ctx, &trace))
        return failrun(&ctx, &report, STATUS_USAGE, "", "user name and password, or the proxy's, over 255 characters");
    const int dirfd = enterdirectory(ctx.localdir);
    if (dirfd < 0) {
        char why[320];
        composetext(why, sizeof why, "local directory does not open (%s)", strerror(errno));
        return failrun(&ctx, &report, STATUS_NOLOCALDIR, ctx.localdir, why);
    }
    if (!composebaseurl(&ctx))
        return failrun(&ctx, &report, STATUS_USAGE, "", "base URL over 255 characters");

    report.listrun = ctx.uselist;
    // A new list stays open, unnamed, until the run has gone through it.
    bodyfile newlist;
    newlist.fd = -1;
    // Nothing is written in the directory before the run holds it.
    int status = lockrun(&ctx, &report, dirfd);
    if (report.stopsignal)
        endstopped(&ctx, &report, &newlist);
    if (status != STATUS_DONE)
        return endrun(&ctx, &report, status);
    // What a killed run left half forced is forced before this run writes
    // anything there. A disk that fails to is found when the run forces its
    // own copies.
    settleearlierruns(dirfd);
    composetext(report.where, sizeof report.where, "%s", ctx.uselist ? "filelist" : ctx.filename);
    if ((report.stopsignal = stoprequested()) != 0)
        endstopped(&ctx, &report, &newlist);
    status = firstdownload(&ctx, &report, &newlist);
    if (report.stopsignal)
        endstopped(&ctx, &report, &newlist);
    if (status == STATUS_DONE && ctx.uselist)
        status = runfilelist(&ctx, &newlist, &report);
    // A stop that came while the last copy, or the list, was put in place
    // ends the run by the signal too, once what is whole is in place.
    if (status == STATUS_DONE && !report.stopsignal)
        report.stopsignal = stoprequested();
    if (report.stopsignal && status == STATUS_DONE) {
        report.fetched += !ctx.uselist && report.firststatus == 200;
        endstopped(&ctx, &report, &newlist);
    }
    return endrun(&ctx, &report, status);
}
