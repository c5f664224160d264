#pragma once

// Secrets masked in all that the run writes.

#include <cstddef>
#include <cstdio>

struct updatectx;

// Every text that the run writes (the -v trace, its line in the system log)
// may carry a URL, a proxy setting or a request head, with credentials in
// it: all of it goes through the one mask here first.

enum { MAX_SECRETS = 16 };

// The secrets that the run knows: its password, the proxy's, and the user
// information of every proxy text it may use, whole and its password part
// alone (a proxy may take a token as its user name, or a user name with an
// '@' in it). Each points into the run
// record or the environment, which outlive every text the run writes.
struct secretlist {
    const char *texts[MAX_SECRETS];
    size_t lengths[MAX_SECRETS];
    int count;
};

// Shorter secrets are masked only where they stand as a password; masked
// wherever they appear, they would hide ordinary words of the text while
// telling anyone who reads it little.
enum { MIN_MASKED_SECRET = 4 };

// Fills ctx->secrets from ctx (-P, -e, -b) and from the proxy variables
// that libcurl reads (http_proxy, https_proxy, HTTPS_PROXY, all_proxy,
// ALL_PROXY).
void collectsecrets(updatectx *ctx);

// The user information of a proxy text ("[scheme://]user:password@host..."):
// what comes before the last "@". False when the text has none.
bool proxyuserinfo(const char *text, const char **userinfo, size_t *length);

// The password part of a proxy text: after the first colon of its user
// information. False when the text has none.
bool proxypassword(const char *text, const char **password, size_t *length);

// Writes text to out with every credential masked ("*****" for each run of
// masked bytes): the value after an "authorization:" (which also matches
// "proxy-authorization:"), in any case, up to the line end or a closing ']',
// the auth scheme word left readable; the user name that libcurl names in
// "... auth using Basic with user 'name'", up to the last quote of its line;
// the password of "scheme://user:password@"
// and of "user:password@" without a scheme, up to the last '@' of its line,
// so that a space, '/', a quote or '@' in it is masked too; and every
// occurrence of a secret of secrets (which may be null). False when the mask
// could not be worked out (no memory): nothing of text is written then.
bool writemasked(FILE *out, const secretlist *secrets, const char *text, size_t size);

// writemasked into a buffer: out holds the masked text. False, with out
// empty, when it does not fit.
bool masktext(const secretlist *secrets, const char *text, char *out, size_t size);
