// Exit statuses, what each means, and the run's line.

#include "status.h"

#include <csignal>
#include <cstring>
#include <syslog.h>

#include <curl/curl.h>

#include "download.h"
#include "logsend.h"
#include "text.h"

void notefailure(runreport *report, const char *where, const char *why)
{
    if (report->why[0])
        return;
    // A place too long to show is left out rather than cut.
    composetext(report->where, sizeof report->where, "%s", where);
    if (!composetext(report->why, sizeof report->why, "%s", why))
        composetext(report->why, sizeof report->why, "failed");
}

void notedownload(runreport *report, const char *name, bool failed, const downloadnote *note)
{
    if (note->plaincredentials)
        report->plaincredentials = 1;
    if (note->plainproxycredentials)
        report->plainproxycredentials = 1;
    if (note->clockbehind)
        report->clockbehind = 1;
    if (note->clockfarbehind)
        report->clockfarbehind = 1;
    if (!failed || report->why[0])
        return;
    notefailure(report, name, note->why);
    composetext(report->reason, sizeof report->reason, "%s", note->reason);
}

int statusafter(int result, bool listed, int failstatus)
{
    if (listed) {
        if (result == CURLE_OK || result == DOWNLOAD_UNCHANGED)
            return STATUS_DONE; // fetched, or our copy is current
        return result == CURLE_HTTP_RETURNED_ERROR ? STATUS_LISTEDREFUSED : STATUS_LISTEDFAILED;
    }
    if (result == CURLE_OK)
        return STATUS_DONE;
    // An unchanged list, or file of -f, ends the run: there is nothing new.
    if (result == DOWNLOAD_UNCHANGED)
        return STATUS_FIRSTFAILED;
    if (failstatus)
        return failstatus;
    return result == CURLE_COULDNT_CONNECT ? STATUS_NOCONNECT : STATUS_FIRSTFAILED;
}

int statuswhenlocked(int failstatus)
{
    return failstatus ? failstatus : STATUS_FIRSTFAILED;
}

// A run fails unless it did its work or found nothing new, 13 from a
// refused list included. A stop is no failure.
static bool runfailed(const runreport *report, int status)
{
    if (report->why[0])
        return true;
    return status != STATUS_DONE && !(status == STATUS_FIRSTFAILED && report->firststatus == 304);
}

// The line's priority: err for a failure, someone must look at it;
// notice for a stop, which someone asked for; warning for a run that went
// well but that someone should know of; info for news.
static int priority(const runreport *report, int status)
{
    if (report->stopsignal)
        return LOG_NOTICE;
    if (runfailed(report, status))
        return LOG_ERR;
    // An answer neither 200 nor 304 left a copy, or the list, as it was:
    // the server may have moved its files, or put a login page in the way.
    bool odd = report->notreplaced || (report->firststatus != 200 && report->firststatus != 304);
    if (report->plaincredentials || report->plainproxycredentials || report->clockbehind ||
        report->clockfarbehind || report->lockerror || odd)
        return LOG_WARNING;
    return LOG_INFO;
}

// A text from outside (a name, a setting, libcurl's or the server's words)
// as it may stand in the line: masked first, while a secret is still as it
// was given, then escaped.
static bool cleantext(const secretlist *secrets, const char *text, bool quoted, char *out, size_t size)
{
    char masked[1024];
    return masktext(secrets, text, masked, sizeof masked) && escapetext(masked, quoted, out, size);
}

// A name from the list or the command line (a listed name, the file of
// -f, the local directory) as it stands in the line: in double quotes, a
// quote in it escaped, so that no name can add text that reads as the
// run's own ("x; status 0"). The list of a list run is the run's own word.
static bool cleanname(const runreport *report, const secretlist *secrets, const char *name, char *out,
                      size_t size)
{
    if (!name[0] || (report->listrun && strcmp(name, "filelist") == 0))
        return cleantext(secrets, name, false, out, size);
    char clean[1024];
    return cleantext(secrets, name, true, clean, sizeof clean) && composetext(out, size, "\"%s\"", clean);
}

// What the run met besides its outcome, each as "; note", or "".
static bool describenotes(const runreport *report, char *notes, size_t size)
{
    char unlocked[160] = "";
    if (report->lockerror && !composetext(unlocked, sizeof unlocked,
                                          "; the local directory could not be locked (%s): runs on it may overlap",
                                          strerror(report->lockerror)))
        return false;
    return composetext(notes, size, "%s%s%s%s%s", unlocked,
                       report->plaincredentials ? "; credentials sent over plain http" : "",
                       report->plainproxycredentials ? "; proxy credentials sent over plain http" : "",
                       report->clockbehind ? "; the server's clock is behind its files (Date before "
                                             "Last-Modified): they are fetched again each run"
                                           : "",
                       report->clockfarbehind ? "; the server's clock is far behind (Date before 2000): "
                                                "the copies take this machine's time"
                                              : "");
}

static bool describefailure(const runreport *report, int status, const secretlist *secrets, const char *notes,
                            char *line, size_t size)
{
    char where[1040], why[1536], reason[512];
    if (!cleanname(report, secrets, report->where, where, sizeof where) ||
        !cleantext(secrets, report->why, false, why, sizeof why) ||
        !cleantext(secrets, report->reason, true, reason, sizeof reason))
        return false;
    // The server's words stand in quotes: they cannot pose as ours.
    char quoted[520] = "";
    if (reason[0] && !composetext(quoted, sizeof quoted, " \"%s\"", reason))
        return false;
    return composetext(line, size, "%s%s%s%s%s; status %d", where, where[0] ? ": " : "", why, quoted, notes,
                       status);
}

bool describelocked(long holder, char *text, size_t size)
{
    if (holder > 0)
        return composetext(text, size, "locked by another process (PID %ld)", holder);
    return composetext(text, size, "locked by another process");
}

// A run ended by a stop signal: where it was, and what it kept.
static bool describestop(const runreport *report, const secretlist *secrets, char *line, size_t size)
{
    char signame[32], doing[1040];
    const char *abbrev = sigabbrev_np(report->stopsignal);
    if (abbrev)
        composetext(signame, sizeof signame, "SIG%s", abbrev);
    else
        composetext(signame, sizeof signame, "signal %d", report->stopsignal);
    if (report->lockwaiting) {
        char locked[64];
        return describelocked(report->lockholder, locked, sizeof locked) &&
               composetext(line, size, "stopped by %s while waiting for the local directory, %s", signame, locked);
    }
    if (!cleanname(report, secrets, report->doing[0] ? report->doing : "filelist", doing, sizeof doing))
        return false;
    if (!report->listrun)
        return composetext(line, size, "stopped by %s during %s%s", signame, doing,
                           report->fetched ? "; it is in place" : "");
    return composetext(line, size, "stopped by %s during %s; %d files fetched, the list %s", signame, doing,
                       report->fetched, report->listplaced ? "in place" : "not yet in place");
}

static bool describerun(const runreport *report, int status, const secretlist *secrets, char *line, size_t size)
{
    if (report->stopsignal)
        return describestop(report, secrets, line, size);
    char notes[512];
    if (!describenotes(report, notes, sizeof notes))
        return false;
    if (report->why[0])
        return describefailure(report, status, secrets, notes, line, size);
    char where[1040];
    if (!cleanname(report, secrets, report->where, where, sizeof where))
        return false;
    const char *what = report->listrun ? "list" : where;
    char first[1100];
    bool composed;
    if (report->firststatus == 200)
        composed = composetext(first, sizeof first, "%s fetched", what);
    else if (report->firststatus == 304)
        composed = composetext(first, sizeof first, "%s unchanged (304)", what);
    else if (report->listrun)
        composed = composetext(first, sizeof first, "list answered %ld, the local list read", report->firststatus);
    else
        composed = composetext(first, sizeof first, "%s answered %ld, not replaced", what, report->firststatus);
    if (!composed)
        return false;
    if (!report->listrun || report->firststatus == 304)
        return composetext(line, size, "%s%s; status %d", first, notes, status);
    // A file left as it was may have changed on the server: the first one
    // is named, and whether the list was held back for it.
    char odd[1040], others[1220] = "";
    if (report->notreplaced &&
        (!cleanname(report, secrets, report->oddname, odd, sizeof odd) ||
         !composetext(others, sizeof others, ", %d not replaced (answered neither 200 nor 304: %s answered %ld)%s",
                      report->notreplaced, odd, report->oddstatus,
                      report->listheld ? ", the list held back for the next run" : "")))
        return false;
    return composetext(line, size, "%s; %d files fetched, %d current%s%s; status %d", first, report->fetched,
                       report->current, others, notes, status);
}

int reportrun(const runreport *report, int status, const secretlist *secrets)
{
    char line[3584];
    if (!describerun(report, status, secrets, line, sizeof line))
        composetext(line, sizeof line, "status %d", status);
    sendtolog(LOG_DAEMON | priority(report, status), "updfetch", line);
    return status;
}
