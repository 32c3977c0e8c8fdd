// Semaphore objects behind handles (internal to platform/).
//
// Each semaphore's whole state is one struct that lives either in private
// memory (private semaphores) or in a namespace entry's payload (named and
// shared ones); the families operate on the struct alone and learn from the
// reference whether it is shared, which picks the futex flavour and the bell.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "internal/namespace.h"
#include "platform/dossemaphores.h"

namespace platform::detail {

enum class SemKind : std::uint8_t { Event = 1, Mutex = 2, MuxWait = 3 };

// One 32-bit futex word: post count in the low half, a post generation in the
// high half. A waiter that saw count 0 leaves once the generation moved, so a
// post followed at once by a reset still releases it.
struct EventState {
  std::atomic<std::uint32_t> word{0};
};

// The owner word carries the ownership: 0 when free, else the owner's kernel
// thread id, with kMutexWaiters set while someone may sleep on the word. An
// uncontended request and release are one compare-and-swap each. An owner
// that died is found by asking the system whether that thread still exists
// (only when the word is taken); recursion and the owner as reported are
// ours. No condition variable: it would not survive a process dying inside it.
inline constexpr std::uint32_t kMutexWaiters = 0x80000000u;
struct MutexState {
  std::atomic<std::uint32_t> word{0};
  std::atomic<std::uint32_t> ownerPid{0};
  std::atomic<std::uint32_t> ownerTid{0};  // the small thread id callers see
  std::atomic<std::uint32_t> count{0};
};

struct MuxWaitState {
  pthread_mutex_t lock;  // robust; guards attr, count and records, never held across a wait
  std::uint32_t attr = 0;
  std::uint32_t count = 0;
  SEMRECORD records[DCMW_MAX_SEMRECORDS] = {};
};

// The bell that every post and full release rings; muxwait waiters sleep on
// it. Private semaphores ring the process bell, shared ones the namespace's.
using Bell = ns::Bell;
Bell& processBell() noexcept;
// The namespace bell, or null when the namespace cannot be reached.
Bell* sharedBell() noexcept;
// Rings the bells that watch a semaphore of this sharing.
void ringFor(bool shared) noexcept;
// Sleeps on the bell that hears every record of a muxwait (the shared one
// when any record is shared) while registered as its listener.
class BellListener {
 public:
  explicit BellListener(bool anyShared) noexcept;
  ~BellListener();
  BellListener(const BellListener&) = delete;
  BellListener& operator=(const BellListener&) = delete;
  bool usable() const noexcept { return bell_ != nullptr; }
  std::uint32_t seq() const noexcept { return bell_->seq.load(); }
  Bell& bell() const noexcept { return *bell_; }
  bool shared() const noexcept { return shared_; }

 private:
  Bell* bell_;
  bool shared_;
};

struct UseCell;
// Ends a use announced in the calling thread's cell.
void withdraw(UseCell* cell) noexcept;

// Borrowed use of an open semaphore; the semaphore cannot be closed while a
// reference is held (its close answers ERROR_SEM_BUSY).
class SemRef {
 public:
  SemRef() = default;
  SemRef(APIRET rc) : rc_(rc) {}  // NOLINT(google-explicit-constructor): failures
  SemRef(SemRef&& other) noexcept;
  SemRef& operator=(SemRef&& other) noexcept;
  SemRef(const SemRef&) = delete;
  SemRef& operator=(const SemRef&) = delete;
  ~SemRef();

  APIRET rc() const noexcept { return rc_; }
  explicit operator bool() const noexcept { return rc_ == NO_ERROR; }
  SemKind kind() const noexcept { return kind_; }
  bool shared() const noexcept { return shared_; }
  template <class State>
  State& state() const noexcept {
    return *static_cast<State*>(state_);
  }

  // For the tables that hand references out.
  SemRef(SemKind kind, void* state, bool shared, std::atomic<std::uint32_t>* users) noexcept
      : rc_(NO_ERROR), kind_(kind), shared_(shared), state_(state), users_(users) {}
  // A use announced in the calling thread's cell instead of counted.
  SemRef(SemKind kind, void* state, UseCell* cell) noexcept
      : rc_(NO_ERROR), kind_(kind), shared_(false), state_(state), cell_(cell) {}

 private:
  void drop() noexcept;
  APIRET rc_ = ERROR_INVALID_HANDLE;
  SemKind kind_ = SemKind::Event;
  bool shared_ = false;
  void* state_ = nullptr;
  std::atomic<std::uint32_t>* users_ = nullptr;
  UseCell* cell_ = nullptr;
};

// How a family builds, checks and tears down its state.
struct SemOps {
  SemKind kind;
  std::size_t size;
  // Builds the state in place (memory is zeroed); returns NO_ERROR or a code.
  APIRET (*init)(void* state, bool shared, const void* arg);
  // ERROR_SEM_BUSY (or another code) when this process may not close it now.
  APIRET (*closable)(void* state, bool shared);
  // Tears the state down once the last opener closed it.
  void (*destroy)(void* state, bool shared);
};

// Creates a semaphore of ops.kind; name (may be null) selects a named one,
// DC_SEM_SHARED in flAttr an unnamed shared one. Consults fault injection.
APIRET createSem(const SemOps& ops, PCSZ name, ULONG flAttr, const void* arg, HSEM* handle);
// Opens by name, or by *handle when name is null.
APIRET openSem(const SemOps& ops, PCSZ name, HSEM* handle);
APIRET closeSem(const SemOps& ops, HSEM handle);
// kind null: any kind (muxwait records).
SemRef lookupSem(HSEM handle, const SemKind* kind);
inline SemRef lookupSem(HSEM handle, SemKind kind) { return lookupSem(handle, &kind); }

// Initialises a robust mutex, process-shared when shared.
int initRobustMutex(pthread_mutex_t& mutex, bool shared) noexcept;
// Locks a robust mutex that is only held for short moments; repairs it when
// its holder died. The data it guards must be checked by the caller then.
void lockBrief(pthread_mutex_t& mutex) noexcept;

// The calling thread as semaphores tell owners apart.
struct Caller {
  std::uint32_t pid;
  std::uint32_t ktid;  // kernel id, unique while the thread lives
  std::uint32_t tid;   // the small thread id (thread information block)
};
// Worked out once per thread, and again in a fork's child (whose pid and
// thread differ), since every request and release asks: the check is
// inline, the work is not.
struct CallerCache {
  Caller caller{};
  std::uint32_t epoch = ~0u;  // forkEpoch when worked out
};
extern constinit thread_local CallerCache callerCache;
extern std::atomic<std::uint32_t> forkEpoch;  // moved by every fork, in the child
void learnCaller() noexcept;
inline const Caller& caller() noexcept {
  if (callerCache.epoch != forkEpoch.load(std::memory_order_relaxed)) [[unlikely]] {
    learnCaller();
  }
  return callerCache.caller;
}
// The small thread id that callers see (thread information block).
inline std::uint32_t callerTid() noexcept { return caller().tid; }

// Family operations on states (used by the Dos* calls and by muxwait).
bool eventPosted(const EventState& state) noexcept;
// Takes the mutex if it is free or already ours (rc NO_ERROR or
// ERROR_SEM_OWNER_DIED); ERROR_TIMEOUT when another thread holds it.
APIRET mutexTryRequest(MutexState& state) noexcept;
// ringBell false: an undo that changes nothing muxwait waiters wait for.
APIRET mutexRelease(MutexState& state, bool shared, bool ringBell = true) noexcept;

}  // namespace platform::detail
