// Queues: entries of the system namespace (header in the payload, element
// records in the extent) and this process's table of the queues it opened.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>

#include "internal/futex.h"
#include "internal/killable.h"
#include "internal/namespace.h"
#include "platform/dosqueues.h"
#include "platform/dossemaphores.h"
#include "platform/faults.h"
#include "queues/queue_state.h"

namespace platform::detail {
namespace {

static_assert(sizeof(QueueHeader) <= ns::kPayloadBytes);
constexpr std::size_t kExtentBytes = sizeof(QueueElement) * kQueueCapacity;

// This process's view of one open queue. `handle` is published once the
// rest is set; calls count themselves in `users` so that a close waits for
// them before the extent is unmapped.
struct LocalQueue {
  std::atomic<std::uint32_t> handle{0};
  std::atomic<std::uint32_t> users{0};
  std::atomic<std::uint32_t> closing{0};  // the handle being closed, else 0
  QueueHeader* header = nullptr;
  QueueElement* elements = nullptr;
  std::uint32_t opens = 0;  // under tableMutex
  // When this process last found the owner alive (monotonic ns).
  std::atomic<std::int64_t> ownerSeenAlive{0};
};

std::array<LocalQueue, ns::kMaxEntries> locals;
std::mutex tableMutex;  // orders create, open and close in this process
std::atomic<std::uint32_t> cachedPid{0};
std::atomic<std::uint64_t> cachedStart{0};

void forgetQueuesInChild() {
  for (LocalQueue& local : locals) {
    local.handle.store(0);
    local.users.store(0);
    local.closing.store(0);
    local.opens = 0;
  }
  const auto pid = static_cast<std::uint32_t>(getpid());
  cachedStart.store(ns::processStartTime(pid));
  cachedPid.store(pid);
}

// Registered after the namespace's own handlers, so that a fork takes
// tableMutex before the namespace's mutex, in the order create and open do.
void installForkHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    ns::attach();
    pthread_atfork([] { tableMutex.lock(); }, [] { tableMutex.unlock(); },
                   [] {
                     tableMutex.unlock();
                     forgetQueuesInChild();
                   });
  });
}

std::uint32_t selfPid() {
  std::uint32_t pid = cachedPid.load(std::memory_order_acquire);
  if (pid == 0) {
    installForkHandlers();
    pid = static_cast<std::uint32_t>(getpid());
    cachedStart.store(ns::processStartTime(pid), std::memory_order_relaxed);
    cachedPid.store(pid, std::memory_order_release);
  }
  return pid;
}

// With selfPid, names this process for good.
std::uint64_t selfStart() {
  selfPid();
  return cachedStart.load(std::memory_order_relaxed);
}

bool ownedByCaller(const QueueHeader& header) {
  return header.ownerPid == selfPid() && header.ownerStart == selfStart();
}

// A borrowed use of an open queue of this process.
class QueueRef {
 public:
  explicit QueueRef(HQUEUE hq) noexcept {
    if (hq == 0) return;
    LocalQueue& local = locals[ns::handleIndex(hq)];
    // Counted first, then checked: a close that marks the queue first sees
    // this use, or this check sees the mark.
    local.users.fetch_add(1);
    if (local.handle.load(std::memory_order_acquire) != hq || local.closing.load() == hq) {
      local.users.fetch_sub(1);
      return;
    }
    local_ = &local;
  }
  ~QueueRef() {
    if (local_ != nullptr) local_->users.fetch_sub(1);
  }
  QueueRef(const QueueRef&) = delete;
  QueueRef& operator=(const QueueRef&) = delete;

  explicit operator bool() const noexcept { return local_ != nullptr; }
  QueueHeader& header() const noexcept { return *local_->header; }
  QueueElement* elements() const noexcept { return local_->elements; }
  bool closing() const noexcept { return local_->closing.load() != 0; }
  bool owned() const noexcept { return ownedByCaller(*local_->header); }
  std::atomic<std::int64_t>& ownerSeenAlive() const noexcept { return local_->ownerSeenAlive; }

 private:
  LocalQueue* local_ = nullptr;
};

bool isQueueName(PCSZ name) {
  return name != nullptr && strncasecmp(name, "\\QUEUES\\", 8) == 0 && name[8] != '\0';
}

APIRET initPayload(void* payload, const void* arg) {
  initQueueHeader(*static_cast<QueueHeader*>(payload), *static_cast<const ULONG*>(arg), selfPid(),
                  selfStart());
  return NO_ERROR;
}

void finalizePayload(void* payload) { static_cast<QueueHeader*>(payload)->~QueueHeader(); }

// Whether the creator has ended without closing (it was killed). A zombie
// has ended too: its memory and its reads are gone.
bool ownerDead(const QueueHeader& header) {
  if (ownedByCaller(header)) return false;
  const std::uint64_t start = ns::processStartTime(header.ownerPid);
  return start == 0 || start != header.ownerStart;
}

// Whether the queue is gone for good: its creator closed it or ended. Its
// readers were the creator's threads, so none is left waiting.
bool ownerGone(QueueHeader& header) {
  if (header.ownerGone.load() != 0) return true;
  if (!ownerDead(header)) return false;
  header.ownerGone.store(1);
  header.waiters.store(0);
  header.watchers.store(0);
  return true;
}

// A queue whose creator is gone gives up its name, so that a new creator
// can take it while clients still hold the old one (ns::NameHolderGone).
bool nameHolderGone(void* payload) { return ownerGone(*static_cast<QueueHeader*>(payload)); }

// A writer asks the system whether the owner lives at most once per this
// time: asking costs a system call, more than the rest of a write. A write
// within it of the owner's death is taken, and lost with the queue, as one
// made just before the death would be.
constexpr std::int64_t kOwnerCheckNs = 1'000'000;

// Whether a writer must treat the queue as gone: its owner closed it, or
// ended. An answer younger than kOwnerCheckNs stands. (A reader asleep in
// the queue proves nothing: the count of sleepers stays behind when the
// process is killed.)
bool ownerGoneForWriter(const QueueRef& ref) {
  QueueHeader& header = ref.header();
  if (header.ownerGone.load() != 0) return true;
  const std::int64_t now = monotonicNs();
  std::atomic<std::int64_t>& seen = ref.ownerSeenAlive();
  if (now - seen.load(std::memory_order_relaxed) < kOwnerCheckNs) return false;
  if (ownerGone(header)) return true;
  seen.store(now, std::memory_order_relaxed);
  return false;
}

// Records an open of `handle` here, mapping its records on the first one
// (tableMutex held). On failure the namespace open is undone.
APIRET publish(HQUEUE handle, void* payload) {
  LocalQueue& local = locals[ns::handleIndex(handle)];
  if (local.handle.load() == handle && local.opens > 0) {
    ++local.opens;
    return NO_ERROR;
  }
  std::size_t bytes = kExtentBytes;
  void* extent = nullptr;
  if (ns::mapExtent(handle, &bytes, &extent) != NO_ERROR || bytes < kExtentBytes) {
    ns::close(ns::Kind::Queue, handle, nullptr, finalizePayload);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  local.header = static_cast<QueueHeader*>(payload);
  local.elements = static_cast<QueueElement*>(extent);
  local.opens = 1;
  local.ownerSeenAlive.store(0, std::memory_order_relaxed);
  local.closing.store(0);
  local.handle.store(handle, std::memory_order_release);
  return NO_ERROR;
}

void wakeReaders(QueueHeader& header) {
  header.wake.fetch_add(1);
  futexWakeAll(header.wake, true);
}

// Posts the semaphore that a read or peek armed, from whatever process.
void postArmed(HEV hev, std::uint32_t pid, bool shared) {
  if (pid == selfPid()) {
    DosPostEventSem(hev);
    return;
  }
  if (!shared) return;  // another process's private semaphore: out of reach
  HEV opened = hev;
  if (DosOpenEventSem(nullptr, &opened) != NO_ERROR) return;
  DosPostEventSem(opened);
  DosCloseEventSem(opened);
}

void report(const QueueElement& element, REQUESTDATA* request, PULONG length, PVOID* data,
            BYTE* priority) {
  request->pid = element.pid;
  request->ulData = element.request;
  *length = element.length;
  *data = reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(element.address));
  if (priority != nullptr) *priority = static_cast<BYTE>(element.priority);
}

// Runs `attempt` (with the queue's mutex held) until it finds an element or
// fails for another reason than ERROR_QUE_EMPTY. Without waiting, an empty
// result arms hev; with waiting, the caller first watches the wake word for
// a moment (a writer on another processor is often that quick, and a reader
// that is not asleep costs the writer no wake-up call), then sleeps until a
// write moves it.
template <class Attempt>
APIRET takeOrWait(const QueueRef& ref, BOOL32 wait, HEV hev, Attempt&& attempt) {
  QueueHeader& header = ref.header();
  const bool armShared = wait == DCWW_NOWAIT && hev != 0 && ns::isShared(hev);
  std::uint32_t seen = 0;
  for (bool watch = wait == DCWW_WAIT;; watch = false) {
    {
      QueueLock lock(header, ref.elements());
      const APIRET rc = attempt();
      if (rc != ERROR_QUE_EMPTY) return rc;
      if (wait == DCWW_NOWAIT) {
        if (hev != 0) {
          header.armedHev = hev;
          header.armedPid = selfPid();
          header.armedShared = armShared ? 1 : 0;
        }
        return ERROR_QUE_EMPTY;
      }
      seen = header.wake.load();
      if (!watch) {
        header.waiters.fetch_add(1);
        break;
      }
    }
    header.watchers.fetch_add(1);
    watchWhileUnchanged(header.wake, seen);
    header.watchers.fetch_sub(1);
    if (ref.closing()) return ERROR_INVALID_HANDLE;
  }
  struct Waiting {
    QueueHeader& header;
    ~Waiting() { header.waiters.fetch_sub(1); }
  } waiting{header};
  for (;;) {
    if (ref.closing()) return ERROR_INVALID_HANDLE;
    {
      const KillableWait killable;
      killPoint();
      if (futexWait(header.wake, seen, Deadline::after(SEM_INDEFINITE_WAIT), true) ==
          FutexWait::Interrupted) {
        killPoint();
      }
    }
    QueueLock lock(header, ref.elements());
    const APIRET rc = attempt();
    if (rc != ERROR_QUE_EMPTY) return rc;
    seen = header.wake.load();
  }
}

APIRET checkReader(const QueueRef& ref, const REQUESTDATA* request, const ULONG* length,
                   PVOID* data, BOOL32 wait) {
  if (!ref) return ERROR_INVALID_HANDLE;
  if (!ref.owned()) return ERROR_QUE_PROC_NOT_OWNED;
  if (request == nullptr || length == nullptr || data == nullptr) return ERROR_INVALID_PARAMETER;
  if (wait != DCWW_WAIT && wait != DCWW_NOWAIT) return ERROR_INVALID_PARAMETER;
  return NO_ERROR;
}

}  // namespace
}  // namespace platform::detail

namespace ns = platform::ns;
using platform::detail::ElementPosition;
using platform::detail::locals;
using platform::detail::QueueLock;
using platform::detail::QueueRef;
using platform::detail::selfPid;
using platform::detail::tableMutex;

APIRET DosCreateQueue(PHQUEUE phq, ULONG flags, PCSZ name) {
  APIRET rc = NO_ERROR;
  if (platform::takeFault(platform::FaultSite::QueueCreate, rc)) return rc;
  const ULONG order = flags & 3u;
  if (phq == nullptr || order > QUE_PRIORITY || (flags & ~(3u | QUE_CONVERT_ADDRESS)) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  if (!platform::detail::isQueueName(name)) return ERROR_INVALID_NAME;
  ns::CreateRequest request{ns::Kind::Queue, name, true, nullptr, platform::detail::initPayload,
                            &order};
  request.nameHolderGone = platform::detail::nameHolderGone;
  const std::lock_guard hold(tableMutex);
  HQUEUE handle = 0;
  void* payload = nullptr;
  rc = ns::create(request, &handle, &payload);
  if (rc == ERROR_DUPLICATE_NAME) return ERROR_QUE_DUPLICATE;
  if (rc != NO_ERROR) return rc;
  rc = platform::detail::publish(handle, payload);
  if (rc == NO_ERROR) *phq = handle;
  return rc;
}

APIRET DosOpenQueue(PPID ownerPid, PHQUEUE phq, PCSZ name) {
  if (phq == nullptr) return ERROR_INVALID_PARAMETER;
  if (!platform::detail::isQueueName(name)) return ERROR_QUE_NAME_NOT_EXIST;
  selfPid();  // installs the fork handlers before the first open
  const std::lock_guard hold(tableMutex);
  HQUEUE handle = 0;
  void* payload = nullptr;
  APIRET rc = ns::open(ns::Kind::Queue, name, ERROR_QUE_NAME_NOT_EXIST, &handle, &payload,
                       platform::detail::nameHolderGone);
  if (rc != NO_ERROR) return rc == ERROR_INVALID_HANDLE ? ERROR_QUE_NAME_NOT_EXIST : rc;
  auto& header = *static_cast<platform::detail::QueueHeader*>(payload);
  if (platform::detail::ownerGone(header)) {
    ns::close(ns::Kind::Queue, handle, nullptr, platform::detail::finalizePayload);
    return ERROR_QUE_NAME_NOT_EXIST;
  }
  rc = platform::detail::publish(handle, payload);
  if (rc != NO_ERROR) return rc;
  if (ownerPid != nullptr) *ownerPid = header.ownerPid;
  *phq = handle;
  return NO_ERROR;
}

APIRET DosCloseQueue(HQUEUE hq) {
  if (hq == 0) return ERROR_INVALID_HANDLE;
  const std::lock_guard hold(tableMutex);
  auto& local = locals[ns::handleIndex(hq)];
  if (local.handle.load() != hq || local.opens == 0) return ERROR_INVALID_HANDLE;
  if (local.opens > 1) {
    --local.opens;
    return ns::close(ns::Kind::Queue, hq, nullptr, platform::detail::finalizePayload);
  }
  platform::detail::QueueHeader& header = *local.header;
  local.closing.store(hq);
  if (platform::detail::ownedByCaller(header)) header.ownerGone.store(1);
  // Readers of this process asleep in the queue see the mark and leave;
  // every other call in progress is brief.
  platform::detail::wakeReaders(header);
  while (local.users.load() != 0) sched_yield();
  local.handle.store(0);
  local.opens = 0;
  local.header = nullptr;
  local.elements = nullptr;
  const APIRET rc = ns::close(ns::Kind::Queue, hq, nullptr, platform::detail::finalizePayload);
  local.closing.store(0);
  return rc;
}

APIRET DosWriteQueue(HQUEUE hq, ULONG request, ULONG length, PVOID data, ULONG priority) {
  const QueueRef ref(hq);
  if (!ref) return ERROR_INVALID_HANDLE;
  platform::detail::QueueHeader& header = ref.header();
  if (platform::detail::ownerGoneForWriter(ref)) return ERROR_INVALID_HANDLE;
  const platform::detail::ElementInput input{
      reinterpret_cast<std::uintptr_t>(data), length, request, selfPid(),
      priority > QUE_PRIORITY_MAX ? QUE_PRIORITY_MAX : priority};
  HEV armed = 0;
  std::uint32_t armedPid = 0;
  bool armedShared = false;
  std::uint32_t waiters = 0;
  {
    QueueLock lock(header, ref.elements());
    if (!platform::detail::pushElement(header, ref.elements(), input)) return ERROR_QUE_NO_MEMORY;
    armed = header.armedHev;
    armedPid = header.armedPid;
    armedShared = header.armedShared != 0;
    header.armedHev = 0;
    header.wake.fetch_add(1);
    waiters = header.waiters.load();
  }
  if (waiters != 0) platform::detail::futexWakeAll(header.wake, true);
  if (armed != 0) platform::detail::postArmed(armed, armedPid, armedShared);
  return NO_ERROR;
}

APIRET DosReadQueue(HQUEUE hq, REQUESTDATA* request, PULONG length, PVOID* data, ULONG element,
                    BOOL32 wait, BYTE* priority, HEV hev) {
  const QueueRef ref(hq);
  const APIRET rc = platform::detail::checkReader(ref, request, length, data, wait);
  if (rc != NO_ERROR) return rc;
  platform::detail::QueueHeader& header = ref.header();
  platform::detail::QueueElement* elements = ref.elements();
  return platform::detail::takeOrWait(ref, wait, hev, [&]() -> APIRET {
    ElementPosition at;
    if (element == 0) {
      if (!platform::detail::firstElement(header, elements, &at)) return ERROR_QUE_EMPTY;
    } else if (!platform::detail::findElement(header, elements, element, &at)) {
      return ERROR_QUE_ELEMENT_NOT_EXIST;
    }
    platform::detail::report(elements[at.index], request, length, data, priority);
    platform::detail::removeElement(header, elements, at);
    return NO_ERROR;
  });
}

APIRET DosPeekQueue(HQUEUE hq, REQUESTDATA* request, PULONG length, PVOID* data, PULONG element,
                    BOOL32 wait, BYTE* priority, HEV hev) {
  const QueueRef ref(hq);
  APIRET rc = platform::detail::checkReader(ref, request, length, data, wait);
  if (rc == NO_ERROR && element == nullptr) rc = ERROR_INVALID_PARAMETER;
  if (rc != NO_ERROR) return rc;
  platform::detail::QueueHeader& header = ref.header();
  platform::detail::QueueElement* elements = ref.elements();
  const ULONG after = *element;
  return platform::detail::takeOrWait(ref, wait, hev, [&]() -> APIRET {
    ElementPosition at;
    bool known = true;
    const bool found = after == 0
                           ? platform::detail::firstElement(header, elements, &at)
                           : platform::detail::elementAfter(header, elements, after, &known, &at);
    if (!known) return ERROR_QUE_ELEMENT_NOT_EXIST;
    if (!found) return ERROR_QUE_EMPTY;
    platform::detail::report(elements[at.index], request, length, data, priority);
    *element = platform::detail::elementCode(elements[at.index]);
    return NO_ERROR;
  });
}

APIRET DosPurgeQueue(HQUEUE hq) {
  const QueueRef ref(hq);
  if (!ref) return ERROR_INVALID_HANDLE;
  if (!ref.owned()) return ERROR_QUE_PROC_NOT_OWNED;
  const QueueLock lock(ref.header(), ref.elements());
  platform::detail::purgeElements(ref.header(), ref.elements());
  return NO_ERROR;
}

APIRET DosQueryQueue(HQUEUE hq, PULONG count) {
  if (count == nullptr) return ERROR_INVALID_PARAMETER;
  const QueueRef ref(hq);
  if (!ref || (!ref.owned() && platform::detail::ownerGoneForWriter(ref))) {
    return ERROR_INVALID_HANDLE;
  }
  const QueueLock lock(ref.header(), ref.elements());
  *count = ref.header().count;
  return NO_ERROR;
}
