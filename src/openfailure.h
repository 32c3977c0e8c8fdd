// What the console says when the monitor cannot open one of its files or
// its raw socket: the message it has always printed, then one line that
// names what was tried, and why it was refused where that is not plain.
#pragma once

#include <string>

// "<what>: <the errno's text>", then "karvo: tried <path>" with the reason:
// a symbolic link that a guarded open does not follow, a FIFO that no one
// reads, or the folder owner whose rights the open used.
void sayCannotOpen(const std::string& what, const std::string& path, bool guarded, int error);

// After the socket's own message, for a refusal: how to give karvo the
// right to open its raw socket, or to let it use ICMP datagram sockets.
void sayRawSocketRight(int socketError, const std::string& programPath);
