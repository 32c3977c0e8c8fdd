// The event log karvo.log: the lines the monitor appends to it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>

#include "platform/os2types.h"

// Appends the line that marks the start of monitoring at local time `now`.
void writeStartLine(std::FILE* log, std::time_t now);

// Appends the line that marks an orderly end of monitoring, shaped like the
// start line, so a reader can tell monitored time from a gap.
void writeStopLine(std::FILE* log, std::time_t now);

// Room for the longest event line: 71 characters, the sock_errno suffix, the
// line end and a NUL.
inline constexpr std::size_t kEventLineMax = 128;

// The line for a host found gone; the suffix names sockErrno when it is not
// 0. Returns the length of the line, which ends in "\n".
std::size_t formatDisappearLine(char (&line)[kEventLineMax], const char* name, std::time_t since,
                                LONG sockErrno);

// The line for a host that answers after being gone or unseen.
std::size_t formatAppearLine(char (&line)[kEventLineMax], const char* name, std::time_t when);

// Writes a formatted line with one write and flushes it, so another writer of
// the file, also another process appending to it, never splits it. False when
// the line was not written whole.
bool writeEventLine(std::FILE* log, const char* line, std::size_t length);
