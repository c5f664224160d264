#pragma once

// The -v trace.

#include <cstddef>
#include <cstdio>

#include <curl/curl.h>

#include "mask.h"

// What the -v trace writes to, and the secrets it masks. main owns it for
// the whole run and hands it to libcurl as CURLOPT_DEBUGDATA.
struct tracesink {
    FILE *out;
    const secretlist *secrets;
};

// True for the TLS handshake lines that libcurl passes to a debug callback
// but leaves out of its own trace ("TLSv1.3 (OUT), TLS handshake, ...").
bool istlsrecordline(const char *text, size_t size);

// CURLOPT_DEBUGFUNCTION: the trace that libcurl writes by default ("* ",
// "> " and "< " prefixes, data not shown), masked (writemasked). userp is
// the tracesink.
int tracetransfer(CURL *handle, curl_infotype type, char *data, size_t size, void *userp);
