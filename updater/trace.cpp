// The -v trace, in libcurl's format, masked.

#include "trace.h"

#include <cstring>
#include <strings.h>

bool istlsrecordline(const char *text, size_t size)
{
    // "<version> (IN|OUT), <record type>, ..." as the TLS message callback says it.
    const char *space = static_cast<const char *>(memchr(text, ' ', size));
    if (!space)
        return false;
    size_t rest = size - static_cast<size_t>(space - text);
    return (rest >= 7 && strncasecmp(space, " (IN), ", 7) == 0) ||
           (rest >= 8 && strncasecmp(space, " (OUT), ", 8) == 0);
}

int tracetransfer(CURL *, curl_infotype type, char *data, size_t size, void *userp)
{
    const tracesink *sink = static_cast<const tracesink *>(userp);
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
    fputs(prefix, sink->out);
    // A text that cannot be masked is left out, never written in clear.
    if (!writemasked(sink->out, sink->secrets, data, size))
        fputs("(left out: no memory to mask it)\n", sink->out);
    return 0;
}
