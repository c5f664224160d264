// Checked text composition, names, and escaping for the log line.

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

// Length of the valid UTF-8 sequence at text (1 to 4), its code point in
// *point; 0 when the byte at text does not start one.
static size_t utf8sequence(const unsigned char *text, uint32_t *point)
{
    unsigned char lead = text[0];
    if (lead < 0x80) {
        *point = lead;
        return 1;
    }
    size_t length;
    uint32_t value;
    // The range of the second byte rules out overlong forms, surrogates and
    // code points above U+10FFFF.
    unsigned char low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0f;
        if (lead == 0xe0)
            low = 0xa0;
        else if (lead == 0xed)
            high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f;
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; i++) {
        unsigned char next = text[i];
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xbf))
            return 0; // a zero byte ends the text here too
        value = (value << 6) | (next & 0x3f);
    }
    *point = value;
    return length;
}

// Code points that would break the line, or make it no text: line and
// paragraph separators, controls, and noncharacters, which journald takes
// for binary data; and the marks that set the direction of text, with
// which a name could show the rest of the line, its status among it, in
// another order than it has.
static bool escapedpoint(uint32_t point)
{
    return point < 0x20 || (point >= 0x7f && point <= 0x9f) || point == 0x2028 || point == 0x2029 ||
           (point >= 0xfdd0 && point <= 0xfdef) || (point & 0xfffe) == 0xfffe || point == 0x061c ||
           point == 0x200e || point == 0x200f || (point >= 0x202a && point <= 0x202e) ||
           (point >= 0x2066 && point <= 0x2069);
}

bool escapetext(const char *text, bool quoted, char *out, size_t size)
{
    memset(out, 0, size);
    const unsigned char *at = reinterpret_cast<const unsigned char *>(text);
    size_t used = 0;
    while (*at) {
        uint32_t point = 0;
        size_t length = utf8sequence(at, &point);
        bool escaped = length == 0 || escapedpoint(point) || point == '\\' || (quoted && point == '"');
        if (length == 0)
            length = 1;
        size_t needed = escaped ? 4 * length : length;
        if (used + needed >= size) {
            memset(out, 0, size);
            return false;
        }
        for (size_t i = 0; i < length; i++) {
            if (escaped) {
                static const char hex[] = "0123456789abcdef";
                out[used++] = '\\';
                out[used++] = 'x';
                out[used++] = hex[at[i] >> 4];
                out[used++] = hex[at[i] & 0x0f];
            } else {
                out[used++] = static_cast<char>(at[i]);
            }
        }
        at += length;
    }
    return true;
}

const char *withinlocaldir(const char *name)
{
    while (*name == '/')
        name++;
    return name;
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
