// Semaphore objects behind handles (internal to platform/).
//
// Each semaphore's whole state is one struct that lives either in private
// memory (private semaphores) or in a namespace entry's payload (named and
// shared ones); the families operate on the struct alone and learn from the
// reference whether it is shared, which picks the futex flavour and the bell.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "internal/namespace.h"
#include "internal/shared_lock.h"
#include "platform/dossemaphores.h"

namespace platform::detail {

enum class SemKind : std::uint8_t { Event = 1, Mutex = 2, MuxWait = 3 };

// One 32-bit futex word: post count in the low half, a post generation in the
// high half. A waiter that saw count 0 leaves once the generation moved, so a
// post followed at once by a reset still releases it.
struct EventState {
  std::atomic<std::uint32_t> word{0};
};

// The owner word carries the ownership: `unowned` when free, else that
// value with the owner's kernel thread id in the low bits, and kMutexWaiters
// set while someone may sleep on the word. An uncontended request and
// release are one compare-and-swap each. An owner that died is found by
// asking the system whether that thread still exists (only when the word is
// taken); recursion and the owner as reported are ours. No condition
// variable: it would not survive a process dying inside it.
//
// `unowned` carries a generation in bits 22-30 (kernel thread ids stay below
// 2^22): a private mutex's word moves to the next generation when it is
// closed, so a request that looked its handle up before the close and tries
// to take the word after it fails instead of taking a dead or reused mutex.
// Shared mutexes keep generation 0: their calls are counted instead.
inline constexpr std::uint32_t kMutexWaiters = 0x80000000u;
inline constexpr std::uint32_t kMutexOwnerMask = 0x003FFFFFu;
inline constexpr unsigned kMutexGenerationShift = 22;
inline constexpr std::uint32_t kMutexGenerations = 512;
struct MutexState {
  std::atomic<std::uint32_t> word{0};
  std::atomic<std::uint32_t> ownerPid{0};
  std::atomic<std::uint32_t> ownerTid{0};  // the small thread id callers see
  std::atomic<std::uint32_t> count{0};
  std::uint32_t unowned = 0;  // the word's value while nobody owns it
};
constexpr std::uint32_t unownedWord(std::uint32_t generation) noexcept {
  return (generation % kMutexGenerations) << kMutexGenerationShift;
}

struct MuxWaitState {
  SharedLock lock;  // guards attr, count and records, never held across a wait
  std::uint32_t attr = 0;
  std::uint32_t count = 0;
  SEMRECORD records[DCMW_MAX_SEMRECORDS] = {};
};

// The bell that every post and full release rings; muxwait waiters sleep on
// it. Private semaphores ring the process bell, shared ones the namespace's.
using Bell = ns::Bell;
extern constinit Bell processBellInstance;
Bell& processBell() noexcept;
// Threads of this process that listen on the shared bell: private posts
// ring it too while there are any (a private muxwait with shared records).
extern constinit std::atomic<std::uint32_t> sharedListenersHere;
// The namespace bell, or null when the namespace cannot be reached.
Bell* sharedBell() noexcept;
void ringSlow(bool shared) noexcept;
// Rings the bells that watch a semaphore of this sharing. Inline: a private
// release that nobody listens for costs two loads.
inline void ringFor(bool shared) noexcept {
  if (!shared && processBellInstance.waiters.load() == 0 && sharedListenersHere.load() == 0) return;
  ringSlow(shared);
}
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

// Borrowed use of an open semaphore, counted in its slot; the semaphore
// cannot be closed while a reference is held (its close answers
// ERROR_SEM_BUSY). Every call but a mutex's uncontended request and its
// owner's release holds one.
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

 private:
  void drop() noexcept;
  APIRET rc_ = ERROR_INVALID_HANDLE;
  SemKind kind_ = SemKind::Event;
  bool shared_ = false;
  void* state_ = nullptr;
  std::atomic<std::uint32_t>* users_ = nullptr;
};

// How a family builds, checks and tears down its state.
struct SemOps {
  SemKind kind;
  // Builds the state in place: shared ones in zeroed memory, private ones in
  // their slot's storage, which keeps its type for the process's life (see
  // private_table.h); returns NO_ERROR or a code.
  APIRET (*init)(void* state, bool shared, const void* arg);
  // ERROR_SEM_BUSY (or another code) when this process may not close it now.
  // Runs last before the teardown, under the table's lock: a success may
  // already have changed the state so that late calls fail (a private
  // mutex's word moves to its next generation).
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
