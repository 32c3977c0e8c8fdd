// The process-wide critical section: every other thread of the process is
// parked until its owner leaves it.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/parking.h"
#include "platform/dosprocess.h"

namespace detail = platform::detail;

namespace {

constexpr std::uint64_t kParkMs = 2000;        // a thread that does not park in this time fails
constexpr std::uint64_t kBlockedGraceMs = 20;  // then a thread that blocks the signal is left
constexpr int kMaxPasses = 8;                  // rounds to catch threads born meanwhile
constexpr std::size_t kMaxTasks = 2048;

std::mutex entering;                  // one thread parks the others at a time
std::atomic<std::uint32_t> depth{0};  // nesting; touched by the owner only

pid_t ownKernelTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

struct Dirent64 {
  std::uint64_t inode;
  std::int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// Lists the kernel ids of this process's threads. Raw system calls only:
// a parked thread may hold the allocator's lock.
std::size_t listTasks(std::array<pid_t, kMaxTasks>& tasks) {
  const int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  std::size_t count = 0;
  alignas(8) char buffer[4096];
  for (;;) {
    const long got = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const Dirent64*>(buffer + at);
      at += entry->length;
      const long id = std::strtol(entry->name, nullptr, 10);
      if (id > 0 && count < tasks.size()) tasks[count++] = static_cast<pid_t>(id);
    }
  }
  close(dir);
  return count;
}

// True when the thread blocks the park signal (run-time helper threads of
// sanitizers block every signal); such a thread is left running.
bool blocksParkSignal(pid_t task) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/status", static_cast<int>(task));
  const int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  char text[4096];
  const ssize_t got = read(file, text, sizeof text - 1);
  close(file);
  if (got <= 0) return false;
  text[got] = '\0';
  const char* line = std::strstr(text, "SigBlk:");
  if (line == nullptr) return false;
  const unsigned long long mask = std::strtoull(line + 7, nullptr, 16);
  return ((mask >> (detail::parkSignalNumber() - 1)) & 1u) != 0;
}

bool gone(pid_t task) { return syscall(SYS_tgkill, getpid(), task, 0) != 0; }

enum class Parking { Parked, LeftAlone, Failed };

// Parks one thread, or leaves it alone when it is gone or cannot be parked.
Parking park(pid_t task) {
  if (!detail::sendPark(task)) return Parking::LeftAlone;
  const std::uint64_t start = detail::monotonicMs();
  for (;;) {
    const std::uint32_t seen = detail::parkedChangeCount();
    if (detail::isParked(task)) return Parking::Parked;
    if (gone(task)) return Parking::LeftAlone;
    const std::uint64_t waited = detail::monotonicMs() - start;
    if (waited >= kBlockedGraceMs && blocksParkSignal(task)) return Parking::LeftAlone;
    if (waited >= kParkMs) return Parking::Failed;
    detail::waitParkedChange(seen, 5);
  }
}

// One round over the threads; sets `parkedAny` when it parked a new one.
bool parkRound(pid_t self, bool& parkedAny) {
  std::array<pid_t, kMaxTasks> tasks;
  const std::size_t count = listTasks(tasks);
  parkedAny = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (tasks[i] == self || detail::isParked(tasks[i])) continue;
    const Parking result = park(tasks[i]);
    if (result == Parking::Failed) return false;
    if (result == Parking::Parked) parkedAny = true;
  }
  return true;
}

}  // namespace

APIRET DosEnterCritSec() {
  const pid_t self = ownKernelTid();
  if (detail::critSecOwner() == self) {
    depth.fetch_add(1);
    return NO_ERROR;
  }
  detail::ensureSignals();
  const std::lock_guard<std::mutex> lock(entering);
  detail::setCritSecOwner(self);
  depth.store(1);
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    bool parkedAny = false;
    if (!parkRound(self, parkedAny)) {
      depth.store(0);
      detail::setCritSecOwner(0);
      return ERROR_BUSY;
    }
    if (!parkedAny) break;
  }
  return NO_ERROR;
}

APIRET DosExitCritSec() {
  if (detail::critSecOwner() != ownKernelTid()) return ERROR_NOT_OWNER;
  if (depth.fetch_sub(1) == 1) detail::setCritSecOwner(0);
  return NO_ERROR;
}
