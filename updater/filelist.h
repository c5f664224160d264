#pragma once

// The list run and the reading of its lines.

#include <cstddef>

#include "bodyfile.h"
#include "status.h"
#include "updatectx.h"

// The name that one read of the list gives: the bytes before the first
// comma, copied into name (zero-filled first). False for a comment (a "#" as
// the very first byte) and for a line without a comma.
bool listedname(const char *line, char *name, size_t namesize);

// True when name, however spelled ("./filelist", ".//filelist"), names the
// local copy of the list.
bool isthelist(const char *name);

// Reads the list one line at a time and downloads each named file as soon
// as its line is read: newlist, the new list that the first download left
// open, or, when it holds none, the local copy of filelist. New copies are
// put in place in batches (copyqueue.h), every one of them before the run
// ends. At the end of the list the new list is put in place of the local
// copy, unless a listed file had an answer that left its copy as it was
// (neither 200 nor 304): the next run then asks for the list and that file
// again. After a failure, or a stop signal, the new list is dropped.
// Returns 0 at the end of the list, or after a stop signal, which it notes
// in report->stopsignal, else the exit status that ends the run: 12, 21 or
// 22. What each name gave, and where and why the run failed, goes into
// report.
int runfilelist(updatectx *ctx, bodyfile *newlist, runreport *report);
