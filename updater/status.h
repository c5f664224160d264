#pragma once

// Exit statuses of updfetch. Scripts rely on these numbers.
enum updstatus {
    STATUS_DONE = 0,            // the one file, or the list and all it names, arrived
    STATUS_USAGE = 1,           // command line not accepted, or a setting too long
    STATUS_NOCONNECT = 11,      // no transfer handle, or the first download found no server
    STATUS_LISTEDREFUSED = 12,  // a listed file was answered 400 or above: refused or missing
    STATUS_FIRSTFAILED = 13,    // the first download failed otherwise, 304 included
    STATUS_NOLOCALDIR = 20,     // the local directory does not open
    STATUS_NOLIST = 21,         // the list did not open, could not be read, or be put in place
    STATUS_LISTEDFAILED = 22,   // a listed file failed otherwise
};
