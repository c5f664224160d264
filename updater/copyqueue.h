#pragma once

// New copies on their way into place. A copy is forced to the disk before
// the rename that puts it in place, and, where no journal orders it, that
// rename is forced before the run writes anything that could take what it
// freed (durability.h says how each file system does it). A list run does
// not put each copy in place at once: forcing each on its own costs at
// least a flush of the disk's cache a file. Its copies wait in a batch,
// whole, with their times set and their write-back started, and are put in
// place together, in the order of the list, by a thread of their own while
// the run fetches the next batch. A single file (-f) and the new list are
// batches of one, put in place at once.

#include <cstddef>
#include <pthread.h>
#include <sys/types.h>

#include <atomic>

#include "bodyfile.h"

// A batch is completed when it holds this many files or bytes.
enum { QUEUE_FILES = 64 };
enum : off_t { QUEUE_BYTES = 64 << 20 };

// A new copy that waits to be put in place.
struct pendingcopy {
    bodyfile body;   // whole and finished, its file open
    int forcing;     // how its file system forces it (durability.h)
    dev_t device;    // that file system
    int hold;        // the copy it replaced, held open until its rename is forced; -1 when none
    char name[256];  // as the list gives it
};

struct batch {
    pendingcopy copies[QUEUE_FILES];
    int count;
    off_t bytes;
};

// The renames made since their file system last forced them, kept from one
// batch to the next where a journal orders them.
struct renamesince {
    bool any;
    dev_t device;
    int forcing;
    char dir[256];   // the directory of the last of them
};

// What putting copies in place did.
struct queueresult {
    int placed;        // copies put in place
    int error;         // errno of the step that failed; 0 when none did
    const char *what;  // that step, in words
    char name[256];    // the copy it failed for
};

// Where one file system's syncs cost more than forcing its copies one by
// one (its syncs write other programs' data too), remembered for the run.
enum { SLOW_DEVICES = 4 };
struct slowsyncs {
    dev_t devices[SLOW_DEVICES];
    int count;
};

// The thread that completes one batch while the run fetches the next.
struct completer {
    bool started;
    pthread_t thread;
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    batch *work;              // handed over and not yet completed; null when idle
    bool quit;
    queueresult result;       // of the batch it completed last
    std::atomic<bool> failed; // a batch failed: request no further name
};

struct copyqueue {
    batch batches[2];
    batch *filling;        // where new copies join
    batch *completing;     // handed over, its result not yet collected; null when none
    int bound;             // 1 to QUEUE_FILES: fewer when descriptors are scarce
    bool pipelined;        // a batch is put in place while the next one fills
    dev_t lastdevice;      // the file system last asked about, and its forcing
    int lastforcing;
    renamesince renames;   // touched only by whoever completes a batch
    slowsyncs slow;        // likewise
    queueresult done;      // what the batches collected since the last drain did
    completer worker;
};

// Starts an empty queue, which holds at most as many copies as the
// descriptors left under the process's limit allow: each waiting copy
// keeps its file open, in the batch that fills and in the one being put in
// place. The descriptors open already count as taken, and so do those that
// a download needs; with none to spare, each copy is put in place as soon
// as it has arrived (a bound of 1).
void startqueue(copyqueue *queue);

// Adds a finished body to the filling batch, which takes it over. False,
// with the body dropped and errno set, when it could never be put in
// place: a directory stands under its copy's name.
bool queuebody(copyqueue *queue, bodyfile *body, const char *name);

// True when the filling batch is to be handed over before another copy
// joins it.
bool queuefull(const copyqueue *queue);

// True when a copy of name, however spelled, waits in the queue, filling
// or being put in place.
bool ispending(const copyqueue *queue, const char *name);

// True when the queue holds any copy.
bool queueholds(const copyqueue *queue);

// Hands the filling batch over to be put in place while the run goes on,
// once the batch before it is in place; its result is collected into
// queue->done. After a batch that failed, the filling one is dropped
// instead: its copies come after the failing one in the list.
void handover(copyqueue *queue);

// True once a batch has failed to be put in place: the run requests no
// further name.
bool queuefailed(const copyqueue *queue);

// Puts every copy of the queue in place and waits until they are: the
// result, in *result, is what the batches did since the last drain. After
// a failure, or a second stop signal, the copies after it are dropped
// instead.
void drainqueue(copyqueue *queue, queueresult *result);

// Drains the queue and ends its thread.
void endqueue(copyqueue *queue);

// What failed in putting copies in place, in words, as the run's line gives
// it: "cannot force the new copy to the disk (Input/output error)".
void describeplacing(const queueresult *result, char *why, size_t size);

// Puts one finished body in place at once, as a batch of one, and forces
// its rename where no journal orders it: -f's copy (renames empty) and the
// new list (the queue's renames, drained: the renames before it are forced
// first where no journal orders them before it). The body is closed. False,
// with result saying why, when it could not be.
bool placeone(bodyfile *body, const char *name, renamesince *renames, queueresult *result);
