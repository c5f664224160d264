#pragma once

// Without a proxy of our own (-b), libcurl takes one from the environment.
// These helpers tell which one it takes, as libcurl 7.88 does, so that the
// run can say what went where.

// The proxy text that libcurl takes for a request to host, over https or
// plain http: https_proxy (or HTTPS_PROXY when that is unset) for https,
// http_proxy for http, else all_proxy, else ALL_PROXY, an empty one
// counting as unset. nullptr when none applies: none is set, or no_proxy
// (else NO_PROXY) names host.
const char *environmentproxy(const char *host, bool https);

// True when no_proxy names host, as libcurl reads it: "*" names every
// host; each of its words (between commas and blanks), without a leading
// or closing dot, names that host and the hosts of that domain; for an
// IPv4 address, a word is an address, or a network with "/bits".
bool noproxyfor(const char *host, const char *noproxy);

// True when the proxy that libcurl takes for host from the environment is
// an http proxy (http:// or no scheme) with user information: it takes the
// credentials in clear.
bool environmentproxyinclear(const char *host, bool https);
