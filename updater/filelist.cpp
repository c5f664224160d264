#include "filelist.h"

#include <cstdio>
#include <cstring>

#include "download.h"
#include "status.h"
#include "tempfile.h"
#include "text.h"

bool listedname(const char *line, char *name, size_t namesize)
{
    memset(name, 0, namesize);
    if (line[0] == '#')
        return false;
    const char *comma = strchr(line, ',');
    if (!comma)
        return false;
    size_t len = static_cast<size_t>(comma - line);
    if (len >= namesize)
        return false;
    memcpy(name, line, len);
    return true;
}

bool isthelist(const char *name)
{
    char local[256];
    return canonicalname(name, local, sizeof local) && strcmp(local, "filelist") == 0;
}

int runfilelist(updatectx *ctx, const char *newlist)
{
    // The same path under which the first download keeps the list.
    char listpath[256];
    FILE *list = nullptr;
    if (composetext(listpath, sizeof listpath, "%s/%s", ctx->localdir, "filelist"))
        list = fopen(newlist[0] ? newlist : listpath, "r");
    int status = list ? STATUS_DONE : STATUS_NOLIST;

    // Each read takes at most 255 bytes: the rest of a longer line comes as
    // a line of its own.
    char line[256];
    char name[256];
    while (status == STATUS_DONE && fgets(line, sizeof line, list)) {
        if (!listedname(line, name, sizeof name))
            continue;
        // The list that names itself is the one this run goes through: it is
        // current, and it takes its place at the end. Fetched as a file, it
        // would be put in place at once, and a run that then failed would
        // leave the new list as if it had been gone through.
        if (isthelist(name))
            continue;
        status = statusafter(downloadurl(ctx, name), true);
    }
    if (list) {
        // A list that could not be read to its end is no complete run.
        if (status == STATUS_DONE && ferror(list))
            status = STATUS_NOLIST;
        fclose(list);
    }
    // The new list takes the place of the old one only now that every name
    // in it is fetched or current: after any failure the old list stays, so
    // that the next run is not told "unchanged" and goes through it again.
    if (newlist[0] && !puttemporary(newlist, listpath, status == STATUS_DONE) && status == STATUS_DONE)
        status = STATUS_NOLIST;
    return status;
}
