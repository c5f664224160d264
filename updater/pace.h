#pragma once

// The pace that a transfer must keep.

#include <cstddef>
#include <cstdint>

// The pace that a transfer must keep, so that every run ends: from the
// moment its request goes out, a transfer fails as stalled once fewer than
// seconds × rate bytes arrived in the last seconds (counted in whole
// seconds from that moment: the last seconds to seconds + 1). Every byte
// of the answer counts: status lines and headers, those of 1xx answers
// included, and the body (of a chunked one its data: libcurl counts no
// chunk framing). A transfer that ends before seconds have passed is never
// judged.
struct stallrule {
    int32_t seconds; // the window, 1 to MAX_STALL_SECONDS
    int32_t rate;    // the bytes a second that the window must average
};

enum { MAX_STALL_SECONDS = 3600 };

// The bytes of one transfer, a second a slot.
struct pacewatch {
    stallrule rule;
    bool started;        // the request went out at start
    double start;        // seconds on the monotonic clock
    long second;         // whole seconds since start that the newest slot counts
    uint64_t inwindow;   // the bytes in the slots of the window
    uint64_t slots[MAX_STALL_SECONDS + 1]; // a ring: second % (rule.seconds + 1)
};

// The monotonic clock, in seconds.
double paceclock();

// A watch that has not started: bytes before its start do not count.
void resetpace(pacewatch *watch, stallrule rule);

// The request went out at now.
void startpace(pacewatch *watch, double now);

// Counts bytes that arrived at now.
void countbytes(pacewatch *watch, uint64_t bytes, double now);

// True when the transfer is stalled at now; *inwindow then holds the bytes
// of the window.
bool pacefailed(pacewatch *watch, double now, uint64_t *inwindow);
