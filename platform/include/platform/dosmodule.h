// Module services: where the running program's executable lies.
#pragma once

#include "platform/export.h"
#include "platform/os2types.h"

NLOS2_API_BEGIN

using HMODULE = std::uint32_t;

// The module handle of the running program's own executable.
inline constexpr HMODULE HMODULE_EXECUTABLE = 0;

// Copies the full path of a module, NUL-terminated, into pch (cbName bytes).
// Only HMODULE_EXECUTABLE is known (ERROR_INVALID_HANDLE for others). The
// path is the file the system started, not the name the program was called
// by, so a program found on PATH still learns its own folder. A path that does
// not fit gives ERROR_BAD_LENGTH; a system that cannot tell gives
// ERROR_FILE_NOT_FOUND (callers then fall back to the first argument).
APIRET DosQueryModuleName(HMODULE hmod, ULONG cbName, PSZ pch);

NLOS2_API_END
