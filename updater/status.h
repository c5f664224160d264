#pragma once

// Exit statuses of updfetch. Scripts rely on these numbers.
enum updstatus {
    STATUS_DONE = 0,            // the one file, or the list and all it names, arrived
    STATUS_USAGE = 1,           // command line not accepted, or a setting too long
    STATUS_NOCONNECT = 11,      // no transfer handle, or the first download found no server
    STATUS_LISTEDUNCHANGED = 12, // a listed file was unchanged (304) or answered 400 or above
    STATUS_FIRSTFAILED = 13,    // the first download failed otherwise, 304 included
    STATUS_NOLOCALDIR = 20,     // the local directory does not open
    STATUS_NOLIST = 21,         // the local copy of the list did not open or could not be read
    STATUS_LISTEDFAILED = 22,   // a listed file failed otherwise
};
