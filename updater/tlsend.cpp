#include "tlsend.h"

#include <cstring>
#include <strings.h>

#include <openssl/ssl.h>

// OpenSSL's info callback, on every connection that libcurl opens. Only a
// read alert counts: the callback also sees the alert that libcurl itself
// sends when it closes.
static void notealert(const SSL *ssl, int where, int value)
{
    if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (value & 0xff) != SSL_AD_CLOSE_NOTIFY)
        return;
    int32_t *seen = static_cast<int32_t *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (seen)
        *seen = 1;
}

// CURLOPT_SSL_CTX_FUNCTION: libcurl makes a new context for each connection.
static CURLcode watchcontext(CURL *, void *sslctx, void *seen)
{
    SSL_CTX *context = static_cast<SSL_CTX *>(sslctx);
    SSL_CTX_set_app_data(context, seen);
    SSL_CTX_set_info_callback(context, notealert);
    return CURLE_OK;
}

void watchclosealert(CURL *curl, int32_t *seen)
{
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, watchcontext);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, seen);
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

bool cutwithoutclosealert(CURL *curl, int32_t seen)
{
    if (seen)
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
