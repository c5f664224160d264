#pragma once

// Whether an answer over TLS ended with the server's closure alert.

#include <cstdint>

#include <curl/curl.h>

// Over TLS, an HTTP/1.x answer with neither Content-Length nor chunked
// coding ends where the connection ends, and it is whole only when the
// server's closure alert (close_notify) came before that end: without it, a
// cut cannot be told from the end. libcurl takes a bare end as the end of
// the body, so the updater watches for the alert itself.
//
// Only the alert on the TLS session that carried this answer counts. libcurl
// may read other alerts during the same transfer: that of a kept-alive
// connection that the server ended while idle (found dead, then replaced by
// a fresh one), or that of an https proxy's own TLS layer around the tunnel.

// What one transfer knows of the session that carries its answer. It lives
// with the transfer and starts empty with it.
struct tlsnote {
    void *carrier;   // the origin session (SSL *) that carried the answer's headers, while it lives
    int32_t alert;   // its closure alert arrived after those headers
};

// Once per handle: every TLS context that libcurl makes for this handle
// reports read closure alerts to the note of the session they came on.
// False when OpenSSL gives no room for the note.
bool watchclosealert(CURL *curl);

// Called for each header line of the answer: makes the session that carries
// it note's carrier, with no alert yet, when it is not already.
void notecarrier(CURL *curl, tlsnote *note);

// After the transfer: the carrier, if it still lives (kept alive for the next
// transfer), no longer reports to this note.
void releasecarrier(tlsnote *note);

// True when the transfer that just completed on curl was such an answer over
// TLS and its carrier's alert was not seen: its body may be cut short.
bool cutwithoutclosealert(CURL *curl, const tlsnote *note);
