// The pace that a transfer must keep.

#include "pace.h"

#include <cstring>
#include <ctime>

double paceclock()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void resetpace(pacewatch *watch, stallrule rule)
{
    watch->rule = rule;
    watch->started = false;
    watch->start = 0;
    watch->second = 0;
    watch->inwindow = 0;
}

static long slotcount(const pacewatch *watch)
{
    return watch->rule.seconds + 1;
}

void startpace(pacewatch *watch, double now)
{
    watch->started = true;
    watch->start = now;
    watch->second = 0;
    watch->inwindow = 0;
    memset(watch->slots, 0, sizeof watch->slots[0] * static_cast<size_t>(slotcount(watch)));
}

// Moves the window on to the whole second of now: the slots of the seconds
// that left it are emptied for the seconds that entered it.
static void advance(pacewatch *watch, double now)
{
    double elapsed = now - watch->start;
    // A negative elapsed time, from a clock read before start, counts as second 0, so the window
    // never moves backwards.
    long second = elapsed > 0 ? static_cast<long>(elapsed) : 0;
    // A jump of at least one full ring leaves none of the old seconds in the window. With seconds
    // 5 there are 6 slots, so moving from second 2 to 9 (a gap of 7) empties every slot at once
    // instead of looping.
    if (second - watch->second >= slotcount(watch)) {
        memset(watch->slots, 0, sizeof watch->slots[0] * static_cast<size_t>(slotcount(watch)));
        watch->inwindow = 0;
        watch->second = second;
        return;
    }
    while (watch->second < second) {
        watch->second++;
        // Each second that enters takes the slot of the second that just left. With 6 slots,
        // second 7 reuses slot 1, which held second 1.
        uint64_t *slot = &watch->slots[watch->second % slotcount(watch)];
        watch->inwindow -= *slot;
        *slot = 0;
    }
}

void countbytes(pacewatch *watch, uint64_t bytes, double now)
{
    if (!watch->started)
        return;
    advance(watch, now);
    watch->slots[watch->second % slotcount(watch)] += bytes;
    watch->inwindow += bytes;
}

bool pacefailed(pacewatch *watch, double now, uint64_t *inwindow)
{
    if (!watch->started || now - watch->start < watch->rule.seconds)
        return false;
    advance(watch, now);
    *inwindow = watch->inwindow;
    // The product is taken in 64 bits so it cannot overflow. With seconds 10 and rate 100, fewer
    // than 1000 bytes in the window fails.
    return watch->inwindow < static_cast<uint64_t>(watch->rule.seconds) * static_cast<uint64_t>(watch->rule.rate);
}
