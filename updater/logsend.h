#pragma once

// Sends one line to the system log in the form that syslog(3) gives it,
// "<PRI>Mmm dd hh:mm:ss ident[pid]: text" (PRI = facility | priority, the
// time local), to /dev/log: one datagram, or, where the log daemon made
// /dev/log a stream socket, one message ended by a zero byte. It never
// waits: a missing /dev/log, a full queue or a log that nobody reads loses
// the line, never the run. syslog(3) itself sends on a blocking socket and
// waits for good on a full queue. text holds no line end. False when the
// line was lost.
bool sendtolog(int facilitypriority, const char *ident, const char *text);
