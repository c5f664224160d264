#pragma once

// The file that one body is written into, in the directory of its copy,
// until it is put in place or dropped. All paths are relative to the local
// directory, which is the run's working directory.

#include <cstddef>
#include <ctime>
#include <sys/types.h>

// Where the file system allows it the file has no name (O_TMPFILE): a
// killed run, or a power cut, leaves nothing of it behind, since the kernel
// frees a file that no name holds. It is given a name only on its way into
// place. Elsewhere (NFS, some FUSE file systems) it is a temporary file
// beside the copy from the start, removed on every path that does not
// rename it.
//
// Either way the temporary name of a copy is always the same: the copy's
// name, a dot and six letters and digits drawn from the copy's own name
// (temporaryname). A run that finds a file under it can therefore tell
// that an earlier run made it, killed or cut off before it could rename or
// remove it, and removes it; a user's file of the same shape
// ("notes.backup") is not under the name that its own name gives, and is
// never touched.
struct bodyfile {
    int fd;              // -1: no file
    bool named;          // the file has the name temppath
    bool hadcopy;        // a copy stood under copypath when the body was asked for
    bool copyisdir;      // a directory stood there, which no body can replace: a rename over it fails
    char copypath[256];  // the local copy that the body is to replace
    char temppath[256];  // the file's temporary name: temporaryname(copypath)
    // While the body arrives, through the caller's buffer.
    char *buffer;
    size_t buffersize;
    size_t buffered;     // bytes in the buffer, not yet in the file
    off_t written;       // bytes in the file
    off_t writeback;     // bytes whose write-back to the disk has been started
    off_t waited;        // bytes whose write-back has ended
    bool lost;           // the kernel said that written data may not reach the disk
    int error;           // errno of the first step that failed, 0 if none
    time_t copytime;     // the modification time that a kept body is given
};

// The body is handed to the disk in steps of this size while it arrives.
// 4 MiB, waiting for the step before, measured at or near the fastest of
// the sizes and ways tried (bench/README.md).
enum { WRITEBACK_STEP = 4 << 20 };

// The temporary name of the copy copypath: copypath, a dot and six
// characters of [A-Za-z0-9] that depend on the last component of copypath
// alone. False when it does not fit.
bool temporaryname(const char *copypath, char *out, size_t size);

// Creates the file for the body of name (as the list gives it), in its
// copy's directory, writing through buffer, which must outlive the
// writing (finishbody). A file that an earlier run left under the copy's
// temporary name is removed first. False, with nothing left behind and
// errno set, when it cannot be made: the directory is missing or may not
// be written, or the paths would be over 255 characters (ENAMETOOLONG).
bool openbody(const char *name, char *buffer, size_t buffersize, bodyfile *body);

// CURLOPT_WRITEFUNCTION with a bodyfile: appends a piece of the body.
size_t writebody(char *data, size_t size, size_t nmemb, void *userp);

// Finishes a body that is to become the copy: writes out what the buffer
// holds (the buffer is no longer used) and gives the file the modification
// time copytime. False when any byte of the body may not have reached the
// file; body->error says why.
bool finishbody(bodyfile *body);

// Starts the write-back of the rest of a finished body, without waiting.
// It is left to whoever forces the body, not to the run's own thread: where
// the file system gives a file its blocks only at write-back, that thread
// would wait there for the journal, while the network waits for it. False
// when the kernel says that written data may not reach the disk.
bool startwriteback(bodyfile *body);

// Forces the body's data to the disk: fdatasync. A file system that cannot
// force at all counts as done. False when the data may not be on the disk;
// body->error says why.
bool forcebody(bodyfile *body);

// Waits until the write-back of the whole body has ended, so that its data
// is on the disk (though perhaps still in the disk's cache). False when it
// may not be.
bool waitbody(bodyfile *body);

// Gives an unnamed body its temporary name beside the copy; a named one
// has it already. False, with errno set, when it cannot be linked.
bool namebody(bodyfile *body);

// Puts the finished body in place of its copy, in one step, and closes it:
// a named body is renamed over the copy; an unnamed one is linked under the
// copy's name when there was no copy, else under its temporary name, which
// is then renamed over the copy. With hold, the copy that it replaces, if
// any, is opened first and left open in *hold (-1 when there was none, or
// it would not open), so that its inode and blocks stay its own until the
// caller has forced the rename and closes it. False, with errno set and
// nothing left under a new name, when it cannot be put in place (a
// directory stands there, say).
bool placebody(bodyfile *body, int *hold);

// Closes the body without putting it in place; a named file is removed.
void dropbody(bodyfile *body);

// The directory that holds the body and its copy, relative to the local
// directory. False when it does not fit.
bool copydirectory(const bodyfile *body, char *dir, size_t size);
