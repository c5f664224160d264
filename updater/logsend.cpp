// The run's line sent to the system log without waiting.

#include "logsend.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "text.h"

static const char logpath[] = "/dev/log";

// A socket of this type connected to /dev/log, without blocking; -1 when
// none connects, with errno saying why.
static int connectlog(int type)
{
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, logpath, sizeof logpath);
    // A stream socket whose daemon does not accept fails with EAGAIN here
    // rather than wait.
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool sendtolog(int facilitypriority, const char *ident, const char *text)
{
    // The time as syslog(3) writes it, in the C locale: "Jan  5 09:04:02".
    char stamp[32];
    time_t now = time(nullptr);
    struct tm local;
    if (!localtime_r(&now, &local) || strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local) == 0)
        return false;
    char message[4096];
    if (!composetext(message, sizeof message, "<%d>%s %s[%ld]: %s", facilitypriority, stamp, ident,
                     static_cast<long>(getpid()), text))
        return false;
    size_t length = strlen(message);

    int fd = connectlog(SOCK_DGRAM);
    if (fd < 0 && errno == EPROTOTYPE) {
        // A stream socket: the zero byte ends the message, as syslog(3) sends it.
        fd = connectlog(SOCK_STREAM);
        length++;
    }
    if (fd < 0)
        return false;
    // A message this small goes whole or not at all.
    ssize_t sent = send(fd, message, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    close(fd);
    return sent == static_cast<ssize_t>(length);
}
