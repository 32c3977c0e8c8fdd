// Status codes: nst::OK (0) is success; the low 16 bits are the code, the
// high 16 bits the origin. A failed control-program call is
// nst::SYSTEM_CALL_FAILED with its return code as origin.
#pragma once

#include <cstdint>

using STATUS = std::uint32_t;

constexpr std::uint16_t statusCode(STATUS status) noexcept {
  return static_cast<std::uint16_t>(status & 0xFFFFu);
}
constexpr std::uint16_t statusOrigin(STATUS status) noexcept {
  return static_cast<std::uint16_t>(status >> 16);
}
constexpr STATUS makeStatus(std::uint16_t code) noexcept { return code; }
constexpr STATUS makeStatus(std::uint16_t code, std::uint32_t origin) noexcept {
  return static_cast<STATUS>(code + (origin << 16));
}

// The library's codes.
namespace nst {
inline constexpr std::uint16_t OK = 0;
inline constexpr std::uint16_t QUEUE_BLOCKS_OUT = 24;
inline constexpr std::uint16_t QUEUE_HEAP_FAILED = 25;
inline constexpr std::uint16_t QUEUE_HEAP_NOT_SHARED = 26;
inline constexpr std::uint16_t NO_END_SEMAPHORE = 32;
inline constexpr std::uint16_t QUEUE_NO_HEAP = 33;
inline constexpr std::uint16_t NAME_NOT_SETTABLE = 35;
inline constexpr std::uint16_t ZERO_ARGUMENT = 36;
inline constexpr std::uint16_t NULL_BLOCK = 38;
inline constexpr std::uint16_t STACK_SIZE_REPLACED = 40;
inline constexpr std::uint16_t ALREADY_OPEN = 43;
inline constexpr std::uint16_t NOT_OPEN = 65;
inline constexpr std::uint16_t NO_BLOCK = 66;
inline constexpr std::uint16_t ELEMENT_PENDING = 72;
inline constexpr std::uint16_t NO_ELEMENT = 73;
inline constexpr std::uint16_t QUEUE_EVENT_CLOSE_FAILED = 77;
inline constexpr std::uint16_t OPEN_ONLY = 79;
inline constexpr std::uint16_t SYSTEM_CALL_FAILED = 81;
inline constexpr std::uint16_t NOT_RUNNING = 83;
inline constexpr std::uint16_t ALREADY_STARTED = 84;
inline constexpr std::uint16_t TIMED_OUT = 85;
inline constexpr std::uint16_t MEMBER_CREATE_FAILED = 91;
inline constexpr std::uint16_t NO_THREAD_MEMORY = 144;
}  // namespace nst

// A failed control-program call as a status.
constexpr STATUS systemStatus(std::uint32_t rc) noexcept {
  return makeStatus(nst::SYSTEM_CALL_FAILED, rc);
}
