#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <sys/types.h>

// The temporary files that bodies are written into, beside their local
// copies, and what removes them when a run is stopped.

// Installs the handler for SIGTERM, SIGINT and SIGHUP: it removes the
// temporary file of the download in progress, the held list and every
// pending copy, then ends the process by the same signal, so that the caller sees what it would have seen without it.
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
// stopped; QUEUE_FILES + 2 such files may exist at a time (the pending
// copies, a list held until the end of its run, and a body). False, with nothing left behind and errno set, when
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

// A list run does not put each new copy in place at once: forcing each to
// the disk on its own costs a journal commit, or at least a flush of the
// disk's cache, a file. The copies wait in a queue, whole, with their times
// set and their write-back started, and are forced and renamed together, in
// the order of the list.

// The queue is completed when it holds this many files or bytes.
enum { QUEUE_FILES = 64 };
enum : off_t { QUEUE_BYTES = 64 << 20 };

// A new copy that waits for its queue to be completed.
struct pendingcopy {
    int fd;               // kept open: it is told what befell its data
    dev_t device;         // the file system that holds it
    off_t size;
    char temppath[256];
    char localpath[256];
    char name[256];       // as the list gives it
};

struct copyqueue {
    pendingcopy copies[QUEUE_FILES];
    int count;
    int bound;            // QUEUE_FILES, or fewer when descriptors are scarce
    off_t bytes;
};

// An empty queue. Each pending copy holds a descriptor: with few
// descriptors left under the limit the queue holds fewer copies (a quarter
// of those left, at least one), so that no run fails for want of them.
void startqueue(copyqueue *queue);

// Closes the stream of a body that is to become a copy and adds it to the
// queue: flushed, given its time, its write-back started. False, with the
// file closed and body->error saying why, when any byte may not have
// reached the file; the caller then removes it with puttemporary.
bool queuetemporary(bodyfile *body, const char *temppath, const char *localpath, const char *name,
                    copyqueue *queue);

// True when the queue is to be completed before another copy joins it.
bool queuefull(const copyqueue *queue);

// What completing a queue did.
struct queueresult {
    int placed;        // copies put in place
    int error;         // errno of the copy that failed; 0 when none did
    bool syncfailed;   // its data could not be forced to the disk (else: not renamed)
    char name[256];    // that copy's name
};

// Completes the queue: forces every copy's data to the disk, then renames
// each over its local copy, in order. At the first copy that fails, it and
// every copy after it are removed instead, as a run stops at its first
// failing file. The queue is empty afterwards.
void completequeue(copyqueue *queue, queueresult *result);

// Removes every pending copy: the run is not to put them in place.
void discardqueue(copyqueue *queue);
