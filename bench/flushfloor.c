/* The floors of a file-list run: copies each named file from SRC to DST as
 * a durable download puts it in place, with no network (the sources are in
 * the page cache).
 *
 *   flushfloor SRC DST NAME...           each written to a temporary file
 *                                        beside its target, fdatasync, rename
 *   flushfloor -s BATCH SRC DST NAME...  in batches of BATCH files: each
 *                                        written to a temporary file, one
 *                                        syncfs, the batch renamed in the
 *                                        order given, one syncfs again
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { pathmax = 4096 };

/* Copies SRC/NAME to a new temporary file beside DST/NAME; leaves the open
 * temporary file in *out, its name in tmp and the target's in dst. */
static int copytotemporary(const char *srcdir, const char *dstdir, const char *name, char *tmp, char *dst, int *out)
{
    static char buf[1 << 20];
    char src[pathmax];
    if (snprintf(src, sizeof src, "%s/%s", srcdir, name) >= (int)sizeof src ||
        snprintf(dst, pathmax, "%s/%s", dstdir, name) >= pathmax ||
        snprintf(tmp, pathmax, "%s.XXXXXX", dst) >= pathmax)
        return -1;
    int in = open(src, O_RDONLY);
    *out = mkstemp(tmp);
    if (in < 0 || *out < 0)
        return -1;
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0)
        if (write(*out, buf, (size_t)n) != n)
            return -1;
    close(in);
    return n < 0 ? -1 : 0;
}

static int fdatasynceach(const char *srcdir, const char *dstdir, int count, char **names)
{
    char tmp[pathmax], dst[pathmax];
    for (int i = 0; i < count; i++) {
        int out;
        if (copytotemporary(srcdir, dstdir, names[i], tmp, dst, &out) != 0 || fdatasync(out) != 0 ||
            close(out) != 0 || rename(tmp, dst) != 0)
            return 1;
    }
    return 0;
}

/* Two syncs of the file system a batch: the first puts the batch's data on
 * the disk before any of its names, the second the names themselves. */
static int syncfsbatches(const char *srcdir, const char *dstdir, int batch, int count, char **names)
{
    char (*tmp)[pathmax] = malloc((size_t)batch * pathmax);
    char (*dst)[pathmax] = malloc((size_t)batch * pathmax);
    int dir = open(dstdir, O_RDONLY | O_DIRECTORY);
    if (!tmp || !dst || dir < 0)
        return 1;
    for (int first = 0; first < count; first += batch) {
        int n = count - first < batch ? count - first : batch;
        for (int i = 0; i < n; i++) {
            int out;
            if (copytotemporary(srcdir, dstdir, names[first + i], tmp[i], dst[i], &out) != 0 || close(out) != 0)
                return 1;
        }
        if (syncfs(dir) != 0)
            return 1;
        for (int i = 0; i < n; i++)
            if (rename(tmp[i], dst[i]) != 0)
                return 1;
        if (syncfs(dir) != 0)
            return 1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    int batch = 0;
    if (argc > 2 && strcmp(argv[1], "-s") == 0) {
        batch = atoi(argv[2]);
        if (batch < 1)
            return 2;
        argv += 2;
        argc -= 2;
    }
    if (argc < 3)
        return 2;
    if (batch)
        return syncfsbatches(argv[1], argv[2], batch, argc - 3, argv + 3);
    return fdatasynceach(argv[1], argv[2], argc - 3, argv + 3);
}
