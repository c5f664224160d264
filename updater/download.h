#pragma once

#include <cstdint>

#include "tempfile.h"
#include "updatectx.h"

// libcurl's receive buffer (its largest), and the buffer of the stream that
// writes a body. libcurl hands the body over in pieces of at most 16 KiB,
// so the stream buffer sets the size of each write to the file; a larger one
// measured no faster.
enum { RECEIVE_BUFFER_SIZE = 512 * 1024, STREAM_BUFFER_SIZE = 128 * 1024 };

// The download result when the server reports our copy current (304). It
// lies above every libcurl code.
enum { DOWNLOAD_UNCHANGED = 304 };

// What one download met, for the run's report.
struct downloadnote {
    long status;    // the answer's status code; 0 when no answer came
    char why[384];  // for a failure: what failed, in words
    char reason[128]; // for an answer of 400 or above: its reason phrase, as it came
    int32_t plaincredentials; // the request went out without TLS, credentials and all
    int32_t clockbehind; // the answer that replaces the copy is dated before its Last-Modified
};

// Fetches one file from the download server into the local directory.
// With a local copy the request asks only for a newer file
// (If-Modified-Since the copy's modification time), and the copy is replaced
// only by a complete answer with status 200: the body goes to a temporary
// file beside the copy, which is forced to the disk and renamed over it at
// once. The copy's modification
// time is the second before the request went out, or before the answer's
// Date when the server's clock is behind ours.
//
// Returns 0 when the transfer completed with any status but 304 (only 200
// replaces the copy), DOWNLOAD_UNCHANGED for 304, else libcurl's code: 22
// for a status of 400 or above, 18 for a body cut short, 3 for a name or a
// text that is refused, 23 when the body could not be written and put in
// place. note says what the download met.
int downloadurl(updatectx *ctx, const char *name, downloadnote *note);

// As downloadurl, but a new file (200) is not put in place: its temporary
// file, whole and forced to the disk, stays, still removed by a stop, and
// its path is copied into heldpath (256 bytes; left empty when there is no
// new file). The caller puts it in place or removes it with puttemporary.
int downloadheld(updatectx *ctx, const char *name, char *heldpath, downloadnote *note);

// As downloadurl, but a new file (200) is not put in place at once: whole,
// with its time set and its write-back started, it joins queue, and is put
// in place when the caller completes the queue (completequeue). The caller
// completes a full queue before the next download.
int downloadqueued(updatectx *ctx, const char *name, copyqueue *queue, downloadnote *note);
