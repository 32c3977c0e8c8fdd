// NServerQueue: the side of the library's queues that creates and reads them.
#include <chrono>
#include <cstring>
#include <new>

#include "nlos2bas/queue.h"
#include "platform/dossemaphores.h"
#include "platform/faults.h"

namespace {

STATUS ok() { return makeStatus(nst::OK); }

// What is left of a limit, 0 once it has passed.
ULONG millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  // Rounds up, so that 0.4 ms left still gives a wait of 1 and not a premature 0; a deadline
  // already passed gives 0.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<ULONG>(left.count()) : 0;
}

}  // namespace

NServerQueue::NServerQueue() = default;

// After a successful close() the ownership mark is already cleared and releaseOwnHeap() does
// nothing. It matters after a failed create() or a close() that stopped halfway, which leave an
// owned heap behind.
NServerQueue::~NServerQueue() {
  if (hq != 0) close();
  releaseOwnHeap();
}

// Forgets without releasing, so close() calls it only when every step before it has succeeded.
void NServerQueue::reset() {
  resetQueue();
  hev = 0;
  heapMark = 0;
}

// Builds a heap of its own for the elements. The name is set first because a shared heap is named
// after givenName(). On failure the heap object may stay recorded for the next create() or the
// destructor to deal with.
STATUS NServerQueue::create(const char* name, ULONG heapSizeKB, BOOL32 shared) {
  if (hq != 0) return makeStatus(nst::ALREADY_OPEN);
  if (!setName(name)) return makeStatus(nst::NAME_NOT_SETTABLE);
  // A heap left by an earlier failed create: one of ours without memory is
  // replaced; one that still holds elements (after 24) stays.
  if (heap != nullptr) {
    if (heap->baseAddress() != nullptr) return makeStatus(nst::QUEUE_HEAP_FAILED);
    releaseOwnHeap();
    heap = nullptr;  // a caller's heap is only forgotten
  }
  APIRET injected = NO_ERROR;
  // When takeFault() returns true, the allocation is skipped and the path below runs as if new had
  // returned null.
  if (platform::takeFault(platform::FaultSite::ObjectAlloc, injected)) {
    heap = nullptr;
  } else if (shared != 0) {
    heap = new (std::nothrow) NSharedHeap(givenName(), 0);
  } else {
    heap = new (std::nothrow) NSubHeap;
  }
  if (heap == nullptr) return makeStatus(nst::QUEUE_HEAP_FAILED);
  ownsHeap = 1;  // from here on, so that the destructor deletes a heap left by a failure
  if (heap->create(heapSizeKB, 1) != ok()) return makeStatus(nst::QUEUE_HEAP_FAILED);
  return createCommon(1);
}

// A literal 0 as second argument would fit both the ULONG and the NHeap* form; this exact match
// for int settles the choice. Negative sizes are refused because the cast would turn -1 into
// 4294967295.
STATUS NServerQueue::create(const char* name, int heapSizeKB, BOOL32 shared) {
  if (heapSizeKB < 0) return makeStatus(nst::ZERO_ARGUMENT);
  return create(name, static_cast<ULONG>(heapSizeKB), shared);
}

// The heap stays the caller's: with ownsHeap at 0 neither close() nor the destructor deletes it,
// so it must outlive the queue. Elements still queued are returned to it on close().
STATUS NServerQueue::create(const char* name, NHeap* callerHeap, BOOL32 shared) {
  if (hq != 0) return makeStatus(nst::ALREADY_OPEN);
  if (!setName(name)) return makeStatus(nst::NAME_NOT_SETTABLE);
  if (callerHeap == nullptr) return makeStatus(nst::ZERO_ARGUMENT);
  if (heap != nullptr) return makeStatus(nst::QUEUE_HEAP_FAILED);
  if (shared != 0 && callerHeap->isShared() == 0) return makeStatus(nst::QUEUE_HEAP_NOT_SHARED);
  heap = callerHeap;
  ownsHeap = 0;
  return createCommon(0);
}

STATUS NServerQueue::createCommon(BOOL32 builtHeap) {
  APIRET rc = DosCreateQueue(&hq, queueFlags, fullName());
  if (rc == NO_ERROR) {
    // The free space of the still empty heap. close() compares against it to learn whether all
    // elements have come back, so it has to be taken before the first one is written.
    if (builtHeap != 0) heapMark = heap->freeSpace();
    // Reads and peeks that do not wait need this event semaphore, and waitForElement() sleeps on
    // it. It is shared when the heap is, since writers may then be in other processes.
    rc = DosCreateEventSem(nullptr, &hev, heap->isShared() != 0 ? DC_SEM_SHARED : 0, FALSE32);
    if (rc != NO_ERROR) {
      hev = 0;
      // Its result is not kept, so that the caller sees why the semaphore could not be made.
      DosCloseQueue(hq);
    }
  }
  if (rc == NO_ERROR) return ok();
  hq = 0;
  // A heap built for this create gives its memory back at once; the object
  // stays recorded until the next create or the destructor.
  if (builtHeap != 0) heap->destroy();
  return systemStatus(rc);
}

STATUS NServerQueue::close() {
  if (hq == 0) return makeStatus(nst::NOT_OPEN);
  // Must come first: it needs the open queue, and it returns the queued elements so that the free
  // space can match heapMark again. If it fails, the queue stays open.
  const STATUS purged = purge(1);
  if (purged != ok()) return purged;
  const APIRET rc = DosCloseQueue(hq);
  if (rc != NO_ERROR) return systemStatus(rc);
  hq = 0;  // closed: never used again, whatever follows
  STATUS status = ok();
  if (hev != 0) {
    if (DosCloseEventSem(hev) != NO_ERROR) {
      status = makeStatus(nst::QUEUE_EVENT_CLOSE_FAILED);
    } else {
      hev = 0;
    }
  }
  if (ownsHeap != 0) {
    STATUS heapStatus = ok();
    if (heap == nullptr) {
      heapStatus = makeStatus(nst::QUEUE_NO_HEAP);
    } else if (heap->freeSpace() != heapMark) {
      heapStatus = makeStatus(nst::QUEUE_BLOCKS_OUT);  // a reader still holds elements
    } else if (heap->destroy() != ok()) {
      heapStatus = makeStatus(nst::QUEUE_HEAP_FAILED);
    } else {
      releaseOwnHeap();
    }
    // The first failure is the one reported; a heap problem does not replace a failed event close.
    if (status == ok()) status = heapStatus;
  }
  // After a partial failure the fields stay, so that the destructor still finds a heap to delete.
  if (status == ok()) reset();
  return status;
}

// With freeElements set, each element is read and its block given back, and ERROR_QUE_EMPTY is the
// normal end of the loop. Otherwise the system only drops the entries, and their blocks stay
// allocated in the heap.
STATUS NServerQueue::purge(BOOL32 freeElements) {
  if (hq == 0) return makeStatus(nst::NOT_OPEN);
  if (heap == nullptr) return makeStatus(nst::QUEUE_NO_HEAP);
  APIRET rc = NO_ERROR;
  if (freeElements != 0) {
    for (;;) {
      REQUESTDATA request{};
      ULONG length = 0;
      PVOID data = nullptr;
      BYTE priority = 0;
      rc = DosReadQueue(hq, &request, &length, &data, 0, DCWW_NOWAIT, &priority, hev);
      if (rc != NO_ERROR) break;
      freeElement(data, nullptr);
    }
  } else {
    rc = DosPurgeQueue(hq);
  }
  // Drops a post that announced an element which is now gone.
  DosResetEventSem(hev, nullptr);
  return rc == NO_ERROR || rc == ERROR_QUE_EMPTY ? ok() : systemStatus(rc);
}

STATUS NServerQueue::shareWith(NClientQueue* client) {
  if (hq == 0) return makeStatus(nst::NOT_OPEN);
  if (client == nullptr) return makeStatus(nst::ZERO_ARGUMENT);
  if (heap == nullptr) return makeStatus(nst::QUEUE_NO_HEAP);
  client->setName(givenName());
  shareQueue(*this, *client);
  return ok();
}

// Common path of read() and peek(). The result is gathered in local first, so item may be null and
// never receives half-filled data: on failure it is cleared apart from its status. After a read
// the block belongs to the caller, who returns it through freeElement(); after a peek it is still
// queued and must not be freed.
void* NServerQueue::take(ULONG element, BOOL32 wait, NQueueItem* item, bool peekOnly) {
  NQueueItem local{};
  clearItem(&local);
  local.element = element;
  if (hq == 0) {
    local.status = makeStatus(nst::NOT_OPEN);
  } else if (heap == nullptr) {
    local.status = makeStatus(nst::QUEUE_NO_HEAP);
  } else {
    REQUESTDATA request{};
    const BOOL32 how = wait != 0 ? DCWW_WAIT : DCWW_NOWAIT;
    const APIRET rc = peekOnly ? DosPeekQueue(hq, &request, &local.size, &local.data,
                                              &local.element, how, &local.priority, hev)
                               : DosReadQueue(hq, &request, &local.size, &local.data, local.element,
                                              how, &local.priority, hev);
    if (rc == NO_ERROR) {
      local.pid = request.pid;
      local.request = request.ulData;
      if (wait != 0) DosResetEventSem(hev, nullptr);
    } else {
      local.data = nullptr;
      local.status = rc == ERROR_QUE_EMPTY ? makeStatus(nst::NO_ELEMENT) : systemStatus(rc);
    }
  }
  if (item != nullptr) {
    if (local.status == ok()) {
      *item = local;
    } else {
      clearItem(item)->status = local.status;
    }
  }
  return local.data;
}

void* NServerQueue::read(ULONG element, BOOL32 wait, NQueueItem* item) {
  return take(element, wait, item, false);
}

// Copies into the caller's buffer and frees the element. With size 10 and an element of 25 bytes,
// 10 are copied and the rest is lost, but item->size still says 25, which shows the cut. A null
// buffer or size 0 is refused before anything leaves the queue.
ULONG NServerQueue::read(ULONG element, void* buffer, ULONG size, BOOL32 wait, NQueueItem* item) {
  NQueueItem local{};
  ULONG copied = 0;
  if (buffer == nullptr || size == 0) {
    clearItem(&local)->status = makeStatus(nst::ZERO_ARGUMENT);
  } else if (void* data = take(element, wait, &local, false); data != nullptr) {
    copied = size < local.size ? size : local.size;
    std::memcpy(buffer, data, copied);
    freeElement(data, nullptr);  // the item keeps describing it; its data is now stale
  }
  if (item != nullptr) *item = local;
  return copied;
}

void* NServerQueue::peek(ULONG element, BOOL32 wait, NQueueItem* item) {
  return take(element, wait, item, true);
}

STATUS NServerQueue::freeElement(void* data, NQueueItem* item) {
  STATUS status = ok();
  if (hq == 0) {
    status = makeStatus(nst::NOT_OPEN);
  } else if (heap == nullptr) {
    status = makeStatus(nst::QUEUE_NO_HEAP);
  } else if (data != nullptr && heap->free(data) != ok()) {
    status = makeStatus(nst::QUEUE_HEAP_FAILED);
  }
  if (item != nullptr) {
    // The item is cleared only if it describes the block just freed; otherwise it keeps its
    // contents and only the status changes.
    if (status == ok() && item->data == data) clearItem(item);
    item->status = status;
  }
  return status;
}

// With freeIt at 0 the element leaves the queue but its block stays allocated, so the caller needs
// its address from an earlier peek() to free it later.
STATUS NServerQueue::removeElement(ULONG element, BOOL32 freeIt, NQueueItem* item) {
  void* data = read(element, 0, nullptr);
  const STATUS status = data != nullptr && freeIt != 0 ? freeElement(data, item) : ok();
  if (item != nullptr) item->status = status;
  return status;
}

STATUS NServerQueue::waitForElement(ULONG limit) {
  if (hq == 0) return makeStatus(nst::NOT_OPEN);
  if (heap == nullptr) return makeStatus(nst::QUEUE_NO_HEAP);
  // A post may be older than the element it announced (the element has been
  // read since), so a post only sends us back to look again.
  DosResetEventSem(hev, nullptr);
  // A fixed deadline keeps repeated wake-ups from stretching the limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
  ULONG left = limit;
  for (;;) {
    REQUESTDATA request{};
    ULONG length = 0;
    PVOID data = nullptr;
    ULONG element = 0;
    BYTE priority = 0;
    // Looking after the reset closes the gap before the wait: an element written after this peek
    // posts hev and ends the wait at once. Resetting between peek and wait could wipe out that
    // post.
    APIRET rc = DosPeekQueue(hq, &request, &length, &data, &element, DCWW_NOWAIT, &priority, hev);
    if (rc != ERROR_QUE_EMPTY) return rc == NO_ERROR ? ok() : systemStatus(rc);
    rc = DosWaitEventSem(hev, left);
    if (rc == ERROR_TIMEOUT) return makeStatus(nst::NO_ELEMENT);
    if (rc != NO_ERROR) return systemStatus(rc);
    DosResetEventSem(hev, nullptr);
    // With a limit of 1000 and a wake-up after 300 ms, 700 remain. An indefinite wait keeps its
    // special value, which must not be counted down.
    if (limit != SEM_INDEFINITE_WAIT) left = millisecondsUntil(deadline);
  }
}
