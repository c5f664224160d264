#pragma once

#include "mask.h"

// Exit statuses of updfetch, what each means, and what a run reports about
// its end. Scripts rely on these numbers. A run ends with one line in the
// system log at the priority given here: LOG_INFO for a run that did its
// work or found nothing new, LOG_ERR for every failure.
enum updstatus {
    STATUS_DONE = 0,            // the one file, or the list and all it names, arrived (info)
    STATUS_USAGE = 1,           // command line not accepted, or a setting too long (err)
    STATUS_NOCONNECT = 11,      // no transfer handle, or the first download found no server (err)
    STATUS_LISTEDREFUSED = 12,  // a listed file was answered 400 or above: refused or missing (err)
    STATUS_FIRSTFAILED = 13,    // the first download brought nothing new: answered 304 (info),
                                // or, without -L, failed otherwise (err)
    STATUS_NOLOCALDIR = 20,     // the local directory does not open (err)
    STATUS_NOLIST = 21,         // the list did not open, could not be read, or be put in place (err)
    STATUS_LISTEDFAILED = 22,   // a listed file failed otherwise (err)
};
// With -L N, a first download that fails for any reason but 304 ends the
// run with N in place of 11 or 13 (err).

// What one run did, for its line in the system log. main owns it and
// fills it with zero bytes first; the downloads and the list run add to it.
struct runreport {
    int listrun;        // the run went through a list
    long firststatus;   // the status of the first download's answer; 0 when none came
    int fetched;        // listed files whose copy was replaced
    int current;        // listed files answered 304, and the list naming itself
    int notreplaced;    // listed files answered another status below 400
    char where[256];    // the first download's name, or the file or directory where the run failed
    char why[384];      // what failed there, in words; "" when nothing did
};

// Notes where and why the run fails, once: the first failure is the one
// that ends the run.
void notefailure(runreport *report, const char *where, const char *why);

// What a download result makes of the run, for the first download or a
// listed file: STATUS_DONE when the run goes on, else the exit status that
// ends it. failstatus (-L), when not 0, is the status of a first download
// that fails for any reason but 304.
int statusafter(int result, bool listed, int failstatus = 0);

// Writes the run's line to the system log (ident "updfetch", facility
// daemon): what the run did, where and why it failed, and "status N",
// masked with secrets. Returns status. Without a system log listening
// nothing else changes.
int reportrun(const runreport *report, int status, const secretlist *secrets);
