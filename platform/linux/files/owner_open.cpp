// Guarded opens. The folder is opened first and its owner read from that
// open folder, so the owner whose rights are taken is the owner of the
// folder the file is then opened in, even if the path changes in between.
// File-system user and groups are per thread on Linux (glibc's setfsuid and
// the raw setgroups call change the calling thread only).
#include "files/owner_open.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <vector>

#include "platform/fileaccess.h"

namespace platform {
namespace detail {
namespace {

// The group of an owner that the user database does not know: nobody's.
constexpr gid_t kNoGroup = 65534;

constexpr __u32 bit(int capability) { return 1u << (capability % 32); }

// Capabilities that override file permissions or ownership. The kernel
// takes them out of the effective set when the file-system user leaves
// root, unless secure bits say otherwise; this does it either way.
static_assert(CAP_DAC_OVERRIDE < 32 && CAP_FOWNER < 32 && CAP_MKNOD < 32 &&
              CAP_LINUX_IMMUTABLE < 32 && CAP_MAC_OVERRIDE / 32 == 1);
constexpr __u32 kFileCapabilities[_LINUX_CAPABILITY_U32S_3] = {
    bit(CAP_CHOWN) | bit(CAP_DAC_OVERRIDE) | bit(CAP_DAC_READ_SEARCH) | bit(CAP_FOWNER) |
        bit(CAP_FSETID) | bit(CAP_LINUX_IMMUTABLE) | bit(CAP_MKNOD),
    bit(CAP_MAC_OVERRIDE)};

// glibc has no wrapper for capget and capset.
bool readCapabilities(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, data) == 0;
}

// Puts the permitted file capabilities into the effective set, or takes
// every one of them out of it.
int useFileCapabilities(bool use) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (!readCapabilities(data)) return -1;
  bool changed = false;
  for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
    const __u32 wanted = use ? data[i].effective | (data[i].permitted & kFileCapabilities[i])
                             : data[i].effective & ~kFileCapabilities[i];
    changed = changed || wanted != data[i].effective;
    data[i].effective = wanted;
  }
  return changed ? static_cast<int>(syscall(SYS_capset, &header, data)) : 0;
}

struct Identity {
  gid_t group = kNoGroup;
  std::vector<gid_t> groups;
};

// The user's group and supplementary groups from the user database; an
// unknown user gets nobody's group and no other.
Identity identityOf(uid_t user) {
  Identity identity;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (std::size_t{1} << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return identity;
  identity.group = found->pw_gid;
  int count = 32;
  for (int round = 0; round < 4; ++round) {
    identity.groups.resize(static_cast<std::size_t>(count));
    if (getgrouplist(found->pw_name, found->pw_gid, identity.groups.data(), &count) >= 0) break;
  }
  identity.groups.resize(static_cast<std::size_t>(count));
  return identity;
}

uid_t currentFsUser() { return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))); }

// Makes the calling thread's file-system identity that of `user`. Nothing
// changes when it already acts as that user, which needs no privilege.
int actAs(uid_t user) noexcept {
  if (currentFsUser() == user) return 0;
  Identity identity;
  try {
    identity = identityOf(user);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  if (syscall(SYS_setgroups, identity.groups.size(), identity.groups.data()) != 0) return -1;
  setfsgid(identity.group);
  setfsuid(user);
  // Both calls answer with the old value whatever happens; only a second
  // look tells whether they took.
  if (static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) != identity.group ||
      currentFsUser() != user) {
    errno = EPERM;
    return -1;
  }
  return useFileCapabilities(user == 0);
}

std::string nameOf(uid_t user) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return "user " + std::to_string(user);
}

}  // namespace

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int openFile(const std::string& path, int flags, mode_t mode, bool guarded) noexcept {
  if (!guarded) return ::open(path.c_str(), flags | O_CLOEXEC, mode);
  const int folder = ::open(folderOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return -1;
  struct stat status {};
  int fd = -1;
  if (::fstat(folder, &status) == 0 && actAs(status.st_uid) == 0) {
    const std::size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    fd = ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  }
  const int error = errno;
  ::close(folder);
  errno = error;
  return fd;
}

}  // namespace detail

bool fileAccessBeyondUser() noexcept {
  if (geteuid() == 0) return true;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (!detail::readCapabilities(data)) return true;  // unknown: take the careful way
  return (data[0].effective & (detail::bit(CAP_DAC_OVERRIDE) | detail::bit(CAP_DAC_READ_SEARCH) |
                               detail::bit(CAP_FOWNER))) != 0;
}

namespace {

int descriptorOf(void* cookie) { return static_cast<int>(reinterpret_cast<std::intptr_t>(cookie)); }

// Waits for data (or the end) before each read: a FIFO opened without
// waiting for its writer would otherwise read as empty at once.
ssize_t readWaiting(void* cookie, char* buffer, std::size_t size) {
  const int fd = descriptorOf(cookie);
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return -1;
    const ssize_t got = ::read(fd, buffer, size);
    if (got >= 0) return got;
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
}

int closeInput(void* cookie) { return ::close(descriptorOf(cookie)); }

}  // namespace

std::FILE* openTextInput(const std::string& path, bool guarded) noexcept {
  const int fd = detail::openFile(path, O_RDONLY | O_NONBLOCK, 0, guarded);
  if (fd < 0) return nullptr;
  struct stat status {};
  int error = 0;
  if (::fstat(fd, &status) != 0) {
    error = errno;
  } else if (S_ISDIR(status.st_mode)) {
    // Linux opens a folder for reading and fails only its reads, which
    // would pass for an empty file.
    error = EISDIR;
  }
  std::FILE* stream = nullptr;
  if (error == 0) {
    stream = fopencookie(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)), "r",
                         cookie_io_functions_t{readWaiting, nullptr, nullptr, closeInput});
    if (stream == nullptr) error = errno;
  }
  if (stream == nullptr) {
    ::close(fd);
    errno = error;
  }
  return stream;
}

OpenRefusal explainOpenFailure(const std::string& path, bool guarded, int error) noexcept {
  OpenRefusal refusal;
  struct stat status {};
  refusal.symbolicLink =
      guarded && error == ELOOP && ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
  refusal.fifoWithoutReader =
      error == ENXIO && ::stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
  if (guarded && ::stat(detail::folderOf(path).c_str(), &status) == 0 && status.st_uid != 0) {
    try {
      refusal.owner = detail::nameOf(status.st_uid);
    } catch (const std::bad_alloc&) {
      refusal.owner.clear();
    }
  }
  return refusal;
}

}  // namespace platform
