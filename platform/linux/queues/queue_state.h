// The shared state of one queue (internal to platform/).
//
// The header lives in the queue's namespace payload, the element records in
// its extent; both hold indices, never pointers, since every process maps
// them at its own address. A process-owned lock guards both. The structure
// is kept so that a process dying anywhere inside the lock leaves something
// the next locker can rebuild: an element counts as queued exactly when its
// `state` says so, and `state` is stored after every other field. The same
// rebuild serves a header whose indices are out of range (shared memory
// rewritten by something else), and walks stop at a link out of range, so
// no index read from shared memory reaches beyond the records.
#pragma once

#include <atomic>
#include <cstdint>

#include "internal/shared_lock.h"
#include "platform/export.h"

namespace platform::detail {

inline constexpr std::uint32_t kQueueCapacity = 16384;  // elements queued at once
inline constexpr std::uint32_t kQueuePriorities = 16;

enum ElementState : std::uint32_t { kElementFree = 0, kElementQueued = 1 };

struct QueueElement {
  std::uint64_t address;  // the writer's pointer, full width
  std::uint64_t seq;      // write order (never 0); its low 32 bits are the element code
  std::uint32_t length;
  std::uint32_t request;
  std::uint32_t pid;
  std::uint32_t next;      // index + 1 of the next record in its list; 0 ends it
  std::uint32_t priority;  // 0-15
  std::atomic<std::uint32_t> state;
};

struct QueueList {
  std::uint32_t head;  // index + 1; 0 when empty
  std::uint32_t tail;
};

struct QueueHeader {
  SharedLock lock;
  std::uint32_t ownerPid;
  std::uint32_t order;                   // QUE_FIFO, QUE_LIFO or QUE_PRIORITY
  std::uint64_t ownerStart;              // with ownerPid, names the creating process for good
  std::atomic<std::uint32_t> ownerGone;  // the creator closed the queue or ended
  std::atomic<std::uint32_t> wake;       // bumped by every write; readers sleep on it
  // Readers asleep on `wake`, and watching it before they sleep. Readers are
  // the creator's threads, so both go back to 0 once it is found gone.
  std::atomic<std::uint32_t> waiters;
  std::atomic<std::uint32_t> watchers;
  // The event semaphore that the next write posts (0: none).
  std::uint32_t armedHev;
  std::uint32_t armedPid;
  std::uint32_t armedShared;
  std::uint32_t count;
  std::uint32_t used;      // records [0, used) have been handed out at least once
  std::uint32_t freeHead;  // index + 1 of the first free record below `used`
  std::uint64_t nextSeq;
  QueueList lists[kQueuePriorities];  // FIFO and LIFO queues use lists[0]
};

// Sets up a zeroed header in place for the creator (pid and start time).
void initQueueHeader(QueueHeader& header, std::uint32_t order, std::uint32_t ownerPid,
                     std::uint64_t ownerStart) noexcept;

// Holds the queue's lock; rebuilds the lists when its last holder died or
// the header's indices are out of range.
class QueueLock {
 public:
  QueueLock(QueueHeader& header, QueueElement* elements) noexcept;
  ~QueueLock();
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;

 private:
  QueueHeader& header_;
};

// What a write hands over.
struct ElementInput {
  std::uint64_t address;
  std::uint32_t length;
  std::uint32_t request;
  std::uint32_t pid;
  std::uint32_t priority;  // 0-15
};

// Where a queued element sits (lock held): its list, the record before it
// (index + 1, 0 at the head) and its own index.
struct ElementPosition {
  QueueList* list = nullptr;
  std::uint32_t prev = 0;
  std::uint32_t index = 0;
};

// The element code that read and peek hand out and take back (never 0).
inline std::uint32_t elementCode(const QueueElement& element) noexcept {
  return static_cast<std::uint32_t>(element.seq);
}

// The operations below run with the queue's lock held.
// false when every record is in use.
bool pushElement(QueueHeader& header, QueueElement* elements, const ElementInput& input) noexcept;
// The first element in queue order; false when the queue is empty.
bool firstElement(QueueHeader& header, QueueElement* elements, ElementPosition* at) noexcept;
// The element with this code; false when none is queued.
bool findElement(QueueHeader& header, QueueElement* elements, std::uint32_t code,
                 ElementPosition* at) noexcept;
// The element after the one with this code: *known tells whether that one
// is queued at all; false when there is nothing after it (or it is unknown).
bool elementAfter(QueueHeader& header, QueueElement* elements, std::uint32_t code, bool* known,
                  ElementPosition* at) noexcept;
void removeElement(QueueHeader& header, QueueElement* elements, const ElementPosition& at) noexcept;
void purgeElements(QueueHeader& header, QueueElement* elements) noexcept;

// For tests: runs inside a write, with the queue's lock held, once the new
// element is marked queued and before it is linked in. A test child stops
// there to be killed. Exported from a shared build for that test.
using QueuePauseHook = void (*)();
NLOS2_API void setQueueWritePauseHookForTest(QueuePauseHook hook) noexcept;

}  // namespace platform::detail
