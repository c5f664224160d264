#pragma once

#include "updatectx.h"

// Reads the command line into ctx with getopt in its default mode. Returns
// false when the run must end with the usage status: an unknown option or a
// missing argument (getopt has said so on standard error), -L, or no memory
// for a copy. Passwords are blanked in argv once copied, so that ps and
// /proc/PID/cmdline do not show them while the run goes on.
bool readoptions(updatectx *ctx, int argc, char **argv);

// Fills what the command line left out with the built-in defaults.
void applydefaults(updatectx *ctx);

// Frees the copies that readoptions made.
void releaseoptions(updatectx *ctx);
