#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A scripted HTTP/1.1 server on 127.0.0.1 and an ephemeral port, run on
// threads of the test process. It records every request's raw bytes and the
// connection it came on, and answers with whatever the test's script says:
// any status and headers, an answer held back until released, a body cut
// short, a connection closed.
struct Request {
    std::string raw;       // the request head as received
    std::string method;
    std::string target;    // as on the request line
    std::string path;      // target's path, percent-decoded (origin form or absolute form)
    int connection = 0;    // 1 for the first accepted connection, and so on
    std::chrono::steady_clock::time_point received; // when its head was complete
    std::string header(const std::string &name) const; // "" when absent; case-insensitive
    bool hasheader(const std::string &name) const;
};

struct Reply {
    int status = 200;
    std::string reason;    // the status line's reason phrase; "" for the usual one of status
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    long sendonly = -1;    // >= 0: send this many body bytes of a full Content-Length, then close
    bool close = false;    // close the connection after this answer
    bool hold = false;     // wait for release() before answering
    long stallafter = -1;  // >= 0: send this many body bytes of a full Content-Length,
                           // then fall silent, the connection open, until release()
    size_t trickle = 0;    // > 0: send the body in pieces of this many bytes,
    int trickleintervalms = 0; // one every this many milliseconds
    bool tricklehead = false;  // with trickle: the status line and headers too
    std::string interim;       // an interim (1xx) answer, sent before the answer itself
    int interimcount = 0;      // this many times, one every trickleintervalms
    bool stoplistening = false; // after answering, accept no further connection
    bool closedelimited = false; // no Content-Length: the body ends where the connection ends
    bool chunked = false;        // the body in chunked coding, not with a Content-Length
    bool noclosealert = false;   // over TLS, end the connection without the closure alert
    bool thenalert = false;      // over TLS, keep-alive answer, then at once the closure alert,
                                 // the TCP connection left open a moment before it closes
    int delayms = 0;             // wait this long before answering
    std::string version = "HTTP/1.1"; // of the status line
};

// A certificate chain and its key (PEM files): the server then speaks
// HTTP/1.1 over TLS.
struct ServerTls {
    std::string certificate, key;
};

struct ssl_ctx_st;

class ScriptServer {
public:
    using Script = std::function<Reply(const Request &)>;
    // port 0 asks for an ephemeral port.
    explicit ScriptServer(Script script, int port = 0, const ServerTls &tls = {});
    ~ScriptServer();
    ScriptServer(const ScriptServer &) = delete;
    ScriptServer &operator=(const ScriptServer &) = delete;

    bool listening() const { return listenfd_ >= 0; }
    int port() const { return port_; }
    std::vector<Request> requests();
    std::vector<std::string> paths(); // the decoded paths, in order
    int connections();
    // Blocks until n requests have arrived (or a few seconds have passed).
    bool waitforrequests(size_t n);
    void release();

private:
    void acceptloop();
    void serve(int fd, int connection);
    void stoplisteningnow();

    Script script_;
    ssl_ctx_st *tls_ = nullptr; // SSL_CTX when the server speaks TLS
    int listenfd_ = -1;
    int port_ = 0;
    int wakepipe_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Request> requests_;
    std::vector<int> openfds_;
    int connections_ = 0;
    bool released_ = false;
    bool stopping_ = false;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// A TCP port on 127.0.0.1 whose connections the kernel completes and nobody
// ever reads or answers: a peer that has gone silent.
class MuteListener {
public:
    MuteListener();
    ~MuteListener();
    MuteListener(const MuteListener &) = delete;
    MuteListener &operator=(const MuteListener &) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A scripted https proxy on 127.0.0.1: it speaks TLS with the client,
// takes one CONNECT a connection, and relays the tunnel's bytes to the
// target as they are. When the target ends the TCP connection, the proxy
// ends its own TLS with the closure alert: the client then reads an alert
// that says nothing about the origin's body inside the tunnel.
class TlsProxy {
public:
    explicit TlsProxy(const ServerTls &tls);
    ~TlsProxy();
    TlsProxy(const TlsProxy &) = delete;
    TlsProxy &operator=(const TlsProxy &) = delete;
    int port() const { return port_; }
    std::vector<std::string> connects(); // the CONNECT targets, in order

private:
    void acceptloop();
    void relay(int fd);

    ssl_ctx_st *tls_ = nullptr;
    int listenfd_ = -1;
    int port_ = 0;
    int wakepipe_[2] = {-1, -1};
    std::mutex mutex_;
    std::vector<std::string> connects_;
    std::vector<int> openfds_;
    bool stopping_ = false;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// Helpers for scripts.
Reply ok(std::string body);
Reply status(int code);
// A file of this body and modification time, as a server that honours
// If-Modified-Since serves it: 304 when the request's time is not older than
// the file, else 200 with a Last-Modified.
Reply conditional(const Request &req, const std::string &body, time_t mtime);
std::string percentdecode(const std::string &text);
std::string base64(const std::string &text);
