#include "syslogsink.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "realservers.h"

SyslogSink::SyslogSink() : socketpath_(dir_ / "log"), scratch_(dir_ / "dev")
{
    mkdir(scratch_.c_str(), 0755);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || socketpath_.size() >= sizeof addr.sun_path)
        throw std::runtime_error("cannot make the log socket");
    memcpy(addr.sun_path, socketpath_.c_str(), socketpath_.size() + 1);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot bind the log socket");
    chmod(socketpath_.c_str(), 0666);
}

SyslogSink::~SyslogSink()
{
    close(fd_);
}

static LogLine parseline(const std::string &raw)
{
    LogLine line;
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
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0)
            break;
        out.push_back(parseline(std::string(buf, static_cast<size_t>(n))));
    }
    return out;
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
    std::vector<std::string> wrapped = {findprogram("unshare"), "-m", "sh", "-c", script, sink.socketpath(),
                                        sink.scratch()};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return wrapped;
}
