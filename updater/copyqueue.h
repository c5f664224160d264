#pragma once

#include <sys/types.h>

#include "bodyfile.h"

// A list run does not put each new copy in place at once: forcing each to
// the disk on its own costs a journal commit, or at least a flush of the
// disk's cache, a file. The copies wait in a queue, whole, with their times
// set and their write-back started, and are forced and put in place
// together, in the order of the list (durability.h says how each file
// system forces them).

// The queue is completed when it holds this many files or bytes.
enum { QUEUE_FILES = 64 };
enum : off_t { QUEUE_BYTES = 64 << 20 };

// A new copy that waits for its queue to be completed.
struct pendingcopy {
    bodyfile body;   // whole and finished, its file open
    int forcing;     // how its file system forces it (durability.h)
    dev_t device;    // that file system
    char name[256];  // as the list gives it
};

struct copyqueue {
    pendingcopy copies[QUEUE_FILES];
    int count;
    int bound;       // 1 to QUEUE_FILES: fewer when descriptors are scarce
    off_t bytes;
    dev_t lastdevice; // the file system last asked about, and its forcing
    int lastforcing;
    dev_t listdevice; // the file system of the local directory, and of the list
};

// What one download needs besides the copies that wait: its body, a second
// connection while a dead one is replaced, and a name lookup or a TLS
// handshake (libcurl's resolver thread takes a socket pair; the system
// library, and OpenSSL, open their files).
enum { DOWNLOAD_DESCRIPTORS = 5 };

// The descriptors left under the process's limit (a large number when it
// has none).
long descriptorroom();

// An empty queue that holds at most as many copies as the descriptors left
// under the process's limit allow: each waiting copy keeps its file open.
// The descriptors open already count as taken, and so do those that a
// download needs (its body, its connection, a name lookup); with none to
// spare, each copy is put in place as soon as it has arrived (a bound of 1).
void startqueue(copyqueue *queue);

// Adds a finished body to the queue, which takes it over. False, with the
// body dropped and errno set, when it could never be put in place: a
// directory stands under its copy's name.
bool queuebody(copyqueue *queue, bodyfile *body, const char *name);

// True when the queue is to be completed before another copy joins it.
bool queuefull(const copyqueue *queue);

// True when a copy of name, however spelled, waits in the queue.
bool ispending(const copyqueue *queue, const char *name);

// What completing a queue did.
struct queueresult {
    int placed;        // copies put in place
    int error;         // errno of the step that failed; 0 when none did
    const char *what;  // that step, in words
    char name[256];    // the copy it failed for
};

// Completes the queue: forces every copy's data to the disk, then puts each
// in place of its copy, in order, then, where the file system needs it,
// forces the directories. At the first copy that fails, it and every copy
// after it are dropped instead, as a run stops at its first failing file.
// The queue is empty afterwards.
void completequeue(copyqueue *queue, queueresult *result);
