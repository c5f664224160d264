// The proxy that libcurl takes from the environment.

#include "proxyenv.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "mask.h"

// A variable as libcurl reads it: an empty one counts as unset.
static const char *variable(const char *name)
{
    const char *value = getenv(name);
    return value && *value ? value : nullptr;
}

const char *environmentproxy(const char *host, bool https)
{
    const char *noproxy = variable("no_proxy");
    if (!noproxy)
        noproxy = variable("NO_PROXY");
    if (noproxyfor(host, noproxy))
        return nullptr;
    // Upper-case HTTP_PROXY is never read: a CGI program's environment
    // takes it from a request's Proxy header.
    const char *proxy = variable(https ? "https_proxy" : "http_proxy");
    if (!proxy && https)
        proxy = variable("HTTPS_PROXY");
    if (!proxy)
        proxy = variable("all_proxy");
    if (!proxy)
        proxy = variable("ALL_PROXY");
    return proxy;
}

static bool isblankchar(char c)
{
    return c == ' ' || c == '\t';
}

// An IPv4 address in a network "a.b.c.d/bits"; no "/bits", or 0 or 32 of
// them, asks for the address itself.
static bool innetwork(const char *address, const char *word, size_t length)
{
    char network[64];
    if (length >= sizeof network)
        return false;
    memcpy(network, word, length);
    network[length] = '\0';
    unsigned bits = 0;
    char *slash = strchr(network, '/');
    if (slash) {
        bits = static_cast<unsigned>(atoi(slash + 1));
        *slash = '\0';
    }
    in_addr host, net;
    if (bits > 32 || inet_pton(AF_INET, address, &host) != 1 || inet_pton(AF_INET, network, &net) != 1)
        return false;
    if (bits == 0 || bits == 32)
        return host.s_addr == net.s_addr;
    uint32_t mask = 0xffffffffu << (32 - bits);
    return ((ntohl(host.s_addr) ^ ntohl(net.s_addr)) & mask) == 0;
}

// A host name that is word, or lies in the domain word.
static bool indomain(const char *name, size_t namelength, const char *word, size_t length)
{
    if (length > 0 && word[length - 1] == '.')
        length--;
    if (length > 0 && word[0] == '.') {
        word++;
        length--;
    }
    if (length == namelength)
        return strncasecmp(word, name, length) == 0;
    return length < namelength && name[namelength - length - 1] == '.' &&
           strncasecmp(word, name + namelength - length, length) == 0;
}

bool noproxyfor(const char *host, const char *noproxy)
{
    if (!host || !*host || !noproxy || !*noproxy)
        return false;
    if (strcmp(noproxy, "*") == 0)
        return true;
    // An IPv6 address is matched as a name, without its brackets.
    char name[256];
    size_t namelength = strlen(host);
    if (host[0] == '[') {
        const char *close = strchr(host, ']');
        if (!close || static_cast<size_t>(close - host) > sizeof name)
            return false;
        namelength = static_cast<size_t>(close - host - 1);
        memcpy(name, host + 1, namelength);
        name[namelength] = '\0';
    } else if (namelength < sizeof name) {
        memcpy(name, host, namelength + 1);
    } else {
        return false;
    }
    in_addr ipv4;
    bool address = host[0] != '[' && inet_pton(AF_INET, name, &ipv4) == 1;
    if (!address && namelength > 0 && name[namelength - 1] == '.')
        namelength--;
    for (const char *at = noproxy; *at;) {
        while (isblankchar(*at) || *at == ',')
            at++;
        const char *word = at;
        while (*at && !isblankchar(*at) && *at != ',')
            at++;
        size_t length = static_cast<size_t>(at - word);
        if (length > 0 && (address ? innetwork(name, word, length) : indomain(name, namelength, word, length)))
            return true;
    }
    return false;
}

bool environmentproxyinclear(const char *host, bool https)
{
    const char *proxy = environmentproxy(host, https);
    const char *userinfo;
    size_t length;
    if (!proxy || !proxyuserinfo(proxy, &userinfo, &length))
        return false;
    // libcurl takes a proxy without a scheme for an http proxy.
    const char *scheme = strstr(proxy, "://");
    return !scheme || (scheme - proxy == 4 && strncasecmp(proxy, "http", 4) == 0);
}
