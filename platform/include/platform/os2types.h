// Basic types and return codes of the control-program services.
//
// All OS/2 integer types keep their 32-bit width on 64-bit Linux: ULONG,
// APIRET, handles, PID and TID come from uint32_t, never from `unsigned long`.
#pragma once

#include <cstdint>

using BYTE = std::uint8_t;
using UCHAR = std::uint8_t;
using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using BOOL32 = std::uint32_t;
using APIRET = std::uint32_t;
using PID = std::uint32_t;
using TID = std::uint32_t;
using HEV = std::uint32_t;
using HMTX = std::uint32_t;
using HMUX = std::uint32_t;
using HSEM = std::uint32_t;
using HQUEUE = std::uint32_t;
using PVOID = void*;
using PSZ = char*;
using PCSZ = const char*;

using PULONG = ULONG*;
using PPID = PID*;
using PTID = TID*;
using PHEV = HEV*;
using PHMTX = HMTX*;
using PHMUX = HMUX*;
using PHQUEUE = HQUEUE*;

inline constexpr BOOL32 FALSE32 = 0;
inline constexpr BOOL32 TRUE32 = 1;

// Return codes. Only the numbers that callers test or that the layer returns.
inline constexpr APIRET NO_ERROR = 0;
inline constexpr APIRET ERROR_FILE_NOT_FOUND = 2;
// The system namespace (or one of its objects) is not the caller's own: it
// belongs to another user, group or others may use it, or it is not a file.
inline constexpr APIRET ERROR_ACCESS_DENIED = 5;
inline constexpr APIRET ERROR_INVALID_HANDLE = 6;
inline constexpr APIRET ERROR_NOT_ENOUGH_MEMORY = 8;
// The system namespace holds what this version cannot read: another layout
// (an older version's), or fields out of their bounds.
inline constexpr APIRET ERROR_INVALID_DATA = 13;
inline constexpr APIRET ERROR_BAD_LENGTH = 24;
inline constexpr APIRET ERROR_INVALID_PARAMETER = 87;
inline constexpr APIRET ERROR_NOT_FROZEN = 90;  // resume of a thread that is not suspended
inline constexpr APIRET ERROR_INTERRUPT = 95;
inline constexpr APIRET ERROR_TOO_MANY_SEM_REQUESTS = 103;
inline constexpr APIRET ERROR_SEM_OWNER_DIED = 105;
inline constexpr APIRET ERROR_INVALID_NAME = 123;
inline constexpr APIRET ERROR_BUSY = 170;
inline constexpr APIRET ERROR_SEM_NOT_FOUND = 187;
inline constexpr APIRET ERROR_DUPLICATE_NAME = 285;
inline constexpr APIRET ERROR_NOT_OWNER = 288;
inline constexpr APIRET ERROR_TOO_MANY_HANDLES = 290;
inline constexpr APIRET ERROR_ALREADY_POSTED = 299;
inline constexpr APIRET ERROR_ALREADY_RESET = 300;
inline constexpr APIRET ERROR_SEM_BUSY = 301;
inline constexpr APIRET ERROR_INVALID_THREADID = 309;
inline constexpr APIRET ERROR_DOSSUB_NOMEM = 311;
inline constexpr APIRET ERROR_QUE_PROC_NOT_OWNED = 330;
inline constexpr APIRET ERROR_QUE_DUPLICATE = 332;
inline constexpr APIRET ERROR_QUE_ELEMENT_NOT_EXIST = 333;
inline constexpr APIRET ERROR_QUE_NO_MEMORY = 334;
inline constexpr APIRET ERROR_QUE_EMPTY = 342;
inline constexpr APIRET ERROR_QUE_NAME_NOT_EXIST = 343;
inline constexpr APIRET ERROR_TIMEOUT = 640;

// Time limits in milliseconds.
inline constexpr ULONG SEM_IMMEDIATE_RETURN = 0;
inline constexpr ULONG SEM_INDEFINITE_WAIT = 0xFFFFFFFFu;
