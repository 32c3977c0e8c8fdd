// The system namespace: one registry of shared system objects per user
// (internal to platform/).
//
// Every named or shared object of the control-program services (semaphores,
// queues, named shared memory) and every private object that needs a handle
// has an entry here. The registry is one POSIX shared-memory object,
// "/nlos2-<uid>" (mode 0600) unless NLOS2_NAMESPACE names another; every
// further shared-memory object the platform creates starts with that name
// ("<ns>.mem.<index>.<generation>", "<ns>.ext.<index>.<generation>"), so a
// test can remove a whole namespace by prefix.
//
// How a family uses it:
//   - create():  a new entry of its kind; shared entries get kPayloadBytes of
//     zeroed shared memory (`payload`) that `init` fills in under the registry
//     lock, before any other process can find the entry. Private entries keep
//     their state where the caller says (`local`); the registry only makes
//     their handles unique, so another process never accepts them.
//   - open() / openHandle(): by name or by a handle value another process
//     created; adds this process as an opener (opens nest per process).
//   - resolve(): handle -> state pointer for this process, lock-free; null
//     when the handle is stale, of another kind or not open here.
//   - close(): drops one open; `last` tells the caller it was the last open of
//     the whole namespace, after which the entry and its storage are gone.
//   - bell(): the namespace-wide futex word every post/release rings (ring()).
//   - mapExtent(): extra shared storage for state that outgrows the payload
//     (queues); a shm object per entry, removed with the entry.
// Inside payloads and extents store offsets, never pointers: every process
// maps them at its own address. Named shared memory is different: it is
// mapped at one address in every process (see the segment calls).
//
// Robustness: a process-owned lock (shared_lock.h) guards the registry. A
// process that dies holding it (at any instant) leaves entries only in
// states that the next locker repairs: half-created and half-freed entries
// are freed, stray opener records dropped. Openers are recorded as (pid,
// start time), so entries whose openers have all died are reclaimed when a
// process attaches, when a name lookup meets them or when the table runs
// full; attaching also removes the objects that no entry claims.
//
// Trust: attaching checks that the registry and the objects of its live
// entries are regular files of the caller's effective user closed to group
// and others (ERROR_ACCESS_DENIED otherwise) and that the registry's fields
// lie within their bounds (ERROR_INVALID_DATA otherwise); every later open
// of an object checks it again, and a segment or an extent is never mapped
// beyond the arena or its file. Nothing read from the registry can make a
// process abort.
//
// Names compare case-insensitively (ASCII), as the system's file-like names
// do; they are stored as given. At most kMaxNameLength characters.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/export.h"
#include "platform/os2types.h"

// Exported from a shared build too: the platform's own tests reach the
// registry directly. Not installed, not part of the interface.
NLOS2_API_BEGIN

namespace platform::ns {

enum class Kind : std::uint32_t {
  Event = 1,
  Mutex = 2,
  MuxWait = 3,
  SharedMem = 4,
  Queue = 5,
};

inline constexpr std::uint32_t kMaxEntries = 1024;
inline constexpr std::size_t kPayloadBytes = 1024;  // 64-byte aligned
inline constexpr std::size_t kMaxNameLength = 255;

// Handle codec: low bits the entry index, high bits a generation that every
// reuse of the entry advances (never 0, so no handle is 0).
inline constexpr unsigned kIndexBits = 10;
static_assert((1u << kIndexBits) == kMaxEntries);
constexpr std::uint32_t handleIndex(std::uint32_t handle) noexcept {
  return handle & (kMaxEntries - 1);
}
constexpr std::uint32_t handleGeneration(std::uint32_t handle) noexcept {
  return handle >> kIndexBits;
}
constexpr std::uint32_t makeHandle(std::uint32_t index, std::uint32_t generation) noexcept {
  return (generation << kIndexBits) | index;
}
inline constexpr std::uint32_t kMaxGeneration = (1u << (32 - kIndexBits)) - 1;

// Fills a fresh shared payload (zeroed) under the registry lock. Like
// FinalizeFn it must not call back into the namespace (its locks are held).
using InitFn = APIRET (*)(void* payload, const void* arg);

// Whether the holder of a name is gone for good, asked of the payload of a
// live shared entry of the same kind under the registry lock (the same rule
// as InitFn). A gone holder's entry gives its name up: it stays for those
// who still have it open, without a name, and the name is free at once.
using NameHolderGone = bool (*)(void* payload);

struct CreateRequest {
  Kind kind;
  const char* name = nullptr;  // null or empty: unnamed
  bool shared = false;         // false: private to this process
  void* local = nullptr;       // private entries: the caller's state
  InitFn init = nullptr;       // shared entries: fills the payload
  const void* initArg = nullptr;
  NameHolderGone nameHolderGone = nullptr;  // null: a name is held while the entry lives
};

// Attaches this process to the namespace (done by every call on first use).
// ERROR_NOT_ENOUGH_MEMORY when the registry cannot be created or mapped,
// ERROR_INVALID_NAME when NLOS2_NAMESPACE is not a valid shm name,
// ERROR_ACCESS_DENIED or ERROR_INVALID_DATA when it cannot be trusted. Every
// call below that attaches answers the same.
APIRET attach() noexcept;

// New entry. ERROR_DUPLICATE_NAME when a live entry has the name,
// ERROR_INVALID_NAME for a name longer than kMaxNameLength,
// ERROR_TOO_MANY_HANDLES when the table is full; init's code on its failure.
// The caller checks the name's prefix for its kind. *state = the payload
// (shared) or `local` (private).
APIRET create(const CreateRequest& request, std::uint32_t* handle, void** state) noexcept;

// Opens the named entry. `notFound` is returned when no live entry has the
// name (or its holder is gone, as `gone` tells); ERROR_INVALID_HANDLE when
// it has another kind.
APIRET open(Kind kind, const char* name, APIRET notFound, std::uint32_t* handle, void** state,
            NameHolderGone gone = nullptr) noexcept;

// Opens a shared entry by the handle value it was created with (unnamed
// shared objects). ERROR_INVALID_HANDLE for stale, private or other kinds.
APIRET openHandle(Kind kind, std::uint32_t handle, void** state) noexcept;

// This process's state pointer for an open handle, or null. Lock-free.
void* resolve(Kind kind, std::uint32_t handle) noexcept;
// The same for any kind; *kind receives the entry's kind.
void* resolveAny(std::uint32_t handle, Kind* kind) noexcept;
// Whether an open handle names a shared entry (false when not open here).
bool isShared(std::uint32_t handle) noexcept;

// Drops one open of this process. *last (may be null) is set when this was
// the namespace's last open: the entry, its payload and extent are gone.
// `finalize`, when given, runs on the payload under the registry lock just
// before a last close frees it. ERROR_INVALID_HANDLE when not open here.
using FinalizeFn = void (*)(void* state);
APIRET close(Kind kind, std::uint32_t handle, bool* last = nullptr,
             FinalizeFn finalize = nullptr) noexcept;

// Extra shared storage of `bytes` for an open shared entry, created zeroed by
// the first caller and mapped in this process until its last close here.
// Later callers get the existing size (*bytes is updated).
APIRET mapExtent(std::uint32_t handle, std::size_t* bytes, void** address) noexcept;

// The namespace-wide bell. A waiter: ++waiters; s = seq; check its records;
// futex-wait (shared) on seq while it still reads s; --waiters. A ringer:
// ring() (seq++ and a wake when anyone waits). Null when not attached.
struct Bell {
  std::atomic<std::uint32_t> seq{0};
  std::atomic<std::uint32_t> waiters{0};
};
Bell* bell() noexcept;
void ring() noexcept;

// ---- named shared memory: segments at one address in every process ----

// A new segment of `bytes` (rounded up to pages) in the shared arena.
// name null: an unnamed (giveable) segment. ERROR_NOT_ENOUGH_MEMORY when the
// arena has no room or this process could not reserve the arena's range.
APIRET createSegment(const char* name, std::size_t bytes, bool writable, void** address) noexcept;
// Maps the named segment at its address. ERROR_FILE_NOT_FOUND when absent.
APIRET openSegment(const char* name, bool writable, void** address) noexcept;
// Drops one open of this process of the segment at `address`; the last open
// in the namespace removes it. ERROR_INVALID_PARAMETER when no segment of
// this process starts there.
APIRET closeSegment(void* address) noexcept;
// Whether `address` lies in a segment mapped by this process.
bool inSegment(const void* address) noexcept;

// Start time of a process (clock ticks after boot), or 0 when it is gone or
// a zombie. With the pid it names a process for as long as it lives.
std::uint64_t processStartTime(std::uint32_t pid) noexcept;

// ---- for tests ----

// Called with the registry lock held, in the middle of creating an entry
// (reserved and prepared: payload filled, segment made; not yet published). A test child stops
// there to be killed.
using PauseHook = void (*)();
void setCreatePauseHookForTest(PauseHook hook) noexcept;
// Number of live entries (all kinds), after reclaiming dead openers.
std::uint32_t liveEntriesForTest() noexcept;
// Base address of the arena (0 before the first segment call).
std::uintptr_t arenaBaseForTest() noexcept;

}  // namespace platform::ns

NLOS2_API_END
