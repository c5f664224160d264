#include "text.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool composetext(char *buf, size_t size, const char *format, ...)
{
    memset(buf, 0, size);
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf, size, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        memset(buf, 0, size);
        return false;
    }
    return true;
}

bool hasdotdot(const char *name)
{
    const char *part = name;
    for (;;) {
        const char *end = strchr(part, '/');
        size_t len = end ? static_cast<size_t>(end - part) : strlen(part);
        if (len == 2 && part[0] == '.' && part[1] == '.')
            return true;
        if (!end)
            return false;
        part = end + 1;
    }
}

bool canonicalname(const char *name, char *out, size_t size)
{
    memset(out, 0, size);
    size_t used = 0;
    bool directory = false;
    for (const char *part = name;;) {
        const char *end = strchr(part, '/');
        size_t len = end ? static_cast<size_t>(end - part) : strlen(part);
        directory = len == 0 || (len == 1 && part[0] == '.');
        if (!directory) {
            // A separator before every component but the first.
            if (used + (used > 0) + len >= size) {
                memset(out, 0, size);
                return false;
            }
            if (used > 0)
                out[used++] = '/';
            memcpy(out + used, part, len);
            used += len;
        }
        if (!end)
            break;
        part = end + 1;
    }
    if (directory && used > 0) {
        if (used + 1 >= size) {
            memset(out, 0, size);
            return false;
        }
        out[used++] = '/';
    }
    return true;
}

uint16_t readport(const char *text)
{
    // Sign, leading blanks and trailing junk are strtol's business; only the
    // low 16 bits count, so 65537 is port 1 and 65536 means "not given".
    return static_cast<uint16_t>(static_cast<unsigned long>(strtol(text, nullptr, 10)));
}

int readexitstatus(const char *text)
{
    // Unlike a port, read strictly: a status that a caller compares with
    // must be the one meant.
    int value = 0;
    for (const char *at = text; *at; at++) {
        if (*at < '0' || *at > '9')
            return 0;
        value = value * 10 + (*at - '0');
        if (value > 255)
            return 0;
    }
    return value;
}
