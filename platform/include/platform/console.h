// The console's error stream at the level of whole writes, so a line that
// several threads print at once reaches the terminal in one piece.
#pragma once

#include <cstddef>

#include "platform/export.h"

NLOS2_API_BEGIN

namespace platform {

// Writes all `size` bytes of text to the error stream, going on after
// interrupted and partial writes. True when every byte was written.
bool writeToErrorStream(const char* text, std::size_t size) noexcept;

}  // namespace platform

NLOS2_API_END
