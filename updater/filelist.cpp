#include "filelist.h"

#include <cstdio>
#include <cstring>

#include "download.h"
#include "status.h"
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

int runfilelist(updatectx *ctx)
{
    // The same path under which the first download kept the list.
    char listpath[256];
    if (!composetext(listpath, sizeof listpath, "%s/%s", ctx->localdir, "filelist"))
        return STATUS_NOLIST;
    FILE *list = fopen(listpath, "r");
    if (!list)
        return STATUS_NOLIST;

    // Each read takes at most 255 bytes: the rest of a longer line comes as
    // a line of its own.
    char line[256];
    char name[256];
    int status = STATUS_DONE;
    while (fgets(line, sizeof line, list)) {
        if (!listedname(line, name, sizeof name))
            continue;
        int result = downloadurl(ctx, name);
        if (result == CURLE_HTTP_RETURNED_ERROR) {
            status = STATUS_LISTEDUNCHANGED;
            break;
        }
        if (result != CURLE_OK) {
            status = STATUS_LISTEDFAILED;
            break;
        }
    }
    // A list that could not be read to its end is no complete run.
    if (status == STATUS_DONE && ferror(list))
        status = STATUS_NOLIST;
    fclose(list);
    return status;
}
