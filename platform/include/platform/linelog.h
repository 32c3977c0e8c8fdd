// An append-only file of text lines behind an unbuffered stdio stream, for a
// log that runs for weeks beside other writers and log rotation:
// - every write of the stream reaches the end of the file with one system
//   write, so a line written with one fwrite is never split, also not by
//   another process appending to the same file;
// - a write that fails or is cut short (a full disk) is taken back, or,
//   where the file cannot be cut, ended with a line end, so no fragment is
//   left for the next line to join; the loss is said once on the error
//   stream, and the caller never sees an error: the stream stays usable;
// - reopen() moves writing to whatever file now has the path (after the old
//   one was renamed away), without ever waiting: not for the reader of a
//   FIFO, nor for a write that is stuck in the old file.
#pragma once

#include <cstdio>
#include <string>

#include "platform/export.h"

NLOS2_API_BEGIN

namespace platform {

class LineLog {
 public:
  LineLog() = default;
  ~LineLog();
  LineLog(const LineLog&) = delete;
  LineLog& operator=(const LineLog&) = delete;

  // Opens path for appending, creating it (0666 less the umask) when it is
  // missing; guarded as platform/fileaccess.h describes when asked, for this
  // open and every reopen. A FIFO that no process reads is refused (ENXIO)
  // rather than waited for. 0, or the errno of the failed open.
  int open(const std::string& path, bool guarded = false) noexcept;

  // The stream to write lines to; null while not open.
  std::FILE* stream() const noexcept { return stream_; }

  // Opens the path again, as open does, and writes there from now on; a
  // write in progress on another thread finishes in the old file first,
  // and when it is stuck there the new file is taken up by the next write
  // instead of being waited for. 0, or the errno of the failed open, in
  // which case writing stays with the old file.
  int reopen() noexcept;

  // True when the file takes the next line without waiting, or starts to
  // within limitMs: false for a FIFO whose reader stopped reading, so that
  // a last line need not hold up the end of the program.
  bool acceptsWithin(int limitMs) noexcept;

  // Closes the stream and the file.
  void close() noexcept;

  struct File;  // the open file behind the stream; only the layer sees inside

 private:
  std::FILE* stream_ = nullptr;
  File* file_ = nullptr;  // owned by the stream, freed when it closes
};

}  // namespace platform

NLOS2_API_END
