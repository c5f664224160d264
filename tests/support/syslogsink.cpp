#include "syslogsink.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "realservers.h"

// The path and its terminating zero must both fit, so a path exactly as long as sun_path is
// refused.
static sockaddr_un socketaddress(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        throw std::runtime_error("log socket path too long");
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

SyslogSink::SyslogSink(Kind kind) : socketpath_(dir_ / "log"), scratch_(dir_ / "dev"), kind_(kind)
{
    mkdir(scratch_.c_str(), 0755);
    fd_ = socket(AF_UNIX, (kind == stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr = socketaddress(socketpath_);
    if (fd_ < 0)
        throw std::runtime_error("cannot make the log socket");
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot bind the log socket");
    // A backlog of one: fill() needs few connections to use it up.
    if (kind == stream && listen(fd_, 1) != 0)
        throw std::runtime_error("cannot listen on the log socket");
    // Connecting to or sending on a Unix socket needs write permission on its file, so 0666 lets
    // programs of any user log here.
    chmod(socketpath_.c_str(), 0666);
}

SyslogSink::~SyslogSink()
{
    for (int fd : fillers_)
        close(fd);
    close(fd_);
}

// A message not of the form "<PRI>..." keeps only raw, with facility and severity left at -1; for
// "<30>Jan  1 00:00:00 x[1]: hi", pri 30 gives facility 30 >> 3 = 3, severity 30 & 7 = 6, ident
// "x[1]" and text "hi".
static LogLine parseline(const std::string &raw)
{
    LogLine line;
    line.raw = raw;
    size_t close = raw.find('>');
    if (raw.empty() || raw[0] != '<' || close == std::string::npos)
        return line;
    int pri = std::stoi(raw.substr(1, close - 1));
    line.facility = pri >> 3;
    line.severity = pri & 7;
    // "Mmm dd hh:mm:ss " is 16 characters.
    std::string rest = raw.substr(std::min(raw.size(), close + 1 + 16));
    size_t colon = rest.find(": ");
    if (colon != std::string::npos) {
        line.ident = rest.substr(0, colon);
        line.text = rest.substr(colon + 2);
    }
    return line;
}

std::vector<LogLine> SyslogSink::lines()
{
    std::vector<LogLine> out;
    char buf[8192];
    if (kind_ == datagram) {
        for (;;) {
            // recv fails with EAGAIN once the non-blocking queue is empty, which ends the loop; a
            // datagram longer than buf is cut to 8192 bytes.
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n < 0)
                break;
            out.push_back(parseline(std::string(buf, static_cast<size_t>(n))));
        }
        return out;
    }
    // Each connection that a program made: its messages, each ended by a
    // zero byte, then its end (the program is gone). fill()'s connections
    // send nothing.
    for (;;) {
        int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn < 0)
            break;
        std::string data;
        ssize_t n;
        // The accepted socket is non-blocking too, so reading stops at EAGAIN as well as at the
        // connection's end.
        while ((n = recv(conn, buf, sizeof buf, 0)) > 0)
            data.append(buf, static_cast<size_t>(n));
        close(conn);
        for (size_t start = 0; start < data.size();) {
            size_t end = data.find('\0', start);
            if (end == std::string::npos) {
                // The marker appended to an unterminated tail makes it visible in raw and text.
                out.push_back(parseline(data.substr(start) + "(no zero byte at the end)"));
                break;
            }
            out.push_back(parseline(data.substr(start, end - start)));
            start = end + 1;
        }
    }
    return out;
}

int SyslogSink::fill()
{
    sockaddr_un addr = socketaddress(socketpath_);
    static const char filler[] = "<30>Jan  1 00:00:00 filler[1]: x";
    int count = 0;
    // Datagrams from one sender may also stop at that sender's own buffer;
    // the queue is full when a fresh sender cannot send one either.
    for (;;) {
        int fd = socket(AF_UNIX, (kind_ == stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            throw std::runtime_error("cannot make a socket to fill the log with");
        fillers_.push_back(fd);
        // On Linux a non-blocking connect to a Unix stream socket whose backlog is full fails with
        // EAGAIN.
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            if (kind_ == stream && errno == EAGAIN)
                return count; // the backlog is full
            throw std::runtime_error("cannot connect to the log socket");
        }
        if (kind_ == stream) {
            count++;
            continue;
        }
        // Sends filler datagrams until EAGAIN; a fresh sender that cannot send even one means the
        // receiver's queue itself is full.
        int sent = 0;
        while (send(fd, filler, sizeof filler - 1, 0) >= 0)
            sent++;
        if (errno != EAGAIN)
            throw std::runtime_error("cannot fill the log socket");
        if (sent == 0)
            return count;
        count += sent;
    }
}

std::vector<std::string> withsyslog(const SyslogSink &sink, std::vector<std::string> args)
{
    static const char script[] = R"(
sock=$0 dev=$1; shift
mount -t tmpfs tmpfs "$dev" || exit 125
for node in null zero full random urandom tty; do
  touch "$dev/$node" && mount --bind "/dev/$node" "$dev/$node" || exit 125
done
ln -s "$sock" "$dev/log"
mount --move "$dev" /dev || exit 125
exec "$@"
)";
    // sh gets the socket path as $0 and scratch as $1, then shifts so that "$@" is args; any
    // failed mount exits 125.
    std::vector<std::string> wrapped = {findprogram("unshare"), "-m", "sh", "-c", script, sink.socketpath(),
                                        sink.scratch()};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return wrapped;
}
