#pragma once

#include <cstddef>
#include <cstdio>

// The temporary files that bodies are written into, beside their local
// copies, and what removes them when a run is stopped.

// Installs the handler for SIGTERM, SIGINT and SIGHUP: it removes the
// temporary file of the download in progress, then ends the process by the
// same signal, so that the caller sees what it would have seen without it.
// A signal that was ignored when the run started (nohup, a background job)
// stays ignored.
void catchstopsignals();

// Creates the temporary file from temppath, whose last six characters are
// "XXXXXX", and its stream, which writes through buffer (buffer must outlive
// it). From here until puttemporary the file is removed if the run is
// stopped. Null, with nothing left behind, when either step fails.
FILE *opentemporary(char *temppath, char *buffer, size_t buffersize);

// Flushes and closes the stream; false when any byte of the body may not
// have reached the file.
bool closetemporary(FILE *stream);

// Renames the closed temporary file over localpath when keep is true, else
// (or when the rename fails) removes it. Returns true when it was renamed.
bool puttemporary(const char *temppath, const char *localpath, bool keep);
