#pragma once

// One conditional download (fetchbody, downloadurl, fetchlist) and what it
// tells the run.

#include <cstdint>
#include <ctime>

#include "bodyfile.h"
#include "updatectx.h"

// libcurl's receive buffer (its largest), and the buffer through which a
// body is written to its file. libcurl hands the body over in pieces of at
// most 16 KiB, so the second sets the size of each write to the file; a
// larger one measured no faster.
enum { RECEIVE_BUFFER_SIZE = 512 * 1024, BODY_BUFFER_SIZE = 128 * 1024 };

// The download result when the server reports our copy current (304). It
// lies above every libcurl code.
enum { DOWNLOAD_UNCHANGED = 304 };

// What one download met, for the run's report.
struct downloadnote {
    long status;    // the answer's status code; 0 when no answer came
    int err;        // for a local failure: its errno; 0 otherwise
    char why[384];  // for a failure: what failed, in words
    char reason[128]; // for an answer of 400 or above: its reason phrase, as it came
    int32_t plaincredentials; // the request went out without TLS, credentials and all
    int32_t plainproxycredentials; // the proxy (of -b, or from the environment) took its credentials without TLS
    int32_t clockbehind; // the answer that replaces the copy is dated before its Last-Modified
    int32_t clockfarbehind; // the answer is dated before EARLIEST_DATE: its Date was not used
};

// The earliest Date of an answer that dates a copy: 2000-01-01 00:00:00 UTC.
// An earlier one comes from a clock that was never set.
constexpr time_t EARLIEST_DATE = 946684800;

// Fetches one file from the download server. With a local copy the request
// asks only for a newer file (If-Modified-Since the copy's modification
// time). A complete answer with status 200 is left in body, finished and
// open (body->fd >= 0), for the caller to put in place, hold or queue; on
// every other outcome body holds nothing and nothing is left behind. The
// new copy's modification time is the second before the request went out,
// or before the answer's Date when the server's clock is behind ours (a
// Date before EARLIEST_DATE does not count).
//
// Returns 0 when the transfer completed with any status but 304 (only 200
// leaves a body), DOWNLOAD_UNCHANGED for 304, else libcurl's code: 22 for a
// status of 400 or above, 18 for a body cut short, 28 for a transfer that
// fell below the pace (stalled), 8 for an answer that is broken otherwise (a length that can be read more than one way, a 304 to
// a request without If-Modified-Since), 42 when a stop signal ended it, 3
// for a name or a text that is refused, 23 for a local failure: no file
// for the body, a body that could not be written, no descriptor for the
// connection (note->err says which). note says what the download met.
int fetchbody(updatectx *ctx, const char *name, bodyfile *body, downloadnote *note);

// As fetchbody, but a new body is forced to the disk and put in place of
// the copy at once; 23 when that fails.
int downloadurl(updatectx *ctx, const char *name, downloadnote *note);

// As fetchbody for filelist, but a new list is forced to the disk and left
// open in newlist, to be read and put in place once the run has gone
// through it; 23 when it cannot be forced.
int fetchlist(updatectx *ctx, bodyfile *newlist, downloadnote *note);
