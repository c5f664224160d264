#pragma once

#include <cstddef>
#include <ctime>
#include <sys/types.h>

// The file that one body is written into, in the directory of its copy,
// until it is put in place or dropped. All paths are relative to the local
// directory, which is the run's working directory.
//
// Where the file system allows it the file has no name (O_TMPFILE): a
// killed run, or a power cut, leaves nothing behind, since the kernel frees
// a file that no name holds. It is given a name only as it is put in place.
// Elsewhere (NFS, some FUSE file systems) it is a temporary file
// "name.XXXXXX" beside the copy, removed on every path that does not rename
// it; only SIGKILL or a power cut can leave one.
struct bodyfile {
    int fd;              // -1: no file
    bool named;          // the file has the name temppath from the start
    bool hadcopy;        // a copy stood under copypath when the body was asked for
    char copypath[256];  // the local copy that the body is to replace
    char temppath[256];  // "copypath.XXXXXX": the file's name, or the one it is linked under on its way into place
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

// Creates the file for the body of name (as the list gives it), in its
// copy's directory, writing through buffer, which must outlive the
// writing (finishbody). False, with nothing left behind and errno set,
// when it cannot be made: the directory is missing or may not be written,
// or the paths would be over 255 characters (ENAMETOOLONG).
bool openbody(const char *name, char *buffer, size_t buffersize, bodyfile *body);

// CURLOPT_WRITEFUNCTION with a bodyfile: appends a piece of the body.
size_t writebody(char *data, size_t size, size_t nmemb, void *userp);

// Finishes a body that is to become the copy: writes out what the buffer
// holds (the buffer is no longer used), gives the file the modification
// time copytime, and starts the write-back of its rest. False when any byte
// of the body may not have reached the file; body->error says why.
bool finishbody(bodyfile *body);

// Forces the body's data to the disk: fdatasync. A file system that cannot
// force at all counts as done. False when the data may not be on the disk.
bool forcebody(bodyfile *body);

// Waits until the write-back of the whole body has ended, so that its data
// is on the disk (though perhaps still in the disk's cache). False when it
// may not be.
bool waitbody(bodyfile *body);

// Gives an unnamed body its temporary name temppath beside the copy; a
// named one has it already. Where no journal orders a file's inode before
// the directory entry that names it, the inode must be forced with its
// link count of one, not of none, before the rename that puts it in place:
// a file system check deletes an inode without links, and the copy with
// it. False, with errno set, when it cannot be linked.
bool namebody(bodyfile *body);

// Puts the finished body in place of its copy, in one step, and closes it:
// a named body is renamed over the copy; an unnamed one is linked under the
// copy's name when there was no copy, else under a temporary name that is
// then renamed over the copy. False, with errno set and nothing left under
// any new name, when it cannot be (a directory stands there, say).
bool placebody(bodyfile *body);

// Forces a finished body to the disk and puts it in place, as the file
// system's forcing (durability.h) asks: for FORCE_EACH it is named first,
// then forced with its name, then renamed. False when it could not be:
// body->error is set when the data may not be on the disk, else errno says
// why it could not be put in place. Either way the body is closed, and
// nothing is left under a new name.
bool placeforced(bodyfile *body, int forcing);

// Closes the body without putting it in place; a named file is removed.
void dropbody(bodyfile *body);

// True when the copy's path names a directory, which no body can replace:
// a rename over it would fail.
bool copyisdirectory(const bodyfile *body);

// The directory that holds the body and its copy, relative to the local
// directory. False when it does not fit.
bool copydirectory(const bodyfile *body, char *dir, size_t size);
