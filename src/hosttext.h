// Host text as the console and the log show it. A host list may hold any
// bytes; control bytes among them (terminal escape sequences) would steer
// the terminal of whoever reads a message or follows the log.
#pragma once

#include <cstddef>
#include <string>

// Copies text into out (size bytes, its NUL included; cut to fit) with each
// byte below 0x20 and each 0x7F as '?'. Every other byte stays as written,
// so a name keeps its length and its place in the log's columns.
void copyShown(const char* text, char* out, std::size_t size);

// The same as a string, for messages.
std::string shownText(const char* text);
