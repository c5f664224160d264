// The command line, the password variables and the built-in defaults.

#include "options.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "mask.h"
#include "text.h"

static const char defaulthost[] = UPDFETCH_DEFAULT_HOST;
static const char defaultlocaldir[] = "/var/lib/korvane/download/";
static const char defaultremotedir[] = "/support/Group Folder/download/";

// Replaces a text option with a copy of its argument; an option given again
// counts with its last occurrence, so the earlier copy goes.
static bool copyoption(const char **field, const char *arg)
{
    char *copy = strdup(arg);
    if (!copy)
        return false;
    free(const_cast<char *>(*field));
    *field = copy;
    return true;
}

static void blankargument(char *arg)
{
    memset(arg, ' ', strlen(arg));
}

// The credentials in a proxy or host text ("http://user:password@proxy"):
// its whole user information, since a token may stand for the user name.
// The rest of the text stays readable.
static void blankuserinfo(char *arg)
{
    const char *userinfo;
    size_t length;
    if (proxyuserinfo(arg, &userinfo, &length))
        memset(arg + (userinfo - arg), ' ', length);
}

bool readoptions(updatectx *ctx, int argc, char **argv, const char **why)
{
    *why = "command line not accepted";
    int opt;
    while ((opt = getopt(argc, argv, "b:c:d:e:f:h:l:p:vL:O:P:SU:")) != -1) {
        bool copied = true;
        switch (opt) {
        case 'b':
            copied = copyoption(&ctx->proxyhost, optarg);
            blankuserinfo(optarg);
            break;
        case 'c': ctx->proxyport = readport(optarg); break;
        case 'd': copied = copyoption(&ctx->proxyuser, optarg); break;
        case 'e':
            copied = copyoption(&ctx->proxypassword, optarg);
            blankargument(optarg);
            break;
        case 'f': copied = copyoption(&ctx->filename, optarg); break;
        case 'h':
            // A host text may carry user information too; the run's own
            // credentials come from -U and -P, but it would stand on the
            // command line for the whole run.
            copied = copyoption(&ctx->host, optarg);
            blankuserinfo(optarg);
            break;
        case 'l': copied = copyoption(&ctx->remotedir, optarg); break;
        case 'L':
            ctx->failstatus = readexitstatus(optarg);
            if (ctx->failstatus == 0) {
                *why = "-L takes an exit status from 1 to 255";
                return false;
            }
            break;
        case 'O': copied = copyoption(&ctx->localdir, optarg); break;
        case 'p': ctx->port = readport(optarg); break;
        case 'P':
            copied = copyoption(&ctx->password, optarg);
            blankargument(optarg);
            break;
        case 'S': ctx->usessl = 1; break;
        case 'U': copied = copyoption(&ctx->user, optarg); break;
        case 'v': ctx->verbose = 1; break;
        default: return false; // '?'
        }
        if (!copied) {
            *why = "no memory for a copy of an option";
            return false;
        }
    }
    return true;
}

// A password option that was not given comes from its variable, when that
// is set and not empty.
static bool copyvariable(const char **field, const char *variable)
{
    const char *value = getenv(variable);
    if (*field || !value || !*value)
        return true;
    return copyoption(field, value);
}

bool readenvironment(updatectx *ctx)
{
    if (!copyvariable(&ctx->password, "UPDFETCH_PASSWORD"))
        return false;
    return !ctx->proxyuser || copyvariable(&ctx->proxypassword, "UPDFETCH_PROXY_PASSWORD");
}

void applydefaults(updatectx *ctx)
{
    if (!ctx->host)
        ctx->host = defaulthost;
    // 443 whether or not -S is given: the server listens there for both.
    if (ctx->port == 0)
        ctx->port = 443;
    if (!ctx->localdir)
        ctx->localdir = defaultlocaldir;
    if (!ctx->remotedir)
        ctx->remotedir = defaultremotedir;
    if (!ctx->filename)
        ctx->uselist = 1;
}

static void releasetext(const char **field, const char *fallback)
{
    if (*field != fallback)
        free(const_cast<char *>(*field));
    *field = nullptr;
}

void releaseoptions(updatectx *ctx)
{
    releasetext(&ctx->user, nullptr);
    releasetext(&ctx->password, nullptr);
    releasetext(&ctx->host, defaulthost);
    releasetext(&ctx->localdir, defaultlocaldir);
    releasetext(&ctx->remotedir, defaultremotedir);
    releasetext(&ctx->filename, nullptr);
    releasetext(&ctx->proxyhost, nullptr);
    releasetext(&ctx->proxyuser, nullptr);
    releasetext(&ctx->proxypassword, nullptr);
}
