#pragma once

// Checked text composition, names, and escaping for the log line.

#include <cstddef>
#include <cstdint>

// Formats into a fixed buffer that is zero-filled first. Returns false, with
// an empty buffer, when the text would not fit: a text is refused, never cut.
bool composetext(char *buf, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Copies text into out (zero-filled first) as it may stand in a line of
// the system log: printable UTF-8 passes as it is, non-ASCII letters
// included; bytes below 0x20, DEL, the C1 controls (U+0080-U+009F), U+2028,
// U+2029, noncharacters (U+FDD0-U+FDEF, U+xFFFE, U+xFFFF), the marks and
// embeddings that set the direction of text (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069) and every byte that is not part of valid
// UTF-8 become "\xNN", a byte each. So does a
// backslash, and, with quoted, a double quote, so that the line reads one
// way. False, with out empty, when the result does not fit.
bool escapetext(const char *text, bool quoted, char *out, size_t size);

// name as a path inside the local directory: a name that begins with a
// slash lies in the local directory too, so the slashes it begins with are
// left out.
const char *withinlocaldir(const char *name);

// True when one of the slash-separated components of name is "..".
bool hasdotdot(const char *name);

// The local file that name names, spelled one way: its empty and "."
// components left out ("./a//b" and "a/b" are both "a/b"). A name that
// ends in a slash or a "." component names a directory and keeps a closing
// slash. False when it does not fit.
bool canonicalname(const char *name, char *out, size_t size);

// A port option: strtol's reading of text, kept to its low 16 bits.
// 0 means "not given".
uint16_t readport(const char *text);

// An exit status option (-L): decimal digits and nothing else, from 1 to
// 255. 0 when text is no such status.
int readexitstatus(const char *text);
