/*
 * Serves scripted HTTP/1.1 replies on loopback for tests, plain or over TLS; it also offers a TLS
 * proxy for CONNECT and a listener that never answers. ScriptServer runs one acceptor thread that
 * starts a worker thread per connection. Each worker parses request heads, asks the script for a
 * Reply and records the request. It then sends the reply with whatever holding, delaying,
 * trickling, truncating or stalling the reply asks for. Workers, the acceptor and test code share
 * requests_, openfds_, the counter and the released_ and stopping_ flags under mutex_, with
 * changed_ waking waiters. A byte on the wake pipe breaks the acceptor out of poll.
 */
#include "scriptserver.h"

#include "files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

static std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string Request::header(const std::string &name) const
{
    // Scans the lines after the request line for the first whose name matches in any case; leading
    // spaces of the value are dropped, so "Range:  bytes=0-" gives "bytes=0-". "" when absent.
    std::string want = lower(name) + ":";
    size_t pos = raw.find("\r\n");
    // The empty line before the final CRLF matches nothing; pos then reaches raw.size() - 2 and
    // the loop ends.
    while (pos != std::string::npos && pos + 2 < raw.size()) {
        size_t end = raw.find("\r\n", pos + 2);
        if (end == std::string::npos)
            break;
        std::string line = raw.substr(pos + 2, end - pos - 2);
        if (lower(line.substr(0, want.size())) == want) {
            std::string value = line.substr(want.size());
            value.erase(0, value.find_first_not_of(' '));
            return value;
        }
        pos = end;
    }
    return "";
}

bool Request::hasheader(const std::string &name) const
{
    // Unlike header(), this tells a header with an empty value from a missing one; the leading
    // CRLF keeps the request line from matching.
    std::string want = "\r\n" + lower(name) + ":";
    return lower(raw).find(want) != std::string::npos;
}

std::string percentdecode(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        // Only a '%' followed by two hex digits is decoded, so "a%20b" gives "a b"; a lone '%' and
        // '+' pass through unchanged.
        if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string base64(const std::string &text)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Each full group of three bytes gives four characters; the one or two bytes left over are
    // padded with "=" below, so "ab" gives "YWI=" and "" gives "".
    for (; i + 2 < text.size(); i += 3) {
        unsigned n = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8 | (unsigned char)text[i + 2];
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    if (i + 1 == text.size()) {
        unsigned n = (unsigned char)text[i] << 16;
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == text.size()) {
        unsigned n = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8;
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

Reply ok(std::string body)
{
    Reply r;
    r.body = std::move(body);
    return r;
}

Reply status(int code)
{
    Reply r;
    r.status = code;
    return r;
}

Reply conditional(const Request &req, const std::string &body, time_t mtime)
{
    std::string since = req.header("If-Modified-Since");
    struct tm tm {};
    // Answers 304 when If-Modified-Since parses and is not older than mtime, matching the nginx
    // setting; an unparsable date gets the full body.
    if (!since.empty() && strptime(since.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm) && timegm(&tm) >= mtime)
        return status(304);
    Reply r = ok(body);
    r.headers = {{"Last-Modified", httpdate(mtime)}};
    return r;
}

static const char *reason(int code)
{
    switch (code) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // Codes not listed get "Status" unless the reply gives its own reason.
    default: return "Status";
    }
}

// A listening socket on 127.0.0.1 and port (0: an ephemeral one); -1 when
// the port cannot be had. *boundport is the port it listens on.
static int listenonloopback(int port, int *boundport)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // SO_REUSEADDR lets a fixed port that a test server just released be bound again while old
    // connections linger.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *boundport = ntohs(addr.sin_port);
    return fd;
}

ScriptServer::ScriptServer(Script script, int port, const ServerTls &tls) : script_(std::move(script))
{
    // TLS only when a certificate is given; a bad certificate or key throws.
    if (!tls.certificate.empty()) {
        tls_ = SSL_CTX_new(TLS_server_method());
        if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_, tls.certificate.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls_, tls.key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("cannot load the test certificate");
        // OpenSSL writes with write(2): a client gone must not end the tests.
        signal(SIGPIPE, SIG_IGN);
    }
    listenfd_ = listenonloopback(port, &port_);
    // When the port cannot be had, the constructor returns without the wake pipe or the acceptor
    // thread.
    if (listenfd_ < 0)
        return;
    if (pipe2(wakepipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    acceptor_ = std::thread([this] { acceptloop(); });
}

ScriptServer::~ScriptServer()
{
    {
        std::lock_guard lock(mutex_);
        // released_ is set too, so workers held by a reply or stalled go on and can be joined.
        stopping_ = true;
        released_ = true;
        // Shutting down the open sockets wakes workers blocked in receive or send.
        for (int fd : openfds_)
            shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    if (wakepipe_[1] >= 0)
        (void)!write(wakepipe_[1], "x", 1);
    // The acceptor is joined before the workers, as it alone adds to workers_ and must stop first.
    if (acceptor_.joinable())
        acceptor_.join();
    for (auto &w : workers_)
        w.join();
    stoplisteningnow();
    for (int fd : wakepipe_)
        if (fd >= 0)
            close(fd);
    if (tls_)
        SSL_CTX_free(tls_);
}

void ScriptServer::stoplisteningnow()
{
    std::lock_guard lock(mutex_);
    if (listenfd_ >= 0) {
        // New connections are refused from now on; the byte on the wake pipe ends the acceptor,
        // and connections already accepted keep being served.
        close(listenfd_);
        listenfd_ = -1;
        if (wakepipe_[1] >= 0)
            (void)!write(wakepipe_[1], "x", 1);
    }
}

void ScriptServer::acceptloop()
{
    for (;;) {
        int fd;
        {
            std::lock_guard lock(mutex_);
            // The descriptor is read under the lock, but poll runs without it so workers and
            // stoplisteningnow can take the mutex meanwhile.
            fd = listenfd_;
            if (stopping_ || fd < 0)
                return;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakepipe_[0], POLLIN, 0}};
        // A failed poll, EINTR say, is retried.
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        int conn;
        {
            std::lock_guard lock(mutex_);
            // Checked again under the lock: stoplisteningnow may have closed the listener while
            // poll waited.
            if (listenfd_ < 0 || stopping_)
                return;
            conn = accept4(listenfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0)
                continue;
            // The head and the body go out in separate sends: without this,
            // Nagle's algorithm holds the body until the client's delayed
            // acknowledgement, 40 ms an answer.
            int one = 1;
            setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            openfds_.push_back(conn);
            // Connection ids start at 1 and count every accepted connection.
            int id = ++connections_;
            workers_.emplace_back([this, conn, id] { serve(conn, id); });
        }
    }
}

// One accepted connection, plain or TLS.
struct Connection {
    int fd;
    SSL *ssl = nullptr;

    ssize_t receive(char *data, size_t size)
    {
        // Zero or below means the peer closed or an error occurred.
        return ssl ? SSL_read(ssl, data, static_cast<int>(size)) : recv(fd, data, size, 0);
    }
    bool sendall(const char *data, size_t size)
    {
        // Loops over partial writes; MSG_NOSIGNAL keeps a closed plain socket from raising
        // SIGPIPE.
        while (size > 0) {
            ssize_t n = ssl ? SSL_write(ssl, data, static_cast<int>(size)) : send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
};

void ScriptServer::serve(int fd, int connection)
{
    Connection conn{fd};
    bool closealert = true;
    std::string buffer;
    char chunk[4096];
    if (tls_) {
        conn.ssl = SSL_new(tls_);
        SSL_set_fd(conn.ssl, fd);
        if (SSL_accept(conn.ssl) != 1) {
            // A failed handshake ends the connection without a closure alert.
            closealert = false;
            goto done;
        }
    }
    for (;;) {
        size_t end;
        // Reads until a full head; bytes after it stay in buffer for the next request on the
        // connection.
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = conn.receive(chunk, sizeof chunk);
            if (n <= 0)
                goto done;
            buffer.append(chunk, static_cast<size_t>(n));
        }
        Request req;
        req.received = std::chrono::steady_clock::now();
        req.raw = buffer.substr(0, end + 4);
        buffer.erase(0, end + 4);
        req.connection = connection;
        {
            std::string line = req.raw.substr(0, req.raw.find("\r\n"));
            size_t sp1 = line.find(' ');
            size_t sp2 = line.rfind(' ');
            req.method = line.substr(0, sp1);
            // The target lies between the first and the last space of the request line.
            req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            std::string path = req.target;
            size_t scheme = path.find("://");
            if (scheme != std::string::npos && path[0] != '/') {
                size_t slash = path.find('/', scheme + 3);
                path = slash == std::string::npos ? "/" : path.substr(slash);
            }
            req.path = percentdecode(path);
        }
        // The script runs without the lock; the request is recorded only after it returns.
        Reply reply = script_(req);
        {
            std::unique_lock lock(mutex_);
            requests_.push_back(req);
            changed_.notify_all();
            if (reply.hold)
                changed_.wait(lock, [this] { return released_; });
            // wait_for returns true when stopping_ becomes true, which drops the reply and ends
            // the connection.
            if (reply.delayms > 0 &&
                changed_.wait_for(lock, std::chrono::milliseconds(reply.delayms), [this] { return stopping_; }))
                break;
        }
        // Each of these ends the connection after the reply, and so sends "Connection: close".
        bool closing = reply.close || reply.sendonly >= 0 || reply.closedelimited;
        closealert = !reply.noclosealert;
        std::string head = reply.version + " " + std::to_string(reply.status) + " " +
                           (reply.reason.empty() ? reason(reply.status) : reply.reason) + "\r\n";
        for (const auto &[name, value] : reply.headers)
            head += name + ": " + value + "\r\n";
        if (reply.chunked)
            head += "Transfer-Encoding: chunked\r\n";
        else if (reply.status != 304 && !reply.closedelimited)
            head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        if (closing)
            head += "Connection: close\r\n";
        head += "\r\n";
        size_t bodysize = reply.body.size();
        if (reply.sendonly >= 0)
            bodysize = static_cast<size_t>(reply.sendonly);
        if (reply.stallafter >= 0)
            bodysize = static_cast<size_t>(reply.stallafter);
        if (reply.chunked) {
            // The whole body as one chunk, then the last chunk.
            char size[32];
            // The body becomes one chunk written into the head, so "hello" adds
            // "5\r\nhello\r\n0\r\n\r\n" and no separate body is sent.
            snprintf(size, sizeof size, "%zx\r\n", reply.body.size());
            head += size + reply.body + "\r\n0\r\n\r\n";
            bodysize = 0;
        }
        // One trickle interval; false when the server stops meanwhile.
        auto pause = [&] {
            std::unique_lock lock(mutex_);
            return !changed_.wait_for(lock, std::chrono::milliseconds(reply.trickleintervalms),
                                      [this] { return stopping_; });
        };
        bool sent = true;
        for (int i = 0; sent && i < reply.interimcount; i++)
            sent = (i == 0 || pause()) && conn.sendall(reply.interim.data(), reply.interim.size());
        if (sent && reply.interimcount > 0)
            sent = pause();
        // With tricklehead the head also goes out in trickle-sized pieces; otherwise it is sent
        // whole.
        size_t headpiece = reply.tricklehead && reply.trickle > 0 ? reply.trickle : head.size();
        for (size_t at = 0; sent && at < head.size(); at += headpiece)
            sent = (at == 0 || pause()) && conn.sendall(head.data() + at, std::min(headpiece, head.size() - at));
        // With trickle 4 and a 10-byte body the pieces are 4, 4 and 2, with two pauses; with
        // trickle 0 the body goes in one send.
        size_t piece = reply.trickle > 0 ? reply.trickle : bodysize;
        for (size_t at = 0; sent && at < bodysize; at += piece)
            sent = (at == 0 || pause()) && conn.sendall(reply.body.data() + at, std::min(piece, bodysize - at));
        if (reply.stallafter >= 0) {
            std::unique_lock lock(mutex_);
            // After the partial body the connection stays silent until release() or destruction,
            // then ends.
            changed_.wait(lock, [this] { return released_; });
            break;
        }
        if (reply.stoplistening)
            stoplisteningnow();
        // Only after a fully sent reply on a TLS connection.
        if (sent && reply.thenalert && conn.ssl) {
            // The alert, then a moment with the connection open, as a
            // server does that ends an idle kept-alive connection.
            SSL_shutdown(conn.ssl);
            closealert = false;
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stopping_; });
            break;
        }
        // Otherwise the connection stays open for the next request.
        if (!sent || closing)
            break;
    }
done:
    if (conn.ssl) {
        // SSL_shutdown sends the closure alert; without it the connection
        // just ends, as when it is cut.
        if (closealert)
            SSL_shutdown(conn.ssl);
        SSL_free(conn.ssl);
    }
    std::lock_guard lock(mutex_);
    // The descriptor leaves openfds_ under the lock before it is closed, so the destructor never
    // shuts down a descriptor number the system has reused.
    openfds_.erase(std::remove(openfds_.begin(), openfds_.end(), fd), openfds_.end());
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

TlsProxy::TlsProxy(const ServerTls &tls)
{
    tls_ = SSL_CTX_new(TLS_server_method());
    if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_, tls.certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, tls.key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("cannot load the test certificate");
    // Unlike ScriptServer, every failure here throws.
    signal(SIGPIPE, SIG_IGN);
    listenfd_ = listenonloopback(0, &port_);
    if (listenfd_ < 0 || pipe2(wakepipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    acceptor_ = std::thread([this] { acceptloop(); });
}

TlsProxy::~TlsProxy()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // No released_ flag exists here; shutting down the open sockets ends the relays.
        for (int fd : openfds_)
            shutdown(fd, SHUT_RDWR);
    }
    (void)!write(wakepipe_[1], "x", 1);
    acceptor_.join();
    for (auto &w : workers_)
        w.join();
    close(listenfd_);
    close(wakepipe_[0]);
    close(wakepipe_[1]);
    SSL_CTX_free(tls_);
}

std::vector<std::string> TlsProxy::connects()
{
    std::lock_guard lock(mutex_);
    return connects_;
}

void TlsProxy::acceptloop()
{
    for (;;) {
        // listenfd_ is read without the lock, as only the destructor changes it, and only after
        // joining this thread.
        pollfd fds[2] = {{listenfd_, POLLIN, 0}, {wakepipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        int conn = accept4(listenfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0)
            continue;
        std::lock_guard lock(mutex_);
        // A connection accepted during shutdown is closed rather than handed to a worker.
        if (stopping_) {
            close(conn);
            return;
        }
        openfds_.push_back(conn);
        workers_.emplace_back([this, conn] { relay(conn); });
    }
}

static int connectloopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void TlsProxy::relay(int fd)
{
    SSL *ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    int target = -1;
    std::string head;
    char chunk[16384];
    if (SSL_accept(ssl) == 1) {
        // Reads until the end of the CONNECT head; bytes after it in the same read are not
        // relayed.
        while (head.find("\r\n\r\n") == std::string::npos) {
            int n = SSL_read(ssl, chunk, sizeof chunk);
            if (n <= 0)
                break;
            head.append(chunk, static_cast<size_t>(n));
        }
    }
    // "CONNECT 127.0.0.1:PORT HTTP/1.1": only loopback targets.
    size_t sp1 = head.find(' '), colon = head.find(':'), sp2 = head.find(' ', sp1 + 1);
    if (head.rfind("CONNECT 127.0.0.1:", 0) == 0 && colon != std::string::npos && sp2 != std::string::npos) {
        {
            std::lock_guard lock(mutex_);
            connects_.push_back(head.substr(sp1 + 1, sp2 - sp1 - 1));
        }
        target = connectloopback(std::stoi(head.substr(colon + 1, sp2 - colon - 1)));
    }
    const std::string answer = target >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                           : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    bool open = SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) > 0 && target >= 0;
    while (open) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {target, POLLIN, 0}};
        // Data OpenSSL has already decrypted does not make the socket readable, so poll is skipped
        // while some is pending.
        if (SSL_pending(ssl) == 0 && poll(fds, 2, -1) < 0)
            break;
        if (SSL_pending(ssl) > 0 || fds[0].revents) {
            int n = SSL_read(ssl, chunk, sizeof chunk);
            if (n <= 0 || send(target, chunk, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                break;
        }
        if (fds[1].revents) {
            ssize_t n = recv(target, chunk, sizeof chunk, 0);
            if (n <= 0) {
                // The origin is gone, cut or not: the proxy ends its TLS
                // properly all the same.
                SSL_shutdown(ssl);
                break;
            }
            if (SSL_write(ssl, chunk, static_cast<int>(n)) != n)
                break;
        }
    }
    if (target >= 0)
        close(target);
    SSL_free(ssl);
    std::lock_guard lock(mutex_);
    openfds_.erase(std::remove(openfds_.begin(), openfds_.end(), fd), openfds_.end());
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

MuteListener::MuteListener()
{
    // Listens but never accepts: connections complete into the backlog, yet nothing reads or
    // answers them.
    fd_ = listenonloopback(0, &port_);
    if (fd_ < 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
}

MuteListener::~MuteListener()
{
    close(fd_);
}

std::vector<Request> ScriptServer::requests()
{
    std::lock_guard lock(mutex_);
    // A copy, taken under the lock, so callers can read it while workers add more.
    return requests_;
}

std::vector<std::string> ScriptServer::paths()
{
    std::vector<std::string> out;
    for (const auto &r : requests())
        out.push_back(r.path);
    return out;
}

int ScriptServer::connections()
{
    std::lock_guard lock(mutex_);
    return connections_;
}

bool ScriptServer::waitforrequests(size_t n)
{
    std::unique_lock lock(mutex_);
    // Waits up to 20 seconds; false when fewer than n requests were recorded by then.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= n; });
}

void ScriptServer::release()
{
    {
        std::lock_guard lock(mutex_);
        // released_ stays set, so later held or stalled replies no longer wait.
        released_ = true;
    }
    changed_.notify_all();
}
