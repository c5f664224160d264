#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <sys/types.h>

// The temporary files that bodies are written into, beside their local
// copies, and what removes them when a run is stopped.

// Installs the handler for SIGTERM, SIGINT and SIGHUP: it removes the
// temporary file of the download in progress, then ends the process by the
// same signal, so that the caller sees what it would have seen without it.
// A signal that was ignored when the run started (nohup, a background job)
// stays ignored.
void catchstopsignals();

// The temporary file that one body is written into.
struct bodyfile {
    FILE *stream;     // writes through the caller's buffer
    int fd;           // the stream's descriptor
    off_t buffered;   // the stream buffer's size: what may not have reached the file yet
    off_t written;    // bytes handed to the stream
    off_t writeback;  // bytes whose write-back to the disk has been started
    off_t waited;     // bytes whose write-back has ended
    bool lost;        // the kernel said that written data may not reach the disk
    int error;        // errno of the first step that failed, 0 if none
    time_t copytime;  // the modification time that a kept body is given
};

// The body is handed to the disk in steps of this size while it arrives.
// 4 MiB, waiting for the step before, measured at or near the fastest of
// the sizes and ways tried (bench/README.md).
enum { WRITEBACK_STEP = 4 << 20 };

// Creates the temporary file from temppath, whose last six characters are
// "XXXXXX", and its stream, which writes through buffer (buffer must outlive
// it). From here until puttemporary the file is removed if the run is
// stopped; two such files may exist at a time (a list held until the end of
// its run, and a body). False, with nothing left behind and errno set, when
// either step fails.
bool opentemporary(char *temppath, char *buffer, size_t buffersize, bodyfile *body);

// CURLOPT_WRITEFUNCTION with a bodyfile: appends a piece of the body.
size_t writebody(char *data, size_t size, size_t nmemb, void *userp);

// Flushes and closes the stream. With keep, the body is to become the copy:
// the file is given the modification time copytime and forced to the disk
// first. False when any byte of the body may not have reached the file, or,
// with keep, the disk; body->error then says why.
bool closetemporary(bodyfile *body, bool keep);

// Renames the closed temporary file over localpath when keep is true, else
// (or when the rename fails) removes it; either way a stop no longer
// concerns it. Returns true when it was renamed; errno says why not.
bool puttemporary(const char *temppath, const char *localpath, bool keep);
