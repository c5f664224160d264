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

// Counts a listed file that went well, or notes why it ended the run. A
// new copy is counted once it is in place.
static int notelisted(runreport *report, const char *name, int result, const downloadnote *note)
{
    int status = statusafter(result, true);
    notedownload(report, name, status != STATUS_DONE, note);
    if (status == STATUS_DONE && result == DOWNLOAD_UNCHANGED)
        report->current++;
    else if (status == STATUS_DONE && note->status != 200)
        report->notreplaced++;
    return status;
}

// Puts the pending copies in place. A copy that fails there fails the run
// like a listed file whose download failed.
static int completecopies(copyqueue *queue, runreport *report)
{
    queueresult result;
    completequeue(queue, &result);
    report->fetched += result.placed;
    if (!result.error)
        return STATUS_DONE;
    char why[320];
    composetext(why, sizeof why, "%s (%s)",
                result.syncfailed ? "cannot force the new copy to the disk" : "cannot put the new copy in place",
                strerror(result.error));
    notefailure(report, result.name, why);
    return STATUS_LISTEDFAILED;
}

// True when a copy of name, however spelled, waits in the queue.
static bool ispending(const copyqueue *queue, const char *name)
{
    char wanted[256], pending[256];
    if (!canonicalname(name, wanted, sizeof wanted))
        return false;
    for (int i = 0; i < queue->count; i++)
        if (canonicalname(queue->copies[i].name, pending, sizeof pending) && strcmp(wanted, pending) == 0)
            return true;
    return false;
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

    // New copies are put in place in batches (tempfile.h): when the queue is
    // full, before a name that waits in it is asked for again (its
    // If-Modified-Since must be that copy's), at the end of the list, and
    // before the run ends on a failure, so that every file before the
    // failing one is in place, as if each had been put there at once.
    copyqueue queue;
    startqueue(&queue);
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
        if (ispending(&queue, name) && (status = completecopies(&queue, report)) != STATUS_DONE)
            break;
        downloadnote note;
        int result = downloadqueued(ctx, name, &queue, &note);
        int listed = statusafter(result, true);
        // The files before a failing one come first, in the report too.
        if (listed != STATUS_DONE && (status = completecopies(&queue, report)) != STATUS_DONE)
            break;
        status = notelisted(report, name, result, &note);
        if (status == STATUS_DONE && queuefull(&queue))
            status = completecopies(&queue, report);
    }
    if (list) {
        // A list that could not be read to its end is no complete run.
        if (status == STATUS_DONE && ferror(list)) {
            status = completecopies(&queue, report);
            if (status == STATUS_DONE) {
                notefailure(report, "filelist", "the local list could not be read to its end");
                status = STATUS_NOLIST;
            }
        }
        fclose(list);
    }
    if (status == STATUS_DONE)
        status = completecopies(&queue, report);
    discardqueue(&queue);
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
