// The event log karvo.log: the lines the monitor appends to it.
#pragma once

#include <cstdio>
#include <ctime>

// Appends the line that marks the start of monitoring at local time `now`.
void writeStartLine(std::FILE* log, std::time_t now);
