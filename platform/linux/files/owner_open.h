// The guarded open behind LineLog and openTextInput (internal to platform/).
#pragma once

#include <sys/types.h>

#include <string>

namespace platform::detail {

// Opens path with flags (O_CLOEXEC added) and, for a new file, mode. When
// guarded: with O_NOFOLLOW, and with the calling thread acting as the owner
// of the folder that holds path, which it keeps doing afterwards. The
// descriptor, or -1 with errno set.
int openFile(const std::string& path, int flags, mode_t mode, bool guarded) noexcept;

// The folder that holds path: everything before its last "/" ("/" itself
// for a file at the root), "." for a bare name.
std::string folderOf(const std::string& path);

}  // namespace platform::detail
