#pragma once

#include <cstdint>

#include <curl/curl.h>

// Over TLS, an HTTP/1.x answer with neither Content-Length nor chunked
// coding ends where the connection ends, and it is whole only when the
// server's closure alert (close_notify) came before that end: without it, a
// cut cannot be told from the end. libcurl takes a bare end as the end of
// the body, so the updater watches for the alert itself.

// Sets on the handle a TLS context callback that sets *seen to 1 when the
// server's closure alert arrives. *seen must live as long as the handle;
// the caller clears it before each transfer.
void watchclosealert(CURL *curl, int32_t *seen);

// True when the transfer that just completed on curl was such an answer over
// TLS and the alert was not seen: its body may be cut short.
bool cutwithoutclosealert(CURL *curl, int32_t seen);
