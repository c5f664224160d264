#pragma once

#include "updatectx.h"

// libcurl's receive buffer (its largest), and the buffer of the stream that
// writes a body. libcurl hands the body over in pieces of at most 16 KiB,
// so the stream buffer sets the size of each write to the file; a larger one
// measured no faster.
enum { RECEIVE_BUFFER_SIZE = 512 * 1024, STREAM_BUFFER_SIZE = 128 * 1024 };

// Fetches one file from the download server into the local directory.
// With a local copy the request asks only for a newer file
// (If-Modified-Since the copy's modification time), and the copy is replaced
// only by a complete answer with status 200: the body goes to a temporary
// file beside the copy, which is renamed over it.
//
// Returns 0 when the transfer completed with any status but 304 (only 200
// replaces the copy), 22 for 304 (and, through libcurl, for a status of 400
// or above), else libcurl's code: 3 for a name or a text that is refused,
// 23 when the body could not be written and put in place.
int downloadurl(updatectx *ctx, const char *name);
