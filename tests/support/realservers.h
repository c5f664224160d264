#pragma once

#include <sys/types.h>

#include <string>

// Real servers for end-to-end tests, each started in the foreground as a
// child of the test on a free loopback port and stopped by its PID when the
// object goes, whether or not the test passed.

// A free TCP port on 127.0.0.1 (bound once, then let go).
int freeport();
// The full path of a program found in PATH or the sbin directories; "" when missing.
std::string findprogram(const std::string &name);

struct NginxSettings {
    std::string root;           // directory served at /
    std::string user = "korvane";
    std::string password = "s3cret";
    std::string certificate;    // with key: listen with TLS (and HTTP/2)
    std::string key;
    std::string extra;          // more directives for the server block
};

class Nginx {
public:
    explicit Nginx(const NginxSettings &settings);
    ~Nginx();
    Nginx(const Nginx &) = delete;
    Nginx &operator=(const Nginx &) = delete;
    bool running() const { return pid_ > 0; }
    int port() const { return port_; }
    const std::string &failure() const { return failure_; } // why it did not start

private:
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string failure_;
};

class Tinyproxy {
public:
    Tinyproxy(const std::string &user, const std::string &password);
    ~Tinyproxy();
    Tinyproxy(const Tinyproxy &) = delete;
    Tinyproxy &operator=(const Tinyproxy &) = delete;
    bool running() const { return pid_ > 0; }
    int port() const { return port_; }
    const std::string &failure() const { return failure_; }
    std::string log() const;  // the proxy's log: which requests it forwarded

private:
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string failure_;
};

// A test CA and a server certificate for 127.0.0.1, localhost and
// updates.test (a name that libcurl looks up, where it takes localhost for
// the loopback addresses itself), made with the openssl command into dir.
// False when openssl is missing or fails.
struct TestPki {
    std::string cabundle, certificate, key;
};
bool maketestpki(const std::string &dir, TestPki *pki);
