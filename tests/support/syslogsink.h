#pragma once

#include <string>
#include <vector>

#include "files.h"

// A datagram socket that stands in for the system log of the programs that
// withsyslog starts: each line that they log with syslog(3) arrives as one
// datagram, "<PRI>Mmm dd hh:mm:ss ident[pid]: text".
struct LogLine {
    int facility = -1;  // LOG_DAEMON >> 3 is 3
    int severity = -1;  // LOG_ERR is 3, LOG_INFO 6
    std::string ident;  // "updfetch[1234]"
    std::string text;
};

class SyslogSink {
public:
    SyslogSink();
    ~SyslogSink();
    SyslogSink(const SyslogSink &) = delete;
    SyslogSink &operator=(const SyslogSink &) = delete;
    const std::string &socketpath() const { return socketpath_; }
    const std::string &scratch() const { return scratch_; }
    // The lines that arrived since the last call.
    std::vector<LogLine> lines();

private:
    TempDir dir_;
    std::string socketpath_;
    std::string scratch_;
    int fd_ = -1;
};

// args, run in a private mount namespace (needs root) whose /dev holds only
// null, zero, full, random, urandom, tty and a log that leads to sink.
std::vector<std::string> withsyslog(const SyslogSink &sink, std::vector<std::string> args);
