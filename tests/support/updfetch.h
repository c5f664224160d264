#pragma once

#include <string>
#include <vector>

#include <unistd.h>

#include "bodyfile.h"
#include "files.h"
#include "process.h"
#include "realservers.h"

// The credentials every test server expects.
inline const std::string testuser = "korvane";
inline const std::string testpassword = "s3cret";
inline const std::string testremotedir = "/support/Group Folder/download/";

// updfetch with the test credentials, against 127.0.0.1:port, into dir,
// followed by the test's own options.
inline std::vector<std::string> updfetchargs(int port, const TempDir &dir, std::vector<std::string> more = {})
{
    std::vector<std::string> args = {UPDFETCH_PATH, "-U", testuser, "-P", testpassword, "-h", "127.0.0.1",
                                     "-p", std::to_string(port), "-O", dir.path()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// libcurl reads only the system CA file, so the test CA is bind-mounted over
// it in a private mount namespace for the one updater process (needs root).
inline std::vector<std::string> withtrust(const std::string &bundle, std::vector<std::string> args)
{
    std::vector<std::string> wrapped = {findprogram("unshare"), "-m", "sh", "-c",
                                        "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec \"$@\"",
                                        bundle};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return wrapped;
}

// A test CA and a server certificate, made once for the whole test program;
// nullptr when openssl could not make them.
inline const TestPki *sharedpki()
{
    static TempDir dir;
    static TestPki pki;
    static bool made = maketestpki(dir.path(), &pki);
    return made ? &pki : nullptr;
}

// For tests that run the updater in a mount namespace of its own (a test CA
// bound over the system's bundle, a /dev with a log socket of its own).
#define REQUIRE_NAMESPACE_AND_CA()                                                                         \
    if (geteuid() != 0 || findprogram("unshare").empty())                                                  \
        GTEST_SKIP() << "needs root and unshare for a private mount namespace";                           \
    if (!sharedpki())                                                                                      \
    GTEST_SKIP() << "openssl could not make a test CA"

// The temporary name that the updater gives a copy of name beside it.
inline std::string temporaryname(const std::string &name)
{
    char path[256];
    return ::temporaryname(name.c_str(), path, sizeof path) ? path : "";
}
