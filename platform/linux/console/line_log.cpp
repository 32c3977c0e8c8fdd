// A stdio stream over our own write function (fopencookie), so that stdio's
// formatting is kept while each write is checked and, when it came out
// short, taken back.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "files/owner_open.h"
#include "platform/console.h"
#include "platform/linelog.h"

namespace platform {

struct LineLog::File {
  std::string path;
  bool guarded = false;
  // Held by each write and by reopen's swap, so that the old file is closed
  // only when no write uses it. (stdio's own stream lock would do as well,
  // but thread checkers do not see it.)
  std::mutex mutex;
  int fd = -1;
  // A reopened file that waits for the write stuck in the old one; the next
  // write takes it up.
  std::atomic<int> next{-1};
  bool lossSaid = false;
};

namespace {

// Without waiting for the reader of a FIFO; writes then wait again, so that
// a line is never cut short by a full pipe.
int openForAppend(const std::string& path, bool guarded) {
  const int fd = detail::openFile(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0666, guarded);
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Moves writing to the file a reopen left waiting. Called with the mutex held.
void takeUpNext(LineLog::File& file) {
  const int next = file.next.exchange(-1);
  if (next >= 0) ::close(std::exchange(file.fd, next));
}

// Removes the `written` bytes just appended; where the file cannot be cut (a
// pipe, a device), ends them with a line end instead.
void takeBack(int fd, ssize_t written) {
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end >= written && ::ftruncate(fd, end - written) == 0) return;
  [[maybe_unused]] const ssize_t ended = ::write(fd, "\n", 1);
}

void sayLost(LineLog::File& file, int error) {
  if (file.lossSaid) return;
  file.lossSaid = true;
  char text[512];
  const int length = std::snprintf(text, sizeof text, "%s: log lines are being lost: %s\n",
                                   file.path.c_str(), std::strerror(error));
  if (length > 0) {
    writeToErrorStream(text, std::min(static_cast<std::size_t>(length), sizeof text - 1));
  }
}

ssize_t writeWhole(void* cookie, const char* data, std::size_t size) {
  auto& file = *static_cast<LineLog::File*>(cookie);
  const std::lock_guard lock(file.mutex);
  takeUpNext(file);
  const int fd = file.fd;
  ssize_t written;
  do {
    written = ::write(fd, data, size);
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(size)) return written;
  // A regular file cuts a write short only when it is out of room.
  const int error = written < 0 ? errno : ENOSPC;
  if (written > 0) takeBack(fd, written);
  sayLost(file, error);
  // The line is lost, never the stream: a failure reported to stdio would
  // mark the stream failed for every later line.
  return static_cast<ssize_t>(size);
}

int closeFile(void* cookie) {
  auto* const file = static_cast<LineLog::File*>(cookie);
  if (const int next = file->next.exchange(-1); next >= 0) ::close(next);
  const int result = ::close(file->fd);
  delete file;
  return result;
}

}  // namespace

LineLog::~LineLog() { close(); }

int LineLog::open(const std::string& path, bool guarded) noexcept {
  if (stream_ != nullptr) return EBUSY;
  const int fd = openForAppend(path, guarded);
  if (fd < 0) return errno;
  auto* const file = new (std::nothrow) File;
  if (file == nullptr) {
    ::close(fd);
    return ENOMEM;
  }
  file->path = path;
  file->guarded = guarded;
  file->fd = fd;
  stream_ = fopencookie(file, "w", cookie_io_functions_t{nullptr, writeWhole, nullptr, closeFile});
  if (stream_ == nullptr) {
    const int error = errno;
    closeFile(file);
    return error;
  }
  std::setvbuf(stream_, nullptr, _IONBF, 0);
  file_ = file;
  return 0;
}

int LineLog::reopen() noexcept {
  if (stream_ == nullptr) return EBADF;
  const int fd = openForAppend(file_->path, file_->guarded);
  if (fd < 0) return errno;
  std::unique_lock lock(file_->mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    // A write holds the old file, perhaps for good (a FIFO nobody reads):
    // the stop must not come to wait behind it here.
    if (const int older = file_->next.exchange(fd); older >= 0) ::close(older);
    return 0;
  }
  takeUpNext(*file_);
  ::close(std::exchange(file_->fd, fd));
  return 0;
}

bool LineLog::acceptsWithin(int limitMs) noexcept {
  if (stream_ == nullptr) return false;
  const std::unique_lock lock(file_->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;  // a write is stuck there already
  takeUpNext(*file_);
  pollfd room{file_->fd, POLLOUT, 0};
  return ::poll(&room, 1, limitMs) > 0 && (room.revents & POLLOUT) != 0;
}

void LineLog::close() noexcept {
  if (stream_ == nullptr) return;
  std::fclose(stream_);
  stream_ = nullptr;
  file_ = nullptr;
}

}  // namespace platform
