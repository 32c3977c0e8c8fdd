// The shapes of karvo.log's lines, for the tests that read a log line by line.
#pragma once

#include <regex>
#include <string>

namespace e2e {

// An asctime text without its newline, such as "Tue Mar  4 09:00:00 2003".
inline const std::string kAsctime =
    "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    "[ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}";
inline const std::regex kStartLine("--------------- KARVO started at " + kAsctime +
                                   " -------------");
inline const std::regex kStopLine("--------------- KARVO stopped at " + kAsctime +
                                  " -------------");
inline const std::regex kHostLine("host .{26}(  DISappear on  |     appear on  )" + kAsctime +
                                  "( : sock_errno = -?[0-9]+)?");

// Why a test that needs the real raw socket was skipped.
inline constexpr const char* kNoRawSockets =
    "raw ICMP sockets not permitted: run as root or give the test binary cap_net_raw";

}  // namespace e2e
