#include "files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <streambuf>

namespace report {

namespace {

constexpr int kStdin = 0;

std::string systemError() { return std::strerror(errno); }

FileIdentity identityFrom(const struct stat& status) {
  return FileIdentity{static_cast<unsigned long long>(status.st_dev),
                      static_cast<unsigned long long>(status.st_ino)};
}

// An output stream's buffer that writes to a descriptor and remembers the
// first failure (a full disk, a quota), so the caller can tell.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int descriptor) : descriptor_(descriptor) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  bool drain() {
    const char* next = pbase();
    while (error_ == 0 && next < pptr()) {
      const ssize_t written = ::write(descriptor_, next, static_cast<std::size_t>(pptr() - next));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        error_ = written < 0 ? errno : ENOSPC;
        break;
      }
      next += written;
    }
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return error_ == 0;
  }

  int descriptor_;
  int error_ = 0;
  std::array<char, 1 << 16> buffer_{};
};

// Stop signals wait while the temporary file exists, so that an interrupt
// never leaves one behind; they take effect as soon as it is gone.
class StopSignalsHeld {
 public:
  StopSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, signal);
    sigprocmask(SIG_BLOCK, &held, &before_);
  }
  ~StopSignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t before_{};
};

// What the new file takes over from the one it replaces: its permissions
// and, where we may give it, its owner; a new file gets what the umask allows.
struct Keep {
  mode_t mode = 0;
  bool owned = false;
  uid_t user = 0;
  gid_t group = 0;
};

Keep keepFrom(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    return Keep{status.st_mode & 07777, true, status.st_uid, status.st_gid};
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return Keep{0666 & ~mask, false, 0, 0};
}

std::string temporaryTemplate(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return (slash == std::string::npos ? folder + "/" : folder) + "." + name + ".XXXXXX";
}

// Writes the report through descriptor; the first write error, or 0.
int writeThrough(int descriptor, const std::function<void(std::ostream&)>& write) {
  DescriptorBuffer buffer(descriptor);
  std::ostream out(&buffer);
  write(out);
  out.flush();
  return buffer.error();
}

// A pipe or device named as the output (/dev/stdout, a FIFO) is written
// into as it is: it cannot be replaced.
std::optional<std::string> writeInPlace(const std::string& path,
                                        const std::function<void(std::ostream&)>& write) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) {
    return std::nullopt;
  }
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (descriptor < 0) return "cannot write " + path + ": " + systemError();
  int error = writeThrough(descriptor, write);
  if (::close(descriptor) != 0 && error == 0) error = errno;
  if (error != 0) return "cannot write " + path + ": " + std::strerror(error);
  return std::string();
}

}  // namespace

std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat status {};
  const int result = path == "-" ? ::fstat(kStdin, &status) : ::stat(path.c_str(), &status);
  if (result != 0) return std::nullopt;
  return identityFrom(status);
}

InputFile::InputFile(const std::string& path) {
  if (path == "-") {
    descriptor_ = kStdin;
  } else {
    descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor_ < 0) {
      error_ = systemError();
      return;
    }
    ownsDescriptor_ = true;
  }
  struct stat status {};
  if (::fstat(descriptor_, &status) != 0) {
    error_ = systemError();
  } else if (S_ISDIR(status.st_mode)) {
    error_ = "is a folder";
  } else {
    identity_ = identityFrom(status);
    rewindable_ = S_ISREG(status.st_mode);
    return;
  }
  if (ownsDescriptor_) ::close(descriptor_);
  descriptor_ = -1;
}

InputFile::~InputFile() {
  if (ownsDescriptor_ && descriptor_ >= 0) ::close(descriptor_);
}

int InputFile::readFromStart() {
  if (rewindable_ && ::lseek(descriptor_, 0, SEEK_SET) < 0) {
    error_ = systemError();
    return -1;
  }
  const int copy = ::fcntl(descriptor_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) error_ = systemError();
  return copy;
}

void closeDescriptor(int descriptor) { ::close(descriptor); }

std::string replaceFile(const std::string& path, const std::function<void(std::ostream&)>& write) {
  if (const auto written = writeInPlace(path, write)) return *written;
  const Keep keep = keepFrom(path);
  std::string temporary = temporaryTemplate(path);
  const StopSignalsHeld held;
  const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (descriptor < 0) return "cannot write " + path + ": " + systemError();

  int error = writeThrough(descriptor, write);
  // Only root may give a file away; anyone else keeps it as their own.
  if (keep.owned && ::fchown(descriptor, keep.user, keep.group) != 0 && errno != EPERM) {
    error = error == 0 ? errno : error;
  }
  if (error == 0 && ::fchmod(descriptor, keep.mode) != 0) error = errno;
  if (error == 0 && ::fsync(descriptor) != 0) error = errno;
  if (::close(descriptor) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return "cannot write " + path + ": " + std::strerror(error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    std::string message = "cannot replace " + path + ": " + systemError();
    ::unlink(temporary.c_str());
    return message;
  }
  return {};
}

}  // namespace report
