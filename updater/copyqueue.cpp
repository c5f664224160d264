// New copies on their way into place: forced to the disk as their file
// system asks, renamed in the order of the list, the renames forced, and
// the thread that does it for one batch while the run fetches the next.

#include "copyqueue.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptors.h"
#include "durability.h"
#include "pace.h"
#include "stopsignal.h"
#include "text.h"

static const char forcefailed[] = "cannot force the new copy to the disk";
static const char renamesfailed[] = "cannot force the directory of the new copy to the disk";
static const char placefailed[] = "cannot put the new copy in place";

// Threads that force copies at once where each is forced on its own: a
// FUSE daemon or an NFS server takes several at a time, and a journal
// behind them commits them together.
enum { FORCE_THREADS = 8 };
// Stack of each thread the queue starts: they call little.
enum { THREAD_STACK = 256 << 10 };

// Starts fn(arg) on a thread of its own with the stop signals blocked, so
// that only the run's own thread, and libcurl's, take them. False when no
// thread could be made.
static bool startthread(pthread_t *thread, void *(*fn)(void *), void *arg)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    pthread_attr_setstacksize(&attr, THREAD_STACK);
    sigset_t was;
    blockstopsignals(&was);
    bool started = pthread_create(thread, &attr, fn, arg) == 0;
    restoresignalmask(&was);
    pthread_attr_destroy(&attr);
    return started;
}

// ---- Putting a batch in place

// What completing one batch keeps track of.
struct completion {
    pendingcopy *copies;
    int count;
    int end;                   // copies from here on are dropped
    queueresult *result;
    int failedat;              // the copy whose failure ends the run; -1 when none
    std::atomic<bool> *failed; // told at once of a failure; may be null
};

// Notes the failure of copy i, unless one earlier in the list has failed
// already: that one ends the run. The copies from i on are not put in
// place.
static void notefailed(completion *c, int i, const char *what, int err)
{
    if (i < c->end)
        c->end = i;
    if (c->failed)
        c->failed->store(true);
    if (c->failedat >= 0 && c->failedat <= i)
        return;
    c->failedat = i;
    c->result->what = what;
    c->result->error = err ? err : EIO;
    composetext(c->result->name, sizeof c->result->name, "%s", c->copies[i].name);
}

static bool isslow(const slowsyncs *slow, dev_t device)
{
    for (int i = 0; slow && i < slow->count; i++)
        if (slow->devices[i] == device)
            return true;
    return false;
}

static void noteslow(slowsyncs *slow, dev_t device)
{
    if (slow && slow->count < SLOW_DEVICES && !isslow(slow, device))
        slow->devices[slow->count++] = device;
}

// FORCE_SHARED: each copy's write-back started, then waited for, in order,
// then one fdatasync for each file system on its last such copy: the
// journal commit that it makes, and the flush of the disk's cache that
// comes with it, carry all of them.
static void forceshared(completion *c)
{
    for (int i = 0; i < c->end; i++) {
        pendingcopy *copy = &c->copies[i];
        if (copy->forcing == FORCE_SHARED && !startwriteback(&copy->body))
            notefailed(c, i, forcefailed, copy->body.error);
    }
    for (int i = 0; i < c->end; i++) {
        pendingcopy *copy = &c->copies[i];
        if (copy->forcing == FORCE_SHARED && !waitbody(&copy->body))
            notefailed(c, i, forcefailed, copy->body.error);
    }
    for (int i = c->end - 1; i >= 0; i--) {
        pendingcopy *copy = &c->copies[i];
        if (copy->forcing != FORCE_SHARED)
            continue;
        bool later = false;
        for (int j = i + 1; j < c->end && !later; j++)
            later = c->copies[j].forcing == FORCE_SHARED && c->copies[j].device == copy->device;
        if (later || forcebody(&copy->body))
            continue;
        // Which copies the failure concerns cannot be told: each waited copy
        // before this one on its file system is forced on its own, in order,
        // and the first that fails, or this one, ends the batch. This one is
        // not asked again: it has reported its error once and would not
        // report it again.
        int stop = i;
        for (int j = 0; j < i && stop == i; j++) {
            pendingcopy *before = &c->copies[j];
            if (before->forcing == FORCE_SHARED && before->device == copy->device && !forcebody(&before->body))
                stop = j;
        }
        notefailed(c, stop, forcefailed, c->copies[stop].body.error);
        i = c->end;
    }
}

// FORCE_SYNCFS and FORCE_COMMIT: one sync of each such file system. Where
// the bytes waiting cannot be told, one that takes longer than the budget
// (it wrote other programs' data too) has its copies forced one by one
// from the next batch on.
static void forcesyncfs(completion *c, slowsyncs *slow)
{
    for (int i = 0; i < c->end; i++) {
        pendingcopy *copy = &c->copies[i];
        bool first = syncsfilesystem(copy->forcing);
        for (int j = 0; j < i && first; j++)
            first = !(syncsfilesystem(c->copies[j].forcing) && c->copies[j].device == copy->device);
        if (!first)
            continue;
        const double began = paceclock();
        if (int err = syncfilesystem(copy->body.fd))
            notefailed(c, i, forcefailed, err);
        if (paceclock() - began > SYNCFS_BUDGET_SECONDS && dirtybytes(copy->body.fd) < 0)
            noteslow(slow, copy->device);
    }
}

// The copies that a group of threads forces, each its own.
struct forcework {
    pendingcopy **copies;
    int count;
    std::atomic<int> next;
};

static void *forceworker(void *arg)
{
    forcework *work = static_cast<forcework *>(arg);
    for (int i; (i = work->next.fetch_add(1)) < work->count;)
        if (!stopnow())
            forcebody(&work->copies[i]->body);
    return nullptr;
}

// FORCE_EACH: each copy named, then forced by its own fdatasync, several at
// once, so that the file system (or the daemon or server behind it) takes
// them together.
static void forceeach(completion *c)
{
    pendingcopy *selected[QUEUE_FILES];
    forcework work;
    work.copies = selected;
    work.count = 0;
    work.next = 0;
    for (int i = 0; i < c->end; i++) {
        pendingcopy *copy = &c->copies[i];
        if (copy->forcing != FORCE_EACH)
            continue;
        // A file system check deletes an inode forced with no link.
        if (!namebody(&copy->body))
            notefailed(c, i, placefailed, errno);
        else
            selected[work.count++] = copy;
    }
    pthread_t threads[FORCE_THREADS - 1];
    int started = 0;
    while (started < FORCE_THREADS - 1 && started + 1 < work.count &&
           startthread(&threads[started], forceworker, &work))
        started++;
    forceworker(&work);
    for (int t = 0; t < started; t++)
        pthread_join(threads[t], nullptr);
    for (int i = 0; i < c->end; i++)
        if (c->copies[i].forcing == FORCE_EACH && c->copies[i].body.error)
            notefailed(c, i, forcefailed, c->copies[i].body.error);
}

// Forces the renames made since their file system last forced them. 0, or
// errno.
static int forcerenames(renamesince *renames)
{
    if (!renames->any)
        return 0;
    renames->any = false;
    if (renames->forcing == FORCE_NONE)
        return 0;
    if (!syncsfilesystem(renames->forcing))
        return forcedirectory(renames->dir);
    int fd = open(renames->dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = syncfilesystem(fd);
    close(fd);
    return err;
}

// True when the renames before copy must be forced before its own: nothing
// orders a rename on one file system before one on another, nor, where
// each directory is forced on its own, one directory's before another's.
static bool mustforcebefore(const renamesince *renames, const pendingcopy *copy, const char *dir)
{
    if (!renames->any)
        return false;
    if (renames->device != copy->device)
        return true;
    return renames->forcing == FORCE_EACH && strcmp(renames->dir, dir) != 0;
}

static void releaseholds(completion *c)
{
    for (int i = 0; i < c->count; i++) {
        pendingcopy *copy = &c->copies[i];
        if (copy->hold >= 0)
            close(copy->hold);
        copy->hold = -1;
    }
}

// Puts the copies in place, in order; see completebatch.
static void placeinorder(completion *c, renamesince *renames)
{
    int last = -1; // the copy last put in place
    for (int i = 0; i < c->end; i++) {
        pendingcopy *copy = &c->copies[i];
        if (stopnow()) {
            c->end = i;
            break;
        }
        char dir[256];
        if (!copydirectory(&copy->body, dir, sizeof dir))
            dir[0] = '\0';
        if (mustforcebefore(renames, copy, dir)) {
            if (int err = forcerenames(renames)) {
                notefailed(c, last >= 0 ? last : i, renamesfailed, err);
                break;
            }
        }
        bool hold = !journalorders(copy->forcing);
        if (!placebody(&copy->body, hold ? &copy->hold : nullptr)) {
            notefailed(c, i, placefailed, errno);
            break;
        }
        c->result->placed++;
        last = i;
        renames->any = true;
        renames->device = copy->device;
        renames->forcing = copy->forcing;
        memcpy(renames->dir, dir, sizeof dir);
    }
    // Where no journal orders them, the renames are forced before anything
    // that could take what they freed is written, and before the run ends;
    // only then are the old copies let go. A second stop leaves them forced
    // too.
    if (renames->any && !journalorders(renames->forcing)) {
        if (int err = forcerenames(renames))
            notefailed(c, last >= 0 ? last : 0, renamesfailed, err);
    }
    releaseholds(c);
}

// Where a sync of the file system would write much of other programs' data
// too, the copies on it are forced one by one instead, this batch, where
// that keeps them whole.
static void choosesyncs(pendingcopy *copies, int count, slowsyncs *slow)
{
    for (int i = 0; i < count; i++) {
        bool decided = !syncsfilesystem(copies[i].forcing);
        for (int j = 0; j < i && !decided; j++)
            decided = syncsfilesystem(copies[j].forcing) && copies[j].device == copies[i].device;
        // Where a sync is the only safe force, it stands whatever it costs.
        if (decided || !mayforceonebyone(copies[i].body.fd))
            continue;
        long long ours = 0;
        for (int j = i; j < count; j++)
            if (syncsfilesystem(copies[j].forcing) && copies[j].device == copies[i].device)
                ours += copies[j].body.written;
        long long dirty = dirtybytes(copies[i].body.fd);
        bool each = dirty < 0 ? isslow(slow, copies[i].device) : dirty - ours > SYNCFS_DIRTY_BUDGET;
        if (!each)
            continue;
        for (int j = i; j < count; j++)
            if (syncsfilesystem(copies[j].forcing) && copies[j].device == copies[i].device)
                copies[j].forcing = FORCE_EACH;
    }
}

// Completes a batch: forces every copy's data to the disk as its file
// system asks, then puts each in place of its copy, in order, then forces
// the renames where no journal orders them. At the first copy that fails,
// it and every copy after it are dropped instead, as a run stops at its
// first failing file; so are the copies not yet in place when a second
// stop signal comes.
static void completebatch(pendingcopy *copies, int count, renamesince *renames, slowsyncs *slow,
                          std::atomic<bool> *failed, queueresult *result)
{
    memset(result, 0, sizeof *result);
    completion c = {copies, count, count, result, -1, failed};
    choosesyncs(copies, count, slow);
    if (!stopnow()) {
        forceshared(&c);
        forcesyncfs(&c, slow);
        forceeach(&c);
    }
    if (stopnow())
        c.end = 0;
    placeinorder(&c, renames);
    for (int i = c.end; i < count; i++)
        dropbody(&copies[i].body);
}

// ---- The queue

// The forcing of the file system that holds fd, asked once for a run of
// copies on the same file system.
static int forcingfor(copyqueue *queue, int fd, dev_t device)
{
    if (queue->lastforcing < 0 || device != queue->lastdevice) {
        queue->lastdevice = device;
        queue->lastforcing = forcingof(fd);
    }
    return queue->lastforcing;
}

// Fills copy from a finished body, which it takes over.
static void takebody(pendingcopy *copy, bodyfile *body, const char *name, int forcing, dev_t device)
{
    copy->device = device;
    copy->forcing = forcing;
    copy->hold = -1;
    composetext(copy->name, sizeof copy->name, "%s", name);
    copy->body = *body;
    body->fd = -1;
}

void startqueue(copyqueue *queue)
{
    queue->filling = &queue->batches[0];
    queue->completing = nullptr;
    queue->batches[0].count = queue->batches[1].count = 0;
    queue->batches[0].bytes = queue->batches[1].bytes = 0;
    queue->lastdevice = 0;
    queue->lastforcing = -1;
    memset(&queue->renames, 0, sizeof queue->renames);
    memset(&queue->slow, 0, sizeof queue->slow);
    memset(&queue->done, 0, sizeof queue->done);
    queue->worker.started = false;
    queue->worker.work = nullptr;
    queue->worker.quit = false;
    queue->worker.failed = false;
    // While a download goes on, the filling batch holds fewer files than
    // its bound, and the one being put in place at most one more than its
    // bound (an old copy is held open before its replacement is closed;
    // the directory is opened once all are). So two batches go at once
    // where there is room for two of at least two copies; with less, each
    // batch is put in place before the next download.
    long room = descriptorroom() - DOWNLOAD_DESCRIPTORS;
    queue->pipelined = room >= 4;
    if (queue->pipelined)
        room /= 2;
    queue->bound = room >= QUEUE_FILES ? QUEUE_FILES : room > 1 ? static_cast<int>(room) : 1;
}

bool queuebody(copyqueue *queue, bodyfile *body, const char *name)
{
    // Found now, not when the batch is completed: the names after this one
    // are then never asked for.
    if (body->copyisdir) {
        dropbody(body);
        errno = EISDIR;
        return false;
    }
    // The caller hands a full batch over before another copy arrives.
    batch *b = queue->filling;
    struct stat st;
    dev_t device = fstat(body->fd, &st) == 0 ? st.st_dev : 0;
    off_t size = body->written;
    takebody(&b->copies[b->count], body, name, forcingfor(queue, body->fd, device), device);
    b->count++;
    b->bytes += size;
    return true;
}

bool queuefull(const copyqueue *queue)
{
    return queue->filling->count >= queue->bound || queue->filling->bytes >= QUEUE_BYTES;
}

static bool inbatch(const batch *b, const char *wanted)
{
    char pending[256];
    for (int i = 0; b && i < b->count; i++)
        if (canonicalname(b->copies[i].name, pending, sizeof pending) && strcmp(wanted, pending) == 0)
            return true;
    return false;
}

bool ispending(const copyqueue *queue, const char *name)
{
    char wanted[256];
    if (!canonicalname(name, wanted, sizeof wanted))
        return false;
    return inbatch(queue->filling, wanted) || inbatch(queue->completing, wanted);
}

bool queueholds(const copyqueue *queue)
{
    return queue->filling->count > 0 || queue->completing;
}

// Adds what one batch did to what the queue has done since its last drain:
// the first failure is the one that ends the run.
static void collect(copyqueue *queue, const queueresult *result)
{
    queue->done.placed += result->placed;
    if (result->error && !queue->done.error) {
        queue->done.error = result->error;
        queue->done.what = result->what;
        memcpy(queue->done.name, result->name, sizeof result->name);
    }
}

static void *completeloop(void *arg)
{
    copyqueue *queue = static_cast<copyqueue *>(arg);
    completer *worker = &queue->worker;
    pthread_mutex_lock(&worker->mutex);
    for (;;) {
        while (!worker->work && !worker->quit)
            pthread_cond_wait(&worker->changed, &worker->mutex);
        if (!worker->work)
            break;
        batch *b = worker->work;
        pthread_mutex_unlock(&worker->mutex);
        queueresult result;
        completebatch(b->copies, b->count, &queue->renames, &queue->slow, &worker->failed, &result);
        pthread_mutex_lock(&worker->mutex);
        worker->result = result;
        worker->work = nullptr;
        pthread_cond_broadcast(&worker->changed);
    }
    pthread_mutex_unlock(&worker->mutex);
    return nullptr;
}

static bool startworker(copyqueue *queue)
{
    completer *worker = &queue->worker;
    if (pthread_mutex_init(&worker->mutex, nullptr) != 0)
        return false;
    if (pthread_cond_init(&worker->changed, nullptr) != 0) {
        pthread_mutex_destroy(&worker->mutex);
        return false;
    }
    worker->started = startthread(&worker->thread, completeloop, queue);
    if (!worker->started) {
        pthread_cond_destroy(&worker->changed);
        pthread_mutex_destroy(&worker->mutex);
    }
    return worker->started;
}

// Waits until the batch being put in place is, and collects its result.
static void waitcompleting(copyqueue *queue)
{
    if (!queue->completing)
        return;
    completer *worker = &queue->worker;
    pthread_mutex_lock(&worker->mutex);
    while (worker->work)
        pthread_cond_wait(&worker->changed, &worker->mutex);
    queueresult result = worker->result;
    pthread_mutex_unlock(&worker->mutex);
    collect(queue, &result);
    queue->completing->count = 0;
    queue->completing->bytes = 0;
    queue->completing = nullptr;
}

static void dropbatch(batch *b)
{
    for (int i = 0; i < b->count; i++)
        dropbody(&b->copies[i].body);
    b->count = 0;
    b->bytes = 0;
}

void handover(copyqueue *queue)
{
    batch *b = queue->filling;
    waitcompleting(queue);
    if (b->count == 0)
        return;
    if (queue->done.error || queue->worker.failed.load()) {
        dropbatch(b);
        return;
    }
    // Without a thread of its own, a batch is put in place at once.
    if (!queue->pipelined || (!queue->worker.started && !startworker(queue))) {
        queueresult result;
        completebatch(b->copies, b->count, &queue->renames, &queue->slow, &queue->worker.failed, &result);
        collect(queue, &result);
        b->count = 0;
        b->bytes = 0;
        return;
    }
    pthread_mutex_lock(&queue->worker.mutex);
    queue->worker.work = b;
    pthread_cond_broadcast(&queue->worker.changed);
    pthread_mutex_unlock(&queue->worker.mutex);
    queue->completing = b;
    queue->filling = b == &queue->batches[0] ? &queue->batches[1] : &queue->batches[0];
}

bool queuefailed(const copyqueue *queue)
{
    return queue->done.error || queue->worker.failed.load();
}

void drainqueue(copyqueue *queue, queueresult *result)
{
    handover(queue);
    waitcompleting(queue);
    *result = queue->done;
    memset(&queue->done, 0, sizeof queue->done);
}

void endqueue(copyqueue *queue)
{
    queueresult ignored;
    drainqueue(queue, &ignored);
    completer *worker = &queue->worker;
    if (!worker->started)
        return;
    pthread_mutex_lock(&worker->mutex);
    worker->quit = true;
    pthread_cond_broadcast(&worker->changed);
    pthread_mutex_unlock(&worker->mutex);
    pthread_join(worker->thread, nullptr);
    pthread_cond_destroy(&worker->changed);
    pthread_mutex_destroy(&worker->mutex);
    worker->started = false;
}

void describeplacing(const queueresult *result, char *why, size_t size)
{
    composetext(why, size, "%s (%s)", result->what ? result->what : placefailed, strerror(result->error));
}

bool placeone(bodyfile *body, const char *name, renamesince *renames, queueresult *result)
{
    pendingcopy copy;
    struct stat st;
    dev_t device = fstat(body->fd, &st) == 0 ? st.st_dev : 0;
    takebody(&copy, body, name, forcingof(body->fd), device);
    completebatch(&copy, 1, renames, nullptr, nullptr, result);
    return result->error == 0 && result->placed == 1;
}
