/* The flush floor of a file-list run: copies each named file from SRC to
 * DST as a durable download puts it in place (a temporary file beside the
 * target, fdatasync, rename), with no network.
 *
 *   flushfloor SRC DST NAME...
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    static char buf[1 << 20];
    for (int i = 3; i < argc; i++) {
        char src[4096], dst[4096], tmp[4096];
        if (snprintf(src, sizeof src, "%s/%s", argv[1], argv[i]) >= (int)sizeof src ||
            snprintf(dst, sizeof dst, "%s/%s", argv[2], argv[i]) >= (int)sizeof dst ||
            snprintf(tmp, sizeof tmp, "%s.XXXXXX", dst) >= (int)sizeof tmp)
            return 1;
        int in = open(src, O_RDONLY);
        int out = mkstemp(tmp);
        if (in < 0 || out < 0)
            return 1;
        ssize_t n;
        while ((n = read(in, buf, sizeof buf)) > 0)
            if (write(out, buf, (size_t)n) != n)
                return 1;
        if (n < 0 || fdatasync(out) != 0 || close(out) != 0 || rename(tmp, dst) != 0)
            return 1;
        close(in);
    }
    return 0;
}
