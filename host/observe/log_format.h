// How the host's log lines start, and where the system log's lines go, by
// what standard error is. On a terminal, a file or a pipe, a line starts
// with the UTC time to the millisecond, and syslog lines (the modules') are
// copied to standard error too. When standard error is the journal's stream
// (a systemd service), the journal stamps each line itself: a line starts
// with its syslog priority as "<N>" instead, and syslog lines reach the
// journal once, through the system log alone. Decided once per process;
// safe from several threads.
#pragma once

#include <string>

namespace host {

// True when JOURNAL_STREAM names the device and inode of standard error, as
// systemd sets it for a service whose output is the journal. A process that
// inherited the variable but writes elsewhere is not writing to the journal.
bool StderrIsJournal();

// The start of a log line of `priority` (LOG_INFO, LOG_WARNING, ...), up to
// the line's own text: "2026-12-24T01:02:03.456Z " or "<6>".
std::string LinePrefix(int priority);

// What a message written straight to standard error starts with: "" there,
// "<N>" for `priority` when standard error is the journal's stream.
const char *StderrMark(int priority);

// The openlog options for this process: LOG_PERROR unless standard error is
// the journal's stream, which the system log reaches on its own.
int SyslogOptions();

}  // namespace host
