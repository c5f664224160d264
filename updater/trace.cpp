#include "trace.h"

#include <cstring>
#include <strings.h>

static const char mask[] = "*****";

static bool startswithnocase(const char *text, size_t size, const char *word)
{
    size_t len = strlen(word);
    return size >= len && strncasecmp(text, word, len) == 0;
}

static bool endsvalue(char c)
{
    return c == '\r' || c == '\n' || c == ']';
}

static bool endsauthority(char c)
{
    return c == '/' || c == '\'' || c == '"' || c == ']' || c == '>' || c == ' ' ||
           c == '\t' || c == '\r' || c == '\n';
}

// Length of the credential value that starts at text: the auth scheme
// (the first word) stays readable, the rest up to the line end is masked.
static size_t authvalue(const char *text, size_t size, size_t *keep)
{
    size_t i = 0;
    while (i < size && text[i] == ' ')
        i++;
    size_t word = i;
    while (word < size && text[word] != ' ' && !endsvalue(text[word]))
        word++;
    if (word < size && text[word] == ' ')
        i = word + 1;
    *keep = i;
    size_t end = i;
    while (end < size && !endsvalue(text[end]))
        end++;
    return end;
}

// Finds the password in the authority that starts at text
// ("user:password@host..."): [*from, *to) of text, or false when there is none.
static bool urlpassword(const char *text, size_t size, size_t *from, size_t *to)
{
    size_t end = 0;
    while (end < size && !endsauthority(text[end]))
        end++;
    size_t at = end;
    while (at > 0 && text[at - 1] != '@')
        at--;
    if (at == 0)
        return false;
    const char *colon = static_cast<const char *>(memchr(text, ':', at - 1));
    if (!colon)
        return false;
    *from = static_cast<size_t>(colon - text) + 1;
    *to = at - 1;
    return true;
}

void writemasked(FILE *out, const char *text, size_t size)
{
    static const char authword[] = "authorization:";
    size_t done = 0; // text[0, done) is written
    size_t i = 0;
    while (i < size) {
        if (startswithnocase(text + i, size - i, authword)) {
            size_t start = i + sizeof authword - 1;
            size_t keep;
            size_t end = start + authvalue(text + start, size - start, &keep);
            if (end > start + keep) {
                fwrite(text + done, 1, start + keep - done, out);
                fputs(mask, out);
                done = end;
            }
            i = end > i ? end : i + 1;
        } else if (startswithnocase(text + i, size - i, "://")) {
            size_t start = i + 3;
            size_t from, to;
            if (urlpassword(text + start, size - start, &from, &to) && to > from) {
                fwrite(text + done, 1, start + from - done, out);
                fputs(mask, out);
                done = start + to;
                i = done;
            } else {
                i = start;
            }
        } else {
            i++;
        }
    }
    fwrite(text + done, 1, size - done, out);
}

bool istlsrecordline(const char *text, size_t size)
{
    // "<version> (IN|OUT), <record type>, ..." as the TLS message callback says it.
    const char *space = static_cast<const char *>(memchr(text, ' ', size));
    if (!space)
        return false;
    size_t rest = size - static_cast<size_t>(space - text);
    return startswithnocase(space, rest, " (IN), ") || startswithnocase(space, rest, " (OUT), ");
}

int tracetransfer(CURL *, curl_infotype type, char *data, size_t size, void *userp)
{
    FILE *out = static_cast<FILE *>(userp);
    const char *prefix;
    switch (type) {
    case CURLINFO_TEXT:
        if (istlsrecordline(data, size))
            return 0;
        prefix = "* ";
        break;
    case CURLINFO_HEADER_OUT: prefix = "> "; break;
    case CURLINFO_HEADER_IN: prefix = "< "; break;
    default: return 0; // bodies and TLS data are not traced
    }
    fputs(prefix, out);
    writemasked(out, data, size);
    return 0;
}
