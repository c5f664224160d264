#pragma once

// The run record.

#include <cstdint>

#include <curl/curl.h>

#include "mask.h"
#include "pace.h"

// The run record of one updater run. main owns it for the whole run, fills it
// with zero bytes before anything else and hands it to every download.
// A text field is null (absent), a heap copy of an option's argument, or a
// built-in default text.
struct updatectx {
    CURL *curl;                // the one transfer handle of the run
    const char *user;          // -U, required
    const char *password;      // -P, required
    const char *host;          // -h
    const char *localdir;      // -O
    const char *remotedir;     // -l
    const char *filename;      // -f; absent means a file-list run
    char baseurl[256];         // "http[s]://host:port/"
    const char *proxyhost;     // -b; absent means no proxy of our own
    const char *proxyuser;     // -d
    const char *proxypassword; // -e
    char userpwd[256];         // "user:password" for the transfer handle
    char proxyuserpwd[256];    // "proxyuser:proxypassword"
    int32_t usessl;            // -S: the base URL uses https
    int32_t verbose;           // -v: trace every transfer on standard error
    uint16_t port;             // -p; 0 means not given
    uint16_t proxyport;        // -c; 0 means not given
    int32_t uselist;           // no -f: fetch filelist, then what it names
    int32_t failstatus;        // -L: status of a first download that fails but for 304; 0 means not given
    secretlist secrets;        // the passwords the run knows, masked in all it writes
    stallrule stall;           // the pace every transfer must keep (a build setting)
};
