#pragma once

// What an answer's header lines say of its length.

#include <cstddef>
#include <cstdint>

// What an answer's header lines say of where its body ends (RFC 9112
// section 6), gathered line by line as they arrive, and whether they say it
// one way only. libcurl 7.88 reads a length that can be read more than one
// way in a way of its own: the last of several Content-Length fields, the
// first number of a list, the digits before any other character, none for
// a number too large; chunked wherever Transfer-Encoding names it. A peer
// on the way (a proxy, a cache) may read another length, and the body that
// we would store is then not the one that the server meant.

// The first thing found that leaves the length ambiguous.
enum framingfault {
    FRAMING_CLEAR = 0,
    FRAMING_DIFFERINGLENGTHS, // Content-Length values that differ
    FRAMING_INVALIDLENGTH,    // a Content-Length that is no decimal number
    FRAMING_HUGELENGTH,       // a Content-Length beyond a signed 64-bit number
    FRAMING_SPACEDNAME,       // whitespace between the field's name and its colon
    FRAMING_FOLDED,           // the field continued on a further line (obs-fold)
};

struct framing {
    int32_t http10;       // the status line says HTTP/1.0
    int32_t lengths;      // Content-Length values read
    int64_t length;       // the first of them
    int64_t otherlength;  // one that differs from it (FRAMING_DIFFERINGLENGTHS)
    int32_t codingfields; // Transfer-Encoding fields
    int32_t chunked;      // chunked codings named in them
    int32_t chunkedlast;  // the last coding named is chunked
    int32_t lastfield;    // the last line was a Content-Length (1) or Transfer-Encoding (2) field
    int32_t fault;        // a framingfault
    int32_t faultfield;   // the field that it was found in: 1 or 2, as lastfield
    int32_t ended;        // the header lines have ended: later lines (trailers) count for nothing
};

// Starts anew at a status line ("HTTP/1.1 200 OK"): each answer, an
// interim (1xx) one and a proxy's answer to CONNECT included, says its own
// length.
void startframing(framing *f, const char *statusline, size_t size);

// Takes one header line of the answer, as it came, line end included.
void noteframing(framing *f, const char *line, size_t size);

// At the end of the header lines of an answer that has a body: true when
// its length can be read one way only; else false, with the cause in why
// ("ambiguous length: ...", "invalid length: ..."; texts composed here,
// none of the server's).
// Either way, the lines that follow count for nothing.
bool framingclear(framing *f, char *why, size_t size);
