// Whether the TLS session that carried an answer ended with the server's
// closure alert.

#include "tlsend.h"

#include <cstring>
#include <strings.h>

#include <openssl/ssl.h>

// A session points at the note of the transfer whose answer it carries
// through its own extra data, under an index that OpenSSL gives the run. A
// session that is freed takes that pointer with it, and a new session, even
// at the same address, starts without one: an address alone names no
// session. Each context keeps the index (plus one, so that 0 means "not
// ours") as its application data, where the callbacks that see only a
// session can find it; libcurl uses the sessions' application data, not
// the contexts'.
static int noteindex(const SSL *ssl)
{
    intptr_t stored = reinterpret_cast<intptr_t>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    return static_cast<int>(stored) - 1;
}

// OpenSSL calls this as it frees a session that may point at a note: the
// note's carrier is gone, and nothing may write to the note through it.
static void forgetcarrier(void *session, void *ptr, CRYPTO_EX_DATA *, int, long, void *)
{
    tlsnote *note = static_cast<tlsnote *>(ptr);
    if (note && note->carrier == session)
        note->carrier = nullptr;
}

// OpenSSL's info callback, on every session that libcurl opens, a proxy's
// included. Only a read alert counts: the callback also sees the alert that
// libcurl itself sends when it closes.
static void notealert(const SSL *ssl, int where, int value)
{
    if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (value & 0xff) != SSL_AD_CLOSE_NOTIFY)
        return;
    int index = noteindex(ssl);
    if (index < 0)
        return;
    tlsnote *note = static_cast<tlsnote *>(SSL_get_ex_data(ssl, index));
    if (note && note->carrier == ssl)
        note->alert = 1;
}

// CURLOPT_SSL_CTX_FUNCTION: libcurl makes a new context for each connection.
static CURLcode watchcontext(CURL *, void *sslctx, void *index)
{
    SSL_CTX *context = static_cast<SSL_CTX *>(sslctx);
    SSL_CTX_set_app_data(context, index);
    SSL_CTX_set_info_callback(context, notealert);
    return CURLE_OK;
}

bool watchclosealert(CURL *curl)
{
    int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, forgetcarrier);
    if (index < 0)
        return false;
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, watchcontext);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, reinterpret_cast<void *>(static_cast<intptr_t>(index) + 1));
    return true;
}

// The session of the transfer's connection: libcurl names the topmost TLS
// layer, which through an https proxy's tunnel is the origin's (the proxy's
// only while the origin's is not yet set up, when it names none).
static SSL *answersession(CURL *curl)
{
    struct curl_tlssessioninfo *info = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
        info->backend != CURLSSLBACKEND_OPENSSL)
        return nullptr;
    return static_cast<SSL *>(info->internals);
}

void notecarrier(CURL *curl, tlsnote *note)
{
    SSL *ssl = answersession(curl);
    if (!ssl || ssl == note->carrier)
        return;
    int index = noteindex(ssl);
    if (index < 0)
        return;
    releasecarrier(note);
    if (SSL_set_ex_data(ssl, index, note) != 1)
        return;
    note->carrier = ssl;
    note->alert = 0;
}

void releasecarrier(tlsnote *note)
{
    SSL *ssl = static_cast<SSL *>(note->carrier);
    if (!ssl)
        return;
    int index = noteindex(ssl);
    if (index >= 0)
        SSL_set_ex_data(ssl, index, nullptr);
    note->carrier = nullptr;
}

static bool ischunked(CURL *curl)
{
    struct curl_header *coding = nullptr;
    if (curl_easy_header(curl, "Transfer-Encoding", 0, CURLH_HEADER, -1, &coding) != CURLHE_OK)
        return false;
    for (const char *at = coding->value; *at; at++)
        if (strncasecmp(at, "chunked", 7) == 0)
            return true;
    return false;
}

bool cutwithoutclosealert(CURL *curl, const tlsnote *note)
{
    if (note->alert)
        return false;
    const char *scheme = nullptr;
    curl_easy_getinfo(curl, CURLINFO_SCHEME, &scheme);
    if (!scheme || strcasecmp(scheme, "https") != 0)
        return false;
    // HTTP/2 frames every answer: none ends by the connection's end.
    long version = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
    if (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1)
        return false;
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return length < 0 && !ischunked(curl);
}
