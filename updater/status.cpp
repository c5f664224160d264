#include "status.h"

#include <cstring>
#include <syslog.h>

#include <curl/curl.h>

#include "download.h"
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

// A run that did its work, or found nothing new, is news; every other end
// is a failure that someone must look at, 13 from a refused list included.
static int priority(const runreport *report, int status)
{
    if (status == STATUS_DONE || (status == STATUS_FIRSTFAILED && report->firststatus == 304 && !report->why[0]))
        return LOG_INFO;
    return LOG_ERR;
}

static bool describerun(const runreport *report, int status, char *line, size_t size)
{
    if (report->why[0])
        return composetext(line, size, "%s%s%s; status %d", report->where, report->where[0] ? ": " : "",
                           report->why, status);
    const char *what = report->listrun ? "list" : report->where;
    char first[320];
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
        return composetext(line, size, "%s; status %d", first, status);
    char others[80] = "";
    if (report->notreplaced &&
        !composetext(others, sizeof others, ", %d not replaced (answered neither 200 nor 304)", report->notreplaced))
        return false;
    return composetext(line, size, "%s; %d files fetched, %d current%s; status %d", first, report->fetched,
                       report->current, others, status);
}

int reportrun(const runreport *report, int status, const secretlist *secrets)
{
    char described[1024];
    if (!describerun(report, status, described, sizeof described))
        composetext(described, sizeof described, "status %d", status);
    // libcurl's words may quote a proxy setting whole, credentials and all.
    char line[1024];
    if (!masktext(secrets, described, line, sizeof line))
        composetext(line, sizeof line, "status %d", status);
    // Names come from the server's list: no control character of theirs
    // reaches the log.
    for (char *at = line; *at; at++)
        if (static_cast<unsigned char>(*at) < ' ' || *at == 0x7f)
            *at = '?';
    openlog("updfetch", LOG_PID, LOG_DAEMON);
    syslog(priority(report, status), "%s", line);
    closelog();
    return status;
}
