#pragma once

#include <cstddef>
#include <cstdio>

#include <curl/curl.h>

// Writes text to out with every credential masked: the value after an
// "authorization:" (which also matches "proxy-authorization:"), in any case,
// up to the line end or a closing ']', and the password of any
// "scheme://user:password@" in it.
void writemasked(FILE *out, const char *text, size_t size);

// True for the TLS handshake lines that libcurl passes to a debug callback
// but leaves out of its own trace ("TLSv1.3 (OUT), TLS handshake, ...").
bool istlsrecordline(const char *text, size_t size);

// CURLOPT_DEBUGFUNCTION: the trace that libcurl writes by default ("* ",
// "> " and "< " prefixes, data not shown), with credentials masked. userp
// is the FILE to write to.
int tracetransfer(CURL *handle, curl_infotype type, char *data, size_t size, void *userp);
