// NQueue: what both sides of the library's queues share.
#include "nlos2bas/queue.h"

#include "platform/dosprocess.h"

namespace {

PID ownProcessId() {
  PPIB pib = nullptr;
  DosGetInfoBlocks(nullptr, &pib);
  return pib != nullptr ? pib->pib_ulpid : 0;
}

}  // namespace

NQueue::NQueue() : NNamedObject(nkQueue) { resetQueue(); }

NQueue::~NQueue() = default;

// Only forgets the handle and the heap. Nothing is closed or deleted, so what the queue owns must
// be released first.
void NQueue::resetQueue() {
  hq = 0;
  pid = ownProcessId();
  queueFlags = QUE_PRIORITY | QUE_NOCONVERT_ADDRESS;
  ownsHandle = 0;
  heap = nullptr;
  ownsHeap = 0;
}

void NQueue::releaseOwnHeap() {
  if (ownsHeap == 0) return;
  delete heap;  // its destructor takes the heap down
  heap = nullptr;
  ownsHeap = 0;
}

// The target only borrows: with both ownership marks cleared, releaseOwnHeap() on it leaves the
// heap alone. It keeps its own queueFlags.
void NQueue::shareQueue(const NQueue& from, NQueue& to) {
  to.hq = from.hq;
  to.pid = from.pid;
  to.heap = from.heap;
  to.ownsHandle = 0;
  to.ownsHeap = 0;
}

void NQueue::copyQueue(const NQueue& from, NQueue& to) {
  to.hq = from.hq;
  to.pid = from.pid;
  to.queueFlags = from.queueFlags;
  to.ownsHandle = from.ownsHandle;
  to.heap = from.heap;
  to.ownsHeap = from.ownsHeap;
}

// A result of 0 stands for an empty queue as well as for a closed one or a failed call.
ULONG NQueue::elementCount() const {
  ULONG count = 0;
  if (hq == 0 || DosQueryQueue(hq, &count) != NO_ERROR) return 0;
  return count;
}

ULONG NQueue::elementSize(void* data) const {
  return hq == 0 || heap == nullptr ? 0 : heap->blockSize(data);
}

// Hands item back so that callers can set a status on it in the same expression, which they may do
// only with a non-null item.
NQueueItem* NQueue::clearItem(NQueueItem* item) const {
  if (item != nullptr) *item = NQueueItem{nullptr, 0, 0, 0, pid, 0, makeStatus(nst::OK)};
  return item;
}
