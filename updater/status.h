#pragma once

// Exit statuses and the run's line.

#include "mask.h"

struct downloadnote;

// Exit statuses of updfetch, what each means, and what a run reports about
// its end. Scripts rely on these numbers. A run ends with one line in the
// system log at the priority that priority() in status.cpp gives: LOG_ERR
// for every failure; LOG_NOTICE for a run ended by a stop signal;
// LOG_WARNING for a run that did its work or found nothing new but sent
// credentials over plain http, met a server whose clock is behind its
// files or far behind (before 2000), or left a file or the list as it was
// (an answer neither 200 nor 304);
// LOG_INFO for any other run that did its work or found nothing new.
enum updstatus {
    STATUS_DONE = 0,            // the one file, or the list and all it names, arrived
    STATUS_USAGE = 1,           // command line not accepted, or a setting too long
    STATUS_NOCONNECT = 11,      // no transfer handle, or the first download found no server
    STATUS_LISTEDREFUSED = 12,  // a listed file was answered 400 or above: refused or missing
    STATUS_FIRSTFAILED = 13,    // the first download brought nothing new: answered 304,
                                // or, without -L, failed otherwise, or never began
                                // (the local directory stayed locked by another run)
    STATUS_NOLOCALDIR = 20,     // the local directory does not open
    STATUS_NOLIST = 21,         // the list did not open, could not be read, or be put in place
    STATUS_LISTEDFAILED = 22,   // a listed file failed otherwise
};
// With -L N, a first download that fails for any reason but 304 ends the
// run with N in place of 11 or 13, and so does a run that found the local
// directory locked for the whole wait.

// What one run did, for its line in the system log. main owns it and
// fills it with zero bytes first; the downloads and the list run add to it.
struct runreport {
    int listrun;        // the run went through a list
    long firststatus;   // the status of the first download's answer; 0 when none came
    int fetched;        // listed files whose copy was replaced
    int current;        // listed files answered 304, and the list naming itself
    int notreplaced;    // listed files answered another status below 400
    char oddname[256];  // the first of them
    long oddstatus;     // and its status
    int listheld;       // the new list was not put in place for them
    int listplaced;     // the new list was put in place
    int plaincredentials; // a request went out over plain http, credentials and all
    int plainproxycredentials; // the proxy (of -b, or from the environment) took its credentials over plain http
    int clockbehind;    // an answer that replaced a copy was dated before its Last-Modified
    int clockfarbehind; // an answer was dated before 2000: its Date was not used
    char where[256];    // the first download's name, or the file or directory where the run failed
    char why[384];      // what failed there, in words; "" when nothing did
    char reason[128];   // the reason phrase of the answer that failed there, as the server sent it
    char doing[256];    // the name being fetched, for a stop
    int stopsignal;     // the stop signal that ended the run; 0 when none did
    int lockwaiting;    // the stop came while the run waited for the local directory
    long lockholder;    // the process that held the local directory then; 0 when unknown
    int lockerror;      // the file system refused the directory's lock (its errno): the run went on unlocked
};

// Notes where and why the run fails, once: the first failure is the one
// that ends the run.
void notefailure(runreport *report, const char *where, const char *why);

// Carries what one download met into the report: credentials sent in
// clear, the server's clock behind its files, and, when failed, where and
// why the run fails (notefailure) with the answer's reason phrase.
void notedownload(runreport *report, const char *name, bool failed, const downloadnote *note);

// What a download result makes of the run, for the first download or a
// listed file: STATUS_DONE when the run goes on, else the exit status that
// ends it. failstatus (-L), when not 0, is the status of a first download
// that fails for any reason but 304.
int statusafter(int result, bool listed, int failstatus = 0);

// The status of a run whose local directory stayed locked by another run
// for the whole wait: that of a first download that failed, for nothing
// was fetched and the next run tries again; callers meet no new status.
int statuswhenlocked(int failstatus);

// The local directory's state for the run's line: "locked by another
// process (PID 1234)", without the PID where the holder is not known
// (holder 0).
bool describelocked(long holder, char *text, size_t size);

// Writes the run's line to the system log (ident "updfetch", facility
// daemon, sendtolog): what the run did, where and why it failed, the
// server's reason phrase in quotes, and "status N"; for a stopped run,
// where it stopped and what it kept. Every text from outside
// in it is masked with secrets and escaped, so that it holds no secret and
// stays one line of text; a name (from the list or the command line) and
// the reason phrase stand in double quotes, a quote in them escaped, so
// that neither can add text that reads as the run's own. Returns status.
// Without a system log that takes the line at once, nothing else changes.
int reportrun(const runreport *report, int status, const secretlist *secrets);
