#pragma once

#include <string>
#include <vector>

#include "files.h"

// A socket that stands in for the system log of the programs that
// withsyslog starts: each line that they log arrives as
// "<PRI>Mmm dd hh:mm:ss ident[pid]: text", one datagram, or, on a stream
// socket (as some log daemons make /dev/log), one message ended by a zero
// byte.
struct LogLine {
    int facility = -1;  // LOG_DAEMON >> 3 is 3
    int severity = -1;  // LOG_ERR is 3, LOG_WARNING 4, LOG_INFO 6
    std::string ident;  // "updfetch[1234]"
    std::string text;
    std::string raw;    // the whole message as it came
};

class SyslogSink {
public:
    enum Kind { datagram, stream };
    explicit SyslogSink(Kind kind = datagram);
    ~SyslogSink();
    SyslogSink(const SyslogSink &) = delete;
    SyslogSink &operator=(const SyslogSink &) = delete;
    const std::string &socketpath() const { return socketpath_; }
    const std::string &scratch() const { return scratch_; }
    // The lines that arrived since the last call.
    std::vector<LogLine> lines();
    // Fills the socket's queue, as a log daemon that has stopped reading
    // leaves it: a datagram, or a connection, from anyone else finds no room.
    // Returns how many datagrams or connections it took.
    int fill();

private:
    TempDir dir_;
    std::string socketpath_;
    std::string scratch_;
    Kind kind_;
    int fd_ = -1;
    std::vector<int> fillers_;
};

// args, run in a private mount namespace (needs root) whose /dev holds only
// null, zero, full, random, urandom, tty and a log that leads to sink.
std::vector<std::string> withsyslog(const SyslogSink &sink, std::vector<std::string> args);
