#include "filelist.h"

#include <cerrno>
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

// Counts a listed file that went well, or notes why it ended the run.
static int notelisted(runreport *report, const char *name, int result, const downloadnote *note)
{
    int status = statusafter(result, true);
    if (status != STATUS_DONE)
        notefailure(report, name, note->why);
    else if (result == DOWNLOAD_UNCHANGED)
        report->current++;
    else if (note->status == 200)
        report->fetched++;
    else
        report->notreplaced++;
    return status;
}

int runfilelist(updatectx *ctx, const char *newlist, runreport *report)
{
    // The same path under which the first download keeps the list.
    char listpath[256];
    FILE *list = nullptr;
    if (composetext(listpath, sizeof listpath, "%s/%s", ctx->localdir, "filelist"))
        list = fopen(newlist[0] ? newlist : listpath, "r");
    int status = STATUS_DONE;
    if (!list) {
        char why[320];
        composetext(why, sizeof why, "the local list does not open (%s)", strerror(errno));
        notefailure(report, "filelist", why);
        status = STATUS_NOLIST;
    }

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
        if (isthelist(name)) {
            report->current++;
            continue;
        }
        downloadnote note;
        int result = downloadurl(ctx, name, &note);
        status = notelisted(report, name, result, &note);
    }
    if (list) {
        // A list that could not be read to its end is no complete run.
        if (status == STATUS_DONE && ferror(list)) {
            notefailure(report, "filelist", "the local list could not be read to its end");
            status = STATUS_NOLIST;
        }
        fclose(list);
    }
    // The new list takes the place of the old one only now that every name
    // in it is fetched or current: after any failure the old list stays, so
    // that the next run is not told "unchanged" and goes through it again.
    if (newlist[0] && !puttemporary(newlist, listpath, status == STATUS_DONE) && status == STATUS_DONE) {
        char why[320];
        composetext(why, sizeof why, "cannot put the new list in place (%s)", strerror(errno));
        notefailure(report, "filelist", why);
        status = STATUS_NOLIST;
    }
    return status;
}
