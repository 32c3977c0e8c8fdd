// Event semaphores: one futex word holding the post count and a generation.
#include "internal/futex.h"
#include "internal/killable.h"
#include "semaphores/sem_objects.h"

namespace platform::detail {
namespace {

// Implements event semaphores on one 32-bit word: the low 16 bits count the posts since the last
// reset, the high 16 bits are a generation that each accepted post advances. A post raises both
// and wakes sleepers when the count leaves 0; a reset clears only the count. A wait never changes
// the word, so the event stays posted for later waiters until a reset. The Dos calls look the
// handle up first, then work on the word with atomic operations alone, without a lock.
constexpr std::uint32_t kCountMask = 0xFFFFu;
constexpr std::uint32_t kGenerationStep = 0x10000u;

std::uint32_t countOf(std::uint32_t word) { return word & kCountMask; }
std::uint32_t generationOf(std::uint32_t word) { return word & ~kCountMask; }

// Private states live in their slot (constructed once); shared ones in a
// fresh payload.
APIRET initEvent(void* raw, bool shared, const void* arg) {
  auto* state = shared ? new (raw) EventState : static_cast<EventState*>(raw);
  // Any nonzero initial state counts as one post, so a first reset would report 1.
  state->word.store(*static_cast<const BOOL32*>(arg) != 0 ? 1u : 0u);
  return NO_ERROR;
}
// An event has no owner, so closing is never refused as busy, unlike a mutex.
APIRET eventClosable(void*, bool) { return NO_ERROR; }
void destroyEvent(void* raw, bool shared) {
  if (shared) static_cast<EventState*>(raw)->~EventState();
}

constexpr SemOps kEventOps{SemKind::Event, initEvent, eventClosable, destroyEvent};

// For example, 0x00030000 becomes 0x00040001, and a second post makes it 0x00050002 and returns
// ERROR_ALREADY_POSTED although it was counted. A failed exchange reloads the word, so the limit
// is checked again; at 0xFFFF posts nothing changes.
APIRET post(EventState& state, bool shared) {
  std::uint32_t word = state.word.load();
  std::uint32_t next = 0;
  do {
    if (countOf(word) == kCountMask) return ERROR_TOO_MANY_POSTS;
    next = (generationOf(word) + kGenerationStep) | (countOf(word) + 1);
  } while (!state.word.compare_exchange_weak(word, next));
  if (countOf(word) != 0) return ERROR_ALREADY_POSTED;
  // Waiters sleep only while the count is 0, so only this post wakes them.
  futexWakeAll(state.word, shared);
  ringFor(shared);
  return NO_ERROR;
}

APIRET wait(EventState& state, ULONG ms, bool shared) {
  // Kept for the whole wait: sleeping on a newer value could hide a post that was already reset.
  const std::uint32_t seen = state.word.load();
  if (countOf(seen) != 0) return NO_ERROR;
  if (ms == SEM_IMMEDIATE_RETURN) return ERROR_TIMEOUT;
  const Deadline deadline = Deadline::after(ms);
  const KillableWait killable;
  for (;;) {
    killPoint();
    const FutexWait result = futexWait(state.word, seen, deadline, shared);
    // A moved generation means a post came, even if a reset followed it.
    const std::uint32_t now = state.word.load();
    if (countOf(now) != 0 || generationOf(now) != generationOf(seen)) return NO_ERROR;
    // Tested after the word, so a post that arrives as the time runs out still counts as success.
    if (result == FutexWait::TimedOut || deadline.passed()) return ERROR_TIMEOUT;
  }
}

}  // namespace

bool eventPosted(const EventState& state) noexcept { return countOf(state.word.load()) != 0; }

}  // namespace platform::detail

using platform::detail::EventState;
using platform::detail::kEventOps;
using platform::detail::lookupSem;
using platform::detail::SemKind;

APIRET DosCreateEventSem(PCSZ name, PHEV phev, ULONG flAttr, BOOL32 state) {
  return platform::detail::createSem(kEventOps, name, flAttr, &state, phev);
}

APIRET DosOpenEventSem(PCSZ name, PHEV phev) {
  return platform::detail::openSem(kEventOps, name, phev);
}

APIRET DosCloseEventSem(HEV hev) { return platform::detail::closeSem(kEventOps, hev); }

APIRET DosPostEventSem(HEV hev) {
  const auto ref = lookupSem(hev, SemKind::Event);
  if (!ref) return ref.rc();
  return platform::detail::post(ref.state<EventState>(), ref.shared());
}

APIRET DosResetEventSem(HEV hev, PULONG postCount) {
  const auto ref = lookupSem(hev, SemKind::Event);
  if (!ref) return ref.rc();
  // The generation stays, so a waiter released by the last post still leaves.
  const std::uint32_t word = ref.state<EventState>().word.fetch_and(~0xFFFFu);
  // The fetch_and returned the old word, so a concurrent post is either in this count or left
  // standing after the reset.
  const ULONG count = word & 0xFFFFu;
  if (postCount != nullptr) *postCount = count;
  return count == 0 ? ERROR_ALREADY_RESET : NO_ERROR;
}

APIRET DosWaitEventSem(HEV hev, ULONG ms) {
  const auto ref = lookupSem(hev, SemKind::Event);
  if (!ref) return ref.rc();
  return platform::detail::wait(ref.state<EventState>(), ms, ref.shared());
}

APIRET DosQueryEventSem(HEV hev, PULONG postCount) {
  // Checked before the handle, so a null pointer wins over a bad handle.
  if (postCount == nullptr) return ERROR_INVALID_PARAMETER;
  const auto ref = lookupSem(hev, SemKind::Event);
  if (!ref) return ref.rc();
  *postCount = ref.state<EventState>().word.load() & 0xFFFFu;
  return NO_ERROR;
}
