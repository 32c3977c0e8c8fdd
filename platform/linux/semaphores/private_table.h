// The process's table of private semaphores (internal to platform/).
//
// A private handle: bit 31 set, a per-process salt (bits 24-30), the slot's
// generation (bits 12-23) and the slot index (bits 0-11). The salt makes a
// handle carried to another process miss there, as a private handle must;
// the generation makes a closed handle miss once its slot is reused.
//
// The slots never move and their storage keeps its type: each one holds an
// event state and a mutex state of its own (a muxwait's larger state is
// allocated and counted). A call that found a slot may therefore still touch
// its state after a concurrent close without touching freed memory. That is
// what lets a mutex's uncontended request and its owner's release store
// nothing but the owner word: the request takes the word only while it holds
// the generation of the handle (a close moves it on), and ownership itself
// keeps a close away from the release. Every other call holds a counted
// reference (SemRef), which a close sees. docs/semaphore-handles.md has the
// whole argument.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "semaphores/sem_objects.h"

namespace platform::detail {

inline constexpr std::uint32_t kPrivateBit = 0x80000000u;
inline constexpr std::uint32_t kPrivateSlots = 4096;
inline constexpr std::uint32_t kPrivateGenerations = 4096;

enum SlotState : std::uint32_t { kSlotFree = 0, kSlotLive = 1, kSlotClosing = 2 };

// What a slot holds now: generation << 4 | kind << 2 | state.
constexpr std::uint32_t slotTag(std::uint32_t generation, SemKind kind, SlotState state) noexcept {
  return generation << 4 | static_cast<std::uint32_t>(kind) << 2 | state;
}

// One line per slot: a busy mutex does not slow its neighbours.
struct alignas(64) PrivateSlot {
  std::atomic<std::uint32_t> tag{0};    // changed only under the table's lock
  std::atomic<std::uint32_t> users{0};  // counted references
  std::uint32_t opens = 0;              // under the table's lock
  MutexState mutex;
  EventState event;
  MuxWaitState* muxWait = nullptr;  // while a muxwait lives here
};
static_assert(sizeof(PrivateSlot) == 64);

class PrivateTable {
 public:
  constexpr PrivateTable() = default;

  static bool isPrivate(HSEM handle) noexcept { return (handle & kPrivateBit) != 0; }
  static std::uint32_t generationOf(HSEM handle) noexcept {
    return handle >> 12 & (kPrivateGenerations - 1);
  }

  // The mutex a handle names while it is open here, or while a close of it
  // runs (that close cannot complete while the caller owns the word, and it
  // moves the word on before it completes, so the word decides); else null,
  // and the counted path gives the answer.
  MutexState* mutexOf(HSEM handle) noexcept {
    PrivateSlot* slot = slotOf(handle);
    if (slot == nullptr) return nullptr;
    const std::uint32_t tag = slot->tag.load(std::memory_order_acquire);
    if ((tag & ~3u) != slotTag(generationOf(handle), SemKind::Mutex, kSlotFree) ||
        (tag & 3u) == kSlotFree)
      return nullptr;
    return &slot->mutex;
  }

  APIRET add(const SemOps& ops, const void* arg, HSEM* handle) noexcept;
  SemRef find(HSEM handle, const SemKind* kind) noexcept;
  // Another open by handle: one more close is then needed.
  APIRET reopen(HSEM handle, SemKind kind) noexcept;
  APIRET close(const SemOps& ops, HSEM handle) noexcept;

  // Fork: the lock is held across it, so the child's copy is consistent;
  // the child then makes every handle of the parent miss.
  void beforeFork() noexcept { lock_.lock(); }
  void inParentAfterFork() noexcept { lock_.unlock(); }
  void inChildAfterFork() noexcept;

 private:
  PrivateSlot* slotOf(HSEM handle) noexcept {
    if (!isPrivate(handle) || (handle >> 24 & 0x7Fu) != salt()) return nullptr;
    return &slots_[handle & (kPrivateSlots - 1)];
  }
  static std::uint32_t saltFor(std::uint32_t pid) noexcept { return (pid * 2654435761u) >> 25; }
  std::uint32_t salt() noexcept {
    const std::uint32_t known = salt_.load(std::memory_order_relaxed);
    return known != 0 ? known & ~kSaltKnown : learnSalt();
  }
  std::uint32_t learnSalt() noexcept;
  void* stateOf(PrivateSlot& slot, SemKind kind) noexcept;

  // Marks salt_ as computed; zero keeps the whole table in zero pages.
  static constexpr std::uint32_t kSaltKnown = 0x100u;

  std::mutex lock_;  // guards slot allocation and closing
  std::uint32_t next_ = 0;
  std::atomic<std::uint32_t> salt_{0};
  PrivateSlot slots_[kPrivateSlots]{};
};

// Constant-initialised and trivially destroyed: it lives as long as the
// process, also for threads still running while the process exits. Every
// handle it gave out came from privateTable(), which installed the fork
// handlers, so the fast paths may use the instance directly.
extern constinit PrivateTable privateTableInstance;
PrivateTable& privateTable() noexcept;

}  // namespace platform::detail
