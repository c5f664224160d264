#pragma once

#include <cstdint>

// One record of the log that blocklog writes: a header, followed for a
// write by its data.
struct BlockLogEntry {
    char kind;        // 'W' write (length bytes of data follow), 'Z' range zeroed or discarded, 'F' flush
    char pad[7];
    uint64_t offset;  // bytes into the disk
    uint64_t length;
};
static_assert(sizeof(BlockLogEntry) == 24);
