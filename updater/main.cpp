// updfetch: fetches a file list, and every file that it names, from the
// download server into a local directory. It prints nothing of its own; its
// outcome is its exit status (status.h).

#include <csignal>
#include <cstring>
#include <dirent.h>

#include <curl/curl.h>

#include "download.h"
#include "filelist.h"
#include "options.h"
#include "status.h"
#include "tempfile.h"
#include "text.h"
#include "tlsend.h"
#include "trace.h"
#include "updatectx.h"

// Sets on the transfer handle what holds for every download of the run.
// False when a credential pair does not fit its buffer.
static bool configurehandle(updatectx *ctx)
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
        curl_easy_setopt(curl, CURLOPT_DEBUGDATA, stderr);
    }
    // The server receives exactly the path that the request URL names.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    // SIGPIPE is ignored for the whole run (main), so libcurl need not
    // ignore and restore it around every transfer: six system calls a file.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Nobody watches an unattended run: a server that stops sending fails
    // the transfer instead of holding the run forever. A transfer that keeps
    // moving, however slowly, has no limit.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(UPDFETCH_STALL_SECONDS));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(UPDFETCH_STALL_SECONDS));
    // Fewer, larger reads and writes for large files.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(RECEIVE_BUFFER_SIZE));
    return true;
}

static bool directoryopens(const char *path)
{
    DIR *dir = opendir(path);
    if (!dir)
        return false;
    closedir(dir);
    return true;
}

static bool composebaseurl(updatectx *ctx)
{
    return composetext(ctx->baseurl, sizeof ctx->baseurl, "http%s://%s:%u/",
                       ctx->usessl ? "s" : "", ctx->host, static_cast<unsigned>(ctx->port));
}

// Releases what the run holds and passes its status on.
static int endrun(updatectx *ctx, int status)
{
    if (ctx->curl)
        curl_easy_cleanup(ctx->curl);
    curl_global_cleanup();
    releaseoptions(ctx);
    return status;
}

int main(int argc, char **argv)
{
    updatectx ctx;
    memset(&ctx, 0, sizeof ctx);

    // A server that closes the connection while we send must fail the
    // transfer, not end the process.
    signal(SIGPIPE, SIG_IGN);
    // A stopped run leaves no temporary file behind.
    catchstopsignals();
    curl_global_init(CURL_GLOBAL_ALL);
    ctx.curl = curl_easy_init();
    // A TLS connection that ends without the server's closure alert may have
    // cut a body that only the connection's end delimits: a handle that
    // cannot watch for the alert is no handle to download with.
    if (!ctx.curl || !watchclosealert(ctx.curl))
        return endrun(&ctx, STATUS_NOCONNECT);

    if (!readoptions(&ctx, argc, argv))
        return endrun(&ctx, STATUS_USAGE);
    applydefaults(&ctx);
    if (!ctx.user || !ctx.password)
        return endrun(&ctx, STATUS_USAGE);
    if (!configurehandle(&ctx))
        return endrun(&ctx, STATUS_USAGE);
    if (!directoryopens(ctx.localdir))
        return endrun(&ctx, STATUS_NOLOCALDIR);
    if (!composebaseurl(&ctx))
        return endrun(&ctx, STATUS_USAGE);

    if (!ctx.uselist)
        return endrun(&ctx, statusafter(downloadurl(&ctx, ctx.filename), false));

    // A new list stays in its temporary file until the run has gone through it.
    char newlist[256] = "";
    int status = statusafter(downloadheld(&ctx, "filelist", newlist), false);
    if (status != STATUS_DONE)
        return endrun(&ctx, status);
    return endrun(&ctx, runfilelist(&ctx, newlist));
}
