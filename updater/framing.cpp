// What an answer's header lines say of its length, and whether they say it
// one way only (framing.h).

#include "framing.h"

#include <cstring>
#include <strings.h>

#include "text.h"

enum { CONTENT_LENGTH = 1, TRANSFER_ENCODING = 2 };

static bool isows(char c)
{
    return c == ' ' || c == '\t';
}

// [*start, *end) without optional whitespace at either end.
static void trimows(const char **start, const char **end)
{
    while (*start < *end && isows(**start))
        (*start)++;
    while (*end > *start && isows((*end)[-1]))
        (*end)--;
}

static void notefault(framing *f, int fault, int field)
{
    if (f->fault)
        return;
    f->fault = fault;
    f->faultfield = field;
}

// One element of a Content-Length list: 1*DIGIT and nothing else.
static void notelength(framing *f, const char *start, const char *end)
{
    trimows(&start, &end);
    if (start == end) {
        notefault(f, FRAMING_INVALIDLENGTH, CONTENT_LENGTH);
        return;
    }
    int64_t value = 0;
    for (const char *at = start; at < end; at++) {
        if (*at < '0' || *at > '9') {
            notefault(f, FRAMING_INVALIDLENGTH, CONTENT_LENGTH);
            return;
        }
        int digit = *at - '0';
        if (value > (INT64_MAX - digit) / 10) {
            notefault(f, FRAMING_HUGELENGTH, CONTENT_LENGTH);
            return;
        }
        value = value * 10 + digit;
    }
    // Equal values, repeated in fields or in a list, are one length.
    if (f->lengths++ == 0)
        f->length = value;
    else if (value != f->length && !f->fault) {
        f->otherlength = value;
        notefault(f, FRAMING_DIFFERINGLENGTHS, CONTENT_LENGTH);
    }
}

// One element of a Transfer-Encoding list: a coding, perhaps with
// parameters. Empty elements are no coding.
static void notecoding(framing *f, const char *start, const char *end)
{
    trimows(&start, &end);
    const char *name = start;
    while (start < end && *start != ';' && !isows(*start))
        start++;
    size_t namelength = static_cast<size_t>(start - name);
    if (namelength == 0)
        return;
    f->chunkedlast = namelength == 7 && strncasecmp(name, "chunked", 7) == 0;
    f->chunked += f->chunkedlast;
}

// Calls take on each comma-separated element of [start, end).
static void eachelement(framing *f, const char *start, const char *end,
                        void (*take)(framing *, const char *, const char *))
{
    for (;;) {
        const char *comma = static_cast<const char *>(memchr(start, ',', static_cast<size_t>(end - start)));
        take(f, start, comma ? comma : end);
        if (!comma)
            return;
        start = comma + 1;
    }
}

void startframing(framing *f, const char *statusline, size_t size)
{
    memset(f, 0, sizeof *f);
    f->http10 = size >= 9 && memcmp(statusline, "HTTP/1.0 ", 9) == 0;
}

void noteframing(framing *f, const char *line, size_t size)
{
    if (f->ended)
        return;
    const char *end = line + size;
    while (end > line && (end[-1] == '\n' || end[-1] == '\r'))
        end--;
    // A line that begins with whitespace continues the field before it
    // (obs-fold): a reader that joins the two reads another value than
    // libcurl, which reads the first line alone.
    if (line < end && isows(line[0])) {
        if (f->lastfield)
            notefault(f, FRAMING_FOLDED, f->lastfield);
        return;
    }
    f->lastfield = 0;
    const char *colon = static_cast<const char *>(memchr(line, ':', static_cast<size_t>(end - line)));
    if (!colon)
        return;
    const char *nameend = colon;
    while (nameend > line && isows(nameend[-1]))
        nameend--;
    size_t namelength = static_cast<size_t>(nameend - line);
    int field = 0;
    if (namelength == 14 && strncasecmp(line, "Content-Length", 14) == 0)
        field = CONTENT_LENGTH;
    else if (namelength == 17 && strncasecmp(line, "Transfer-Encoding", 17) == 0)
        field = TRANSFER_ENCODING;
    if (!field)
        return;
    f->lastfield = field;
    // libcurl does not take "Content-Length :" for the field; a peer that
    // does reads another length (RFC 9112 section 5.1).
    if (nameend != colon) {
        notefault(f, FRAMING_SPACEDNAME, field);
        return;
    }
    if (field == CONTENT_LENGTH) {
        eachelement(f, colon + 1, end, notelength);
    } else {
        f->codingfields++;
        eachelement(f, colon + 1, end, notecoding);
    }
}

static const char *fieldname(int field)
{
    return field == CONTENT_LENGTH ? "Content-Length" : "Transfer-Encoding";
}

bool framingclear(framing *f, char *why, size_t size)
{
    f->ended = 1;
    switch (f->fault) {
    case FRAMING_DIFFERINGLENGTHS:
        composetext(why, size, "ambiguous length: Content-Length %lld and %lld", static_cast<long long>(f->length),
                    static_cast<long long>(f->otherlength));
        return false;
    case FRAMING_INVALIDLENGTH:
        composetext(why, size, "invalid length: a Content-Length that is no decimal number");
        return false;
    case FRAMING_HUGELENGTH:
        composetext(why, size, "invalid length: a Content-Length too large to read");
        return false;
    case FRAMING_SPACEDNAME:
        composetext(why, size, "ambiguous length: whitespace between %s and its colon", fieldname(f->faultfield));
        return false;
    case FRAMING_FOLDED:
        composetext(why, size, "ambiguous length: %s folded onto a further line", fieldname(f->faultfield));
        return false;
    default:
        break;
    }
    if (!f->codingfields)
        return true;
    // An HTTP/1.0 answer may have come through a peer that knows no
    // transfer coding and passed the chunks on as they were (RFC 9112
    // section 6.1).
    if (f->http10)
        composetext(why, size, "ambiguous length: Transfer-Encoding in an HTTP/1.0 answer");
    // Section 6.3: to be handled as an error; libcurl would ignore the
    // length.
    else if (f->lengths)
        composetext(why, size, "ambiguous length: both Transfer-Encoding and Content-Length");
    // Chunked may be applied once only (section 6.1); libcurl takes it
    // off once.
    else if (f->chunked > 1)
        composetext(why, size, "ambiguous length: Transfer-Encoding names chunked twice");
    // With chunked not last, the body ends where the connection ends
    // (section 6.3); libcurl reads chunks.
    else if (f->chunked && !f->chunkedlast)
        composetext(why, size, "ambiguous length: Transfer-Encoding names chunked before another coding");
    else
        return true;
    return false;
}
