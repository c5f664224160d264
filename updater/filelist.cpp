// The list run: the list read line by line, each name fetched in turn, the
// new list put in place at its end.

#include "filelist.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "copyqueue.h"
#include "download.h"
#include "status.h"
#include "stopsignal.h"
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
// new copy is counted once it is in place. An answer that left the copy
// as it was (neither 200 nor 304) is no failure, but the file may have
// changed: the first such file is named, and the new list is held back.
static int notelisted(runreport *report, const char *name, int result, const downloadnote *note)
{
    int status = statusafter(result, true);
    notedownload(report, name, status != STATUS_DONE, note);
    if (status == STATUS_DONE && result == DOWNLOAD_UNCHANGED) {
        report->current++;
    } else if (status == STATUS_DONE && note->status != 200 && !report->notreplaced++) {
        composetext(report->oddname, sizeof report->oddname, "%s", name);
        report->oddstatus = note->status;
    }
    return status;
}

// Counts the copies put in place. A copy that failed there fails the run
// like a listed file whose download failed.
static int notecopies(runreport *report, const queueresult *result)
{
    report->fetched += result->placed;
    if (!result->error)
        return STATUS_DONE;
    char why[320];
    describeplacing(result, why, sizeof why);
    notefailure(report, result->name, why);
    return STATUS_LISTEDFAILED;
}

// Puts every pending copy in place, and waits until they are.
static int completecopies(copyqueue *queue, runreport *report)
{
    queueresult result;
    drainqueue(queue, &result);
    return notecopies(report, &result);
}

// The list, read in pieces as fgets reads a stream: from a descriptor, so
// that a new list that has no name yet is read from the very file that is
// put in place at the end.
struct listreader {
    int fd;
    bool failed;      // a read failed: the list was not read to its end
    size_t start;     // buffer[start, end) is read but not yet taken
    size_t end;
    char buffer[4096];
};

// The bytes up to and including the next line feed, but at most size - 1
// of them, terminated. False at the end of the list, or when a read fails.
static bool readline(listreader *list, char *line, size_t size)
{
    size_t n = 0;
    while (n + 1 < size) {
        if (list->start == list->end) {
            ssize_t got = read(list->fd, list->buffer, sizeof list->buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                list->failed = got < 0;
                break;
            }
            list->start = 0;
            list->end = static_cast<size_t>(got);
        }
        char c = list->buffer[list->start++];
        line[n++] = c;
        if (c == '\n')
            break;
    }
    line[n] = '\0';
    return n > 0 && !list->failed;
}

// Fetches one listed name. A new copy joins the queue. A download that
// found no descriptor before it sent anything is tried once more after the
// waiting copies have given theirs back.
static int fetchlisted(updatectx *ctx, const char *name, copyqueue *queue, runreport *report,
                       downloadnote *note)
{
    bodyfile body;
    int result = fetchbody(ctx, name, &body, note);
    // A stop is no failure of the file: the list run ends at its check.
    if (result == CURLE_ABORTED_BY_CALLBACK && stoprequested())
        return STATUS_DONE;
    if (result == CURLE_WRITE_ERROR && (note->err == EMFILE || note->err == ENFILE) && queueholds(queue)) {
        int status = completecopies(queue, report);
        if (status != STATUS_DONE)
            return status;
        result = fetchbody(ctx, name, &body, note);
    }
    if (body.fd >= 0 && !queuebody(queue, &body, name)) {
        note->err = errno;
        composetext(note->why, sizeof note->why, "cannot put the new copy in place (%s)", strerror(errno));
        result = CURLE_WRITE_ERROR;
    }
    // The files before a failing one come first, in the report too.
    if (statusafter(result, true) != STATUS_DONE) {
        int status = completecopies(queue, report);
        if (status != STATUS_DONE)
            return status;
    }
    return notelisted(report, name, result, note);
}

int runfilelist(updatectx *ctx, bodyfile *newlist, runreport *report)
{
    // The run's working directory is the local directory.
    listreader list = {-1, false, 0, 0, {}};
    if (newlist->fd >= 0)
        list.fd = lseek(newlist->fd, 0, SEEK_SET) == 0 ? newlist->fd : -1;
    else
        list.fd = open("filelist", O_RDONLY | O_CLOEXEC);
    int status = STATUS_DONE;
    if (list.fd < 0) {
        // Without a new list, the server answered neither 200 nor 304: the
        // line names its answer, which is what there is to mend.
        const int err = errno;
        char why[320];
        if (newlist->fd >= 0)
            composetext(why, sizeof why, "the local list does not open (%s)", strerror(err));
        else if (err == ENOENT)
            composetext(why, sizeof why, "answered %ld and there is no local list to read", report->firststatus);
        else
            composetext(why, sizeof why, "answered %ld and the local list does not open (%s)", report->firststatus,
                        strerror(err));
        notefailure(report, "filelist", why);
        status = STATUS_NOLIST;
    }

    // New copies are put in place in batches: when the queue is full,
    // before a name that waits in it is asked for again (its
    // If-Modified-Since must be that copy's), at the end of the list, and
    // before the run ends on a failure or a stop, so that every file before
    // the failing one is in place, as if each had been put there at once.
    copyqueue queue;
    startqueue(&queue);
    // Each read takes at most 255 bytes: the rest of a longer line comes as
    // a line of its own.
    char line[256];
    char name[256];
    while (status == STATUS_DONE && !stoprequested() && readline(&list, line, sizeof line)) {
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
        // A batch that could not be put in place ends the run before
        // another name is asked for.
        if (queuefailed(&queue) || (ispending(&queue, name) && queueholds(&queue))) {
            if ((status = completecopies(&queue, report)) != STATUS_DONE)
                break;
        }
        composetext(report->doing, sizeof report->doing, "%s", name);
        downloadnote note;
        status = fetchlisted(ctx, name, &queue, report, &note);
        if (status == STATUS_DONE && queuefull(&queue))
            handover(&queue);
    }
    // A list that could not be read to its end is no complete run.
    const int stop = stoprequested();
    if (status == STATUS_DONE && list.failed && !stop) {
        status = completecopies(&queue, report);
        if (status == STATUS_DONE) {
            notefailure(report, "filelist", "the local list could not be read to its end");
            status = STATUS_NOLIST;
        }
    }
    // A stop, too, keeps every whole copy.
    if (status == STATUS_DONE)
        status = completecopies(&queue, report);
    endqueue(&queue);
    if (list.fd >= 0 && list.fd != newlist->fd)
        close(list.fd);
    // A stop ends the run unless a failure did first.
    if (status == STATUS_DONE)
        report->stopsignal = stop;
    // The new list takes the place of the old one only now that every name
    // in it is fetched or current: after any failure or a stop the old list
    // stays, so that the next run is not told "unchanged" and goes through
    // it again; so it does after an answer that left a copy as it was.
    if (newlist->fd < 0)
        return status;
    if (status != STATUS_DONE || stop || report->notreplaced) {
        report->listheld = status == STATUS_DONE && report->notreplaced && !stop;
        dropbody(newlist);
        return status;
    }
    queueresult placed;
    if (!placeone(newlist, "filelist", &queue.renames, &placed) && placed.error) {
        char why[320];
        describeplacing(&placed, why, sizeof why);
        notefailure(report, "filelist", why);
        status = STATUS_NOLIST;
    }
    report->listplaced = placed.placed;
    return status;
}
