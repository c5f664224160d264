#pragma once

// The command line, the password variables and the built-in defaults.

#include "updatectx.h"

// Reads the command line into ctx with getopt in its default mode. Returns
// false when the run must end with the usage status: an unknown option or a
// missing argument (getopt has said so on standard error), an argument of
// -L that is no exit status from 1 to 255, or no memory for a copy; *why
// then says which, for the run's line. Passwords (-P, -e) and the user
// information of -b's text are blanked in argv once copied, so that ps and
// /proc/PID/cmdline do not show them while the run goes on.
bool readoptions(updatectx *ctx, int argc, char **argv, const char **why);

// Takes the password from UPDFETCH_PASSWORD when -P was not given, and the
// proxy password from UPDFETCH_PROXY_PASSWORD when -d was given and -e was
// not: every local user can read a command line, only the same user and
// root a process's environment. An empty variable counts as unset. False
// when there is no memory for a copy.
bool readenvironment(updatectx *ctx);

// Fills what the command line left out with the built-in defaults.
void applydefaults(updatectx *ctx);

// Frees the copies that readoptions made.
void releaseoptions(updatectx *ctx);
