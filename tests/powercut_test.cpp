// The power-cut model of the tests: a disk with a volatile write cache
// (support/modelleddisk.h), whose log of writes and flushes is replayed at
// cut points (as root).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "files.h"
#include "modelleddisk.h"

// The model itself: a write answered before a flush is in every later cut,
// and of the writes after the last flush any subset may be, never one
// without the flush before it. Copying the disk instead would always show
// all three blocks.
TEST(PowerCutModel, KeepsWhatWasFlushedAndAnySubsetOfTheRest)
{
    const DiskKind raw = {.name = "raw", .size = 1 << 20};
    if (std::string missing = modelleddiskmissing(raw); !missing.empty())
        GTEST_SKIP() << missing;
    ModelledDisk disk(raw);
    ASSERT_EQ(disk.failure(), "");
    const size_t block = 4096;
    const std::string a(block, 'a'), b(block, 'b'), c(block, 'c');
    const uint64_t start = disk.logged();
    int fd = open(disk.device().c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    void *buffer = nullptr;
    ASSERT_EQ(posix_memalign(&buffer, block, block), 0);
    auto put = [&](const std::string &data, off_t at) {
        memcpy(buffer, data.data(), block);
        return pwrite(fd, buffer, block, at) == static_cast<ssize_t>(block);
    };
    EXPECT_TRUE(put(a, 0));
    EXPECT_EQ(fsync(fd), 0); // a flush of the disk's cache
    EXPECT_TRUE(put(b, block));
    EXPECT_TRUE(put(c, 2 * block));
    free(buffer);
    close(fd);
    const uint64_t end = disk.logged();
    ASSERT_TRUE(disk.stop()) << disk.failure();

    const BlockLog log(disk.log());
    CutBuilder builder(log, disk.base(), disk.scratch());
    std::set<std::string> seen;
    for (const Cut &cut : log.cuts(log.entryat(start), log.entryat(end), 4, 100, 1)) {
        SCOPED_TRACE(cut.subset);
        const std::string image = disk.scratch() + "/cut.img";
        ASSERT_EQ(builder.build(cut, image), "");
        const std::string bytes = readfile(image);
        std::string state;
        for (const auto &[data, at] : {std::pair{a, 0ul}, {b, block}, {c, 2 * block}}) {
            const std::string found = bytes.substr(at, block);
            EXPECT_TRUE(found == data || found == std::string(block, '\0'));
            state += found == data ? data[0] : '-';
        }
        seen.insert(state);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"---", "a--", "ab-", "a-c", "abc"}));
}
