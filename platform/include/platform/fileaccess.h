// Opening the files a program is told to use without lending its privileges
// to whoever may place files beside them.
//
// A guarded open is for a run whose file access reaches beyond its user's
// own rights (root, or a capability that overrides file permissions): the
// file is opened with the rights of the owner of the folder that holds it,
// and never through a symbolic link at the last component of its path. So
// nobody who may place a file or a link in that folder can make the program
// read, write or create anything they could not read, write or create
// themselves. The calling thread keeps acting as that owner afterwards
// (its file-system user, group and supplementary groups), so that opening
// the same path again later needs no privilege.
#pragma once

#include <cstdio>
#include <string>

#include "platform/export.h"

NLOS2_API_BEGIN

namespace platform {

// True when the calling thread's file access reaches beyond its user's own
// rights: its effective user is root, or a capability that overrides file
// permissions is in its effective set. Such a run should open guarded.
bool fileAccessBeyondUser() noexcept;

// Opens path for reading, guarded when asked. The open never waits (for
// the writer of a FIFO, say); instead each read does, until the writer
// comes and writes or ends. A folder is refused with EISDIR. The stream,
// or null with errno set.
std::FILE* openTextInput(const std::string& path, bool guarded) noexcept;

// What stood in the way of an open that failed with `error`, as far as the
// path still shows it, for the message that names it.
struct OpenRefusal {
  bool symbolicLink = false;       // guarded: the last component is a symbolic link
  bool fifoWithoutReader = false;  // for writing: a FIFO that no process reads
  std::string owner;               // guarded: the owner whose rights were used, unless root
};
OpenRefusal explainOpenFailure(const std::string& path, bool guarded, int error) noexcept;

}  // namespace platform

NLOS2_API_END
