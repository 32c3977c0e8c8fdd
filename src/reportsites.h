// Where the monitor's reports come from. A report prints a module name and a
// number in its "line" column; both are fixed identifiers that operators and
// their scripts know each report by, not positions in these files, so they
// stay as they are whatever the code around them becomes.
#pragma once

#include "platform/os2types.h"

// The module name every report of the monitor carries.
inline constexpr const char* kMonitorModule = "karvo.cpp";

// The numbers, one per report site, named after the step that failed.
namespace site {
// The workers' constructors: their one buffer could not be had.
inline constexpr ULONG kLineSenderBuffer = 288;
inline constexpr ULONG kLineReceiverBuffer = 395;
// Karvo::init starting the workers.
inline constexpr ULONG kLineSenderResume = 138;
inline constexpr ULONG kLineSenderNew = 141;
inline constexpr ULONG kLineReceiverResume = 150;
inline constexpr ULONG kLineReceiverNew = 153;
// Karvo::done stopping them.
inline constexpr ULONG kLineSenderQuit = 216;
inline constexpr ULONG kLineSenderWaitKill = 218;
inline constexpr ULONG kLineReceiverQuit = 224;
inline constexpr ULONG kLineReceiverWaitKill = 226;
// main running and ending the monitor.
inline constexpr ULONG kLineRun = 567;
inline constexpr ULONG kLineDone = 570;
}  // namespace site
