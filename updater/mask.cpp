// The one mask that every text the run writes goes through.

#include "mask.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "text.h"
#include "updatectx.h"

static const char mask[] = "*****";

static bool startswithnocase(const char *text, size_t size, const char *word)
{
    size_t len = strlen(word);
    return size >= len && strncasecmp(text, word, len) == 0;
}

static bool endsline(char c)
{
    return c == '\r' || c == '\n';
}

static bool endsvalue(char c)
{
    return endsline(c) || c == ']';
}

static bool isdigitchar(char c)
{
    return c >= '0' && c <= '9';
}

static void markspan(char *marks, size_t from, size_t to)
{
    if (to > from)
        memset(marks + from, 1, to - from);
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

static void markauthorization(const char *text, size_t size, char *marks)
{
    static const char authword[] = "authorization:";
    for (size_t i = 0; i < size;) {
        if (!startswithnocase(text + i, size - i, authword)) {
            i++;
            continue;
        }
        size_t start = i + sizeof authword - 1;
        size_t keep;
        size_t end = start + authvalue(text + start, size - start, &keep);
        markspan(marks, start + keep, end);
        i = end > i ? end : i + 1;
    }
}

// libcurl's "Server auth using Basic with user 'alice'" (and "Proxy auth
// ..."): a user name may be a token, so it is masked like a password, up to
// the last quote of its line; the line still says that credentials went.
static void markauthusers(const char *text, size_t size, char *marks)
{
    static const char userword[] = " with user '";
    const size_t wordlength = sizeof userword - 1;
    for (size_t i = 0; i + wordlength <= size; i++) {
        if (memcmp(text + i, userword, wordlength) != 0)
            continue;
        size_t start = i + wordlength;
        size_t end = start;
        size_t quote = size;
        for (; end < size && !endsline(text[end]); end++)
            if (text[end] == '\'')
                quote = end;
        markspan(marks, start, quote < end ? quote : end);
        i = end;
    }
}

// A byte that cannot be part of the user name before "user:password@".
static bool endsuser(char c)
{
    return c == '@' || c == '/' || c == ':' || c == ' ' || c == '\t' || c == '\'' || c == '"' || c == '[' ||
           c == ']' || c == '(' || c == ')' || c == '<' || c == '>' || endsline(c);
}

// The password of "user:password@" that may start at text[from]: up to the
// last '@' of the line, since a password may hold a space, '/', a quote or
// '@' and the host never holds '@'. "host:8080/path@x" is a port and a path,
// not a password. False when there is none.
static bool userpassword(const char *text, size_t size, size_t from, bool needuser, size_t *start, size_t *end)
{
    size_t colon = from;
    while (colon < size && !endsuser(text[colon]))
        colon++;
    if (colon >= size || text[colon] != ':' || (needuser && colon == from))
        return false;
    size_t at = 0;
    size_t i = colon + 1;
    for (; i < size && !endsline(text[i]); i++)
        if (text[i] == '@')
            at = i;
    if (at <= colon + 1)
        return false;
    size_t digits = colon + 1;
    while (digits < at && isdigitchar(text[digits]))
        digits++;
    if (digits > colon + 1 && digits < at && text[digits] == '/')
        return false;
    *start = colon + 1;
    *end = at;
    return true;
}

// Where a word may start that is "user:password@host" without a scheme.
static bool startsword(const char *text, size_t at)
{
    if (at == 0)
        return true;
    char c = text[at - 1];
    return c == ' ' || c == '\t' || c == '\'' || c == '"' || c == '(' || c == '<' || c == '[' || c == '=' ||
           c == ',' || c == ';' || endsline(c);
}

static void markuserpasswords(const char *text, size_t size, char *marks)
{
    size_t start, end;
    for (size_t i = 0; i < size; i++) {
        if (i + 3 <= size && memcmp(text + i, "://", 3) == 0) {
            if (userpassword(text, size, i + 3, false, &start, &end))
                markspan(marks, start, end);
            i += 2;
        } else if (startsword(text, i) && !endsuser(text[i]) &&
                   userpassword(text, size, i, true, &start, &end) && text[start] != '/' &&
                   text[start] != ' ' && text[start] != '\t') {
            // Not "scheme://": that is the case above.
            markspan(marks, start, end);
        }
    }
}

static void marksecrets(const secretlist *secrets, const char *text, size_t size, char *marks)
{
    for (int s = 0; secrets && s < secrets->count; s++) {
        size_t length = secrets->lengths[s];
        if (length < MIN_MASKED_SECRET)
            continue;
        for (size_t i = 0; i + length <= size; i++)
            if (memcmp(text + i, secrets->texts[s], length) == 0)
                markspan(marks, i, i + length);
    }
}

bool writemasked(FILE *out, const secretlist *secrets, const char *text, size_t size)
{
    char *marks = static_cast<char *>(calloc(size + 1, 1));
    if (!marks)
        return false;
    markauthorization(text, size, marks);
    markauthusers(text, size, marks);
    markuserpasswords(text, size, marks);
    marksecrets(secrets, text, size, marks);
    size_t done = 0; // text[0, done) is written
    for (size_t i = 0; i < size;) {
        if (!marks[i]) {
            i++;
            continue;
        }
        fwrite(text + done, 1, i - done, out);
        fputs(mask, out);
        while (i < size && marks[i])
            i++;
        done = i;
    }
    fwrite(text + done, 1, size - done, out);
    free(marks);
    return true;
}

bool masktext(const secretlist *secrets, const char *text, char *out, size_t size)
{
    memset(out, 0, size);
    char *masked = nullptr;
    size_t length = 0;
    FILE *stream = open_memstream(&masked, &length);
    if (!stream)
        return false;
    bool written = writemasked(stream, secrets, text, strlen(text));
    bool closed = fclose(stream) == 0;
    bool fits = written && closed && composetext(out, size, "%s", masked);
    free(masked);
    return fits;
}

bool proxyuserinfo(const char *text, const char **userinfo, size_t *length)
{
    // An optional "scheme://" first.
    const char *authority = text;
    const char *scheme = text;
    while ((*scheme >= 'a' && *scheme <= 'z') || (*scheme >= 'A' && *scheme <= 'Z') || isdigitchar(*scheme) ||
           *scheme == '+' || *scheme == '-' || *scheme == '.')
        scheme++;
    if (scheme > text && strncmp(scheme, "://", 3) == 0)
        authority = scheme + 3;
    const char *at = strrchr(authority, '@');
    if (!at || at == authority)
        return false;
    *userinfo = authority;
    *length = static_cast<size_t>(at - authority);
    return true;
}

bool proxypassword(const char *text, const char **password, size_t *length)
{
    const char *userinfo;
    size_t size;
    if (!proxyuserinfo(text, &userinfo, &size))
        return false;
    const char *colon = static_cast<const char *>(memchr(userinfo, ':', size));
    if (!colon || colon + 1 == userinfo + size)
        return false;
    *password = colon + 1;
    *length = static_cast<size_t>(userinfo + size - colon - 1);
    return true;
}

static void addsecret(secretlist *secrets, const char *text, size_t length)
{
    if (text && length > 0 && secrets->count < MAX_SECRETS) {
        secrets->texts[secrets->count] = text;
        secrets->lengths[secrets->count] = length;
        secrets->count++;
    }
}

static void addproxysecret(secretlist *secrets, const char *proxy)
{
    const char *text;
    size_t length;
    if (proxy && proxyuserinfo(proxy, &text, &length))
        addsecret(secrets, text, length);
    if (proxy && proxypassword(proxy, &text, &length))
        addsecret(secrets, text, length);
}

void collectsecrets(updatectx *ctx)
{
    static const char *proxyvariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    secretlist *secrets = &ctx->secrets;
    memset(secrets, 0, sizeof *secrets);
    if (ctx->password)
        addsecret(secrets, ctx->password, strlen(ctx->password));
    if (ctx->proxypassword)
        addsecret(secrets, ctx->proxypassword, strlen(ctx->proxypassword));
    addproxysecret(secrets, ctx->proxyhost);
    for (const char *variable : proxyvariables)
        addproxysecret(secrets, getenv(variable));
}
