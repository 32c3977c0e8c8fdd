// NClientQueue: the writing side of the library's queues.
#include <cstring>
#include <new>

#include "nlos2bas/queue.h"
#include "platform/faults.h"

namespace {

STATUS ok() { return makeStatus(nst::OK); }

constexpr BYTE kHighestPriority = 15;
// Outside the range 0 to 15, so it cannot be mistaken for a real priority; send replaces it with
// the object's writePriority.
constexpr BYTE kUseWritePriority = 255;

}  // namespace

// Process-wide. Objects take a copy in reset, openQueue and attach, so a later change does not
// reach a queue that is already open.
std::atomic<BYTE> NClientQueue::defaultPriority{0};

BOOL32 NClientQueue::setDefaultWritePriority(BYTE priority) {
  if (priority > kHighestPriority) return 0;
  defaultPriority.store(priority);
  return 1;
}

BYTE NClientQueue::defaultWritePriority() { return defaultPriority.load(); }

NClientQueue::NClientQueue() : refCount(new ULONG(1)) { reset(); }

// Copies of an open queue share its handle through one counter. The counter goes up before
// shareFrom, which relies on that. The other object's pending element is not taken over, so an
// element has one owner. A closed original shares nothing and the copy gets a counter of its own.
NClientQueue::NClientQueue(const NClientQueue& other) : NQueue() {
  if (other.hq != 0) {
    ++*other.refCount;
    refCount = other.refCount;
    shareFrom(other);
  } else {
    refCount = new ULONG(1);
    reset();
  }
}

NClientQueue& NClientQueue::operator=(const NClientQueue& other) {
  if (other.hq == 0) {
    close();
    return *this;
  }
  // For a sole owner assigned to itself the count goes 1, 2, 1, so the branch for 0 below, which
  // closes the queue, is not taken.
  ++*other.refCount;  // first, so that assigning an object to itself keeps the queue
  dropElement();
  // Count 0 means nobody else uses the old queue. close sees a count that is not above 1 and so
  // really closes the handle instead of only leaving a group of copies.
  if (--*refCount == 0) {
    close();
    releaseOwnHeap();  // what a failed open or close left behind
    delete refCount;
  } else if (this != &other) {
    hq = 0;  // our share stays with the other copies; the name may change now
  }
  refCount = other.refCount;
  shareFrom(other);
  return *this;
}

NClientQueue::~NClientQueue() {
  // Other copies still use the queue, so only this object's unsent element is given back; the
  // handle, the heap and the counter stay for them.
  if (--*refCount > 0) {
    dropElement();
    return;
  }
  close();
  releaseOwnHeap();
  delete refCount;
}

// Takes the other copy's queue; the caller has counted this object in.
void NClientQueue::shareFrom(const NClientQueue& other) {
  if (this != &other) {
    setName(other.givenName());
    copyQueue(other, *this);
  }
  writePriority = other.writePriority;
  pending = nullptr;
}

void NClientQueue::reset() {
  resetQueue();
  pending = nullptr;
  writePriority = defaultPriority.load();
}

// Here a size of 0 is refused, unlike in the int overload, where 0 asks for the default size.
STATUS NClientQueue::open(const char* name, ULONG heapSizeKB) {
  if (hq != 0) return makeStatus(nst::ALREADY_OPEN);
  if (!setName(name)) return makeStatus(nst::NAME_NOT_SETTABLE);
  if (heapSizeKB == 0) return makeStatus(nst::QUEUE_NO_HEAP);
  return openOwnHeap(heapSizeKB);
}

// Takes plain integer arguments. A literal 0 would convert equally well to ULONG and to a null
// NHeap pointer, so without this overload such a call would be ambiguous.
STATUS NClientQueue::open(const char* name, int heapSizeKB) {
  if (heapSizeKB < 0) return makeStatus(nst::ZERO_ARGUMENT);
  if (heapSizeKB > 0) return open(name, static_cast<ULONG>(heapSizeKB));
  if (hq != 0) return makeStatus(nst::ALREADY_OPEN);
  if (!setName(name)) return makeStatus(nst::NAME_NOT_SETTABLE);
  return openOwnHeap(0);  // the heap's create takes 0 as its default size
}

// Attaches the heap that carries the queue's name, then opens the queue. The heap object is made
// open-only, so a client never creates the heap: when the server's heap does not exist yet, the
// call ends with OPEN_ONLY.
STATUS NClientQueue::openOwnHeap(ULONG heapSizeKB) {
  releaseOwnHeap();  // left by an earlier failed open
  APIRET injected = NO_ERROR;
  // When takeFault returns true, the heap pointer becomes null and the code below runs as if the
  // nothrow new had failed.
  heap = platform::takeFault(platform::FaultSite::ObjectAlloc, injected)
             ? nullptr
             : new (std::nothrow) NSharedHeap(givenName(), 1);
  if (heap == nullptr) return makeStatus(nst::QUEUE_HEAP_FAILED);
  ownsHeap = 1;  // from here on, so that a failure leaves nothing behind at destruction
  const STATUS created = heap->create(heapSizeKB, 1);
  // Passed on unchanged, so the caller can tell a heap that does not exist from one that could not
  // be attached.
  if (statusCode(created) == nst::OPEN_ONLY) return created;
  if (created != ok()) return makeStatus(nst::QUEUE_HEAP_FAILED);
  return openQueue();
}

// Shared last step of the opens by name. It loads the default priority afresh, so a value given to
// setWritePriority before the open is replaced. On failure hq is 0 again, while a heap attached by
// openOwnHeap stays until the next open or the destructor.
STATUS NClientQueue::openQueue() {
  const APIRET rc = DosOpenQueue(&pid, &hq, fullName());
  if (rc != NO_ERROR) {
    hq = 0;
    return systemStatus(rc);
  }
  ownsHandle = 1;
  pending = nullptr;
  writePriority = defaultPriority.load();
  return ok();
}

// Uses the caller's heap without setting ownsHeap. It must be a shared one, because the reader in
// another process gets the element's address, not a copy of its bytes.
STATUS NClientQueue::open(const char* name, NHeap* callerHeap) {
  if (hq != 0) return makeStatus(nst::ALREADY_OPEN);
  if (!setName(name)) return makeStatus(nst::NAME_NOT_SETTABLE);
  if (callerHeap == nullptr) return makeStatus(nst::QUEUE_NO_HEAP);
  if (callerHeap->isShared() == 0) return makeStatus(nst::QUEUE_HEAP_NOT_SHARED);
  releaseOwnHeap();
  heap = callerHeap;
  return openQueue();
}

STATUS NClientQueue::attach(NQueue* server) {
  if (hq != 0) return makeStatus(nst::ALREADY_OPEN);
  // The isServer test has to come before the static_cast below, which checks nothing itself.
  if (server == nullptr || server->isServer() == 0) return makeStatus(nst::ZERO_ARGUMENT);
  releaseOwnHeap();
  const STATUS status = static_cast<NServerQueue*>(server)->shareWith(this);
  pending = nullptr;
  writePriority = defaultPriority.load();
  return status;
}

STATUS NClientQueue::close() {
  if (hq == 0) return makeStatus(nst::NOT_OPEN);
  dropElement();
  // With other copies alive, this object only leaves the group: it takes a new counter of 1 and
  // forgets the handle, which stays open for the others.
  if (*refCount > 1) {
    --*refCount;
    refCount = new ULONG(1);
    reset();
    return ok();
  }
  *refCount = 1;
  if (ownsHandle != 0) {
    const APIRET rc = DosCloseQueue(hq);
    // hq is still set at this point, so a failed close can be tried again.
    if (rc != NO_ERROR) return systemStatus(rc);
  }
  hq = 0;  // closed: never used again, whatever follows
  if (ownsHeap != 0) {
    if (heap == nullptr) return makeStatus(nst::QUEUE_NO_HEAP);
    // The queue is already closed here, so a second close reports NOT_OPEN. The heap stays owned
    // and is left to the next open or the destructor.
    if (heap->destroy() != ok()) return makeStatus(nst::QUEUE_HEAP_FAILED);
    releaseOwnHeap();
  }
  reset();
  return ok();
}

// One element at a time: while one is pending, the result is null until it is sent, dropped or
// resized to 0.
void* NClientQueue::allocElement(ULONG size) {
  if (hq == 0 || heap == nullptr || pending != nullptr) return nullptr;
  pending = heap->alloc(size);
  return pending;
}

void* NClientQueue::allocElement(ULONG count, ULONG size) {
  if (hq == 0 || heap == nullptr || pending != nullptr) return nullptr;
  pending = heap->allocZeroed(count, size);
  return pending;
}

void* NClientQueue::resizeElement(ULONG size) {
  if (hq == 0 || heap == nullptr || pending == nullptr) return nullptr;
  void* moved = heap->realloc(pending, size);
  if (size == 0) {
    pending = nullptr;  // freed by the reallocation
    return nullptr;
  }
  // A failed resize leaves the old block valid and pending. After a successful one the old address
  // is dead and the caller must use the returned one.
  if (moved != nullptr) pending = moved;
  return moved;
}

STATUS NClientQueue::dropElement() {
  if (hq == 0) return makeStatus(nst::NOT_OPEN);
  if (heap == nullptr) return makeStatus(nst::QUEUE_NO_HEAP);
  if (pending == nullptr) return makeStatus(nst::NO_ELEMENT);
  // The analyzer takes NHeap::free for the C library's free; a failed one
  // releases nothing, so the element stays pending for another try.
  // NOLINTNEXTLINE(clang-analyzer-unix.Malloc)
  if (heap->free(pending) != ok()) return makeStatus(nst::QUEUE_HEAP_FAILED);
  pending = nullptr;
  return ok();
}

// Hands the pending block itself to the reader, without copying. The length sent is the size last
// asked for: a block allocated with 11 bytes is sent as 11.
STATUS NClientQueue::send(ULONG request, BYTE priority) {
  if (hq == 0) return makeStatus(nst::NOT_OPEN);
  if (heap == nullptr) return makeStatus(nst::QUEUE_NO_HEAP);
  if (pending == nullptr) return makeStatus(nst::NO_ELEMENT);
  const BYTE effective = priority == kUseWritePriority ? writePriority : priority;
  const APIRET rc = DosWriteQueue(hq, request, heap->blockSize(pending), pending, effective);
  if (rc != NO_ERROR) return rc;  // the system's code unchanged; the element stays pending
  pending = nullptr;
  return ok();
}

// Copies the caller's bytes into a new element and sends it, so the buffer can be reused on
// return. It refuses to run while an element is pending, since that pointer would be overwritten.
STATUS NClientQueue::write(ULONG request, const void* data, ULONG size, BYTE priority) {
  if (data == nullptr || size == 0) return makeStatus(nst::ZERO_ARGUMENT);
  if (hq == 0) return makeStatus(nst::NOT_OPEN);
  if (heap == nullptr) return makeStatus(nst::QUEUE_NO_HEAP);
  if (pending != nullptr) return makeStatus(nst::ELEMENT_PENDING);
  pending = heap->alloc(size);
  if (pending == nullptr) return makeStatus(nst::QUEUE_HEAP_FAILED);
  std::memcpy(pending, data, size);
  const STATUS status = send(request, priority);
  if (status != ok()) {
    // Unlike after a failed send, nothing stays pending: the caller still has the data and can
    // simply write again.
    heap->free(pending);
    pending = nullptr;
  }
  return status;
}

STATUS NClientQueue::setWritePriority(BYTE priority) {
  if (priority > kHighestPriority) return makeStatus(nst::ZERO_ARGUMENT);
  writePriority = priority;
  return ok();
}
