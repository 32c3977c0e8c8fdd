// The report's own file handling: inputs opened once and read from their
// descriptor, and an output that replaces its target whole. The only part of
// karvo-report that calls the system directly.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace report {

// Which file a path or descriptor is, so that two names of one file are
// recognised as one.
struct FileIdentity {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The file a path names now (symbolic links followed); "-" is stdin.
// Nothing when there is no such file.
std::optional<FileIdentity> identityOf(const std::string& path);

// One input, opened once: a rotation that renames the files while the report
// runs changes nothing of what it reads.
class InputFile {
 public:
  explicit InputFile(const std::string& path);  // "-" is stdin
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool isOpen() const { return descriptor_ >= 0; }
  const std::string& error() const { return error_; }  // why it is not open
  FileIdentity identity() const { return identity_; }
  // A regular file can be read from its start again; a pipe or terminal
  // gives its lines once.
  bool rewindable() const { return rewindable_; }

  // A new descriptor for reading from the start (from where the stream is,
  // when it cannot be rewound); the caller owns it. -1 with error() set on
  // failure.
  int readFromStart();

 private:
  int descriptor_ = -1;
  bool ownsDescriptor_ = false;
  bool rewindable_ = false;
  FileIdentity identity_;
  std::string error_;
};

// Closes a descriptor that no reader took over.
void closeDescriptor(int descriptor);

// Writes `path` whole or not at all: the text goes to a new file beside it,
// created exclusively (a link planted under a guessable name is never
// followed), and is renamed over `path` once complete and on disk. The new
// file keeps the permissions of the one it replaces (otherwise those the
// umask allows). A pipe or device (/dev/stdout) is written into as it is.
// Returns the error message, empty on success.
std::string replaceFile(const std::string& path, const std::function<void(std::ostream&)>& write);

}  // namespace report
