// Queues paired with element heaps: NServerQueue creates a system queue and
// reads it, NClientQueue opens it (or attaches to a server of the same
// process) and writes to it.
//
// Every element is one block of the queue's heap: the writer allocates and
// fills it, writes its address, and from then on it belongs to the reader,
// who gives it back with freeElement. Between processes the heap is a named
// shared heap of the queue's own name, mapped at the same address in every
// process, so the addresses that travel stay valid.
//
// Every failure is a returned status (read and peek give theirs through the
// item); nothing here throws or reports. The classes take no locks: create,
// open, close, copy and destruction of one object (and of copies sharing a
// queue) must not overlap with anything else on it.
#pragma once

#include <atomic>
#include <cstddef>

#include "nlos2bas/heap.h"
#include "nlos2bas/namedobject.h"
#include "nlos2bas/status.h"
#include "platform/dosqueues.h"
#include "platform/export.h"
#include "platform/os2types.h"

NLOS2_API_BEGIN

class NClientQueue;

// Describes one element as a read or peek found it.
struct NQueueItem {
  void* data;     // the element's data in the heap; null when none
  ULONG size;     // bytes the writer gave (the block's usable size)
  BYTE priority;  // 0-15
  ULONG element;  // 0: the first element; after a peek the code of the element seen
  PID pid;        // the writer's process (with `request`: the system's REQUESTDATA)
  ULONG request;  // the writer's request code
  STATUS status;  // of the operation that filled the record
};

// What both sides share: the system queue handle, its owner and the heap.
class NQueue : public NNamedObject {
 public:
  NQueue();
  ~NQueue() override;
  NQueue(const NQueue&) = delete;
  NQueue& operator=(const NQueue&) = delete;

  // The name can change only while the object holds no queue.
  bool canSetName() const override { return hq == 0; }
  virtual BOOL32 isServer() const = 0;

  // Elements queued now; 0 without a queue or when the query fails.
  ULONG elementCount() const;
  // The heap's usable size of an element; 0 without a queue or heap.
  ULONG elementSize(void* data) const;
  // Fills item with the cleared values (pid: the queue's owner); returns it.
  NQueueItem* clearItem(NQueueItem* item) const;

  HQUEUE handle() const { return hq; }
  PID ownerPid() const { return pid; }
  // The element heap, null when none. After a close that returned
  // nst::QUEUE_BLOCKS_OUT the heap stays here so that elements still held
  // can be freed into it.
  NHeap* elementHeap() const { return heap; }

 protected:
  // The reset values of these fields (pid: this process).
  void resetQueue();
  // Deletes a heap object that this queue built, if it holds one.
  void releaseOwnHeap();
  // Makes `to` use `from`'s queue and heap without owning either.
  static void shareQueue(const NQueue& from, NQueue& to);
  // Copies the fields that copies of a client share.
  static void copyQueue(const NQueue& from, NQueue& to);

  HQUEUE hq = 0;
  PID pid = 0;
  ULONG queueFlags = QUE_PRIORITY | QUE_NOCONVERT_ADDRESS;
  BOOL32 ownsHandle = 0;
  NHeap* heap = nullptr;
  BOOL32 ownsHeap = 0;
};

// The side that creates the queue and reads it. A reader's cycle: create;
// waitForElement or a waiting read; use the data; freeElement; close.
class NServerQueue : public NQueue {
 public:
  NServerQueue();
  // Closes a created queue (result ignored) and deletes a heap object that
  // the queue built and still holds; that takes the heap down.
  ~NServerQueue() override;

  BOOL32 isServer() const override { return 1; }

  // Creates "\QUEUES\"+name with a heap of heapSizeKB that the queue builds:
  // shared ("\SHAREMEM\"+name) or private. Status nst::OK, ALREADY_OPEN,
  // NAME_NOT_SETTABLE, QUEUE_HEAP_FAILED (heap) or SYSTEM_CALL_FAILED.
  STATUS create(const char* name, ULONG heapSizeKB, BOOL32 shared);
  // Creates the queue on the caller's created heap. Status nst::OK,
  // ALREADY_OPEN, NAME_NOT_SETTABLE, ZERO_ARGUMENT (null heap),
  // QUEUE_HEAP_FAILED (a heap is already recorded), QUEUE_HEAP_NOT_SHARED
  // (shared wanted, heap private) or SYSTEM_CALL_FAILED.
  STATUS create(const char* name, NHeap* callerHeap, BOOL32 shared);
  // A literal size (0 included) reads as a size, not as a null heap: 0 is
  // the default size. nst::ZERO_ARGUMENT for a negative size.
  STATUS create(const char* name, int heapSizeKB, BOOL32 shared);
  // Purges with freeing, closes queue and event; takes down a heap the
  // queue built. nst::QUEUE_BLOCKS_OUT: blocks are still out, the heap stays
  // (see elementHeap). Status nst::OK, NOT_OPEN, QUEUE_NO_HEAP,
  // QUEUE_BLOCKS_OUT, QUEUE_HEAP_FAILED, QUEUE_EVENT_CLOSE_FAILED or
  // SYSTEM_CALL_FAILED.
  STATUS close();
  // Discards every element; with freeElements their blocks go back to the
  // heap, else they stay allocated. Status nst::OK, NOT_OPEN, QUEUE_NO_HEAP
  // or SYSTEM_CALL_FAILED.
  STATUS purge(BOOL32 freeElements);
  // Lets a client object of this process write to this queue.
  STATUS shareWith(NClientQueue* client);

  // Takes element (0: the first) out; the caller frees it. Null on failure,
  // with the status in item. Without waiting, an empty queue arms the
  // queue's event semaphore (see waitForElement).
  void* read(ULONG element, BOOL32 wait, NQueueItem* item);
  // Copies min(size, element size) bytes and frees the element; returns
  // the bytes copied. item->size tells the full size.
  ULONG read(ULONG element, void* buffer, ULONG size, BOOL32 wait, NQueueItem* item);
  // Looks at element 0 (the first) or at the one after the element with
  // this code; item->element receives the code. The element stays queued.
  void* peek(ULONG element, BOOL32 wait, NQueueItem* item);
  // Gives an element back to the heap; null is not an error.
  STATUS freeElement(void* data, NQueueItem* item);
  // Takes an element out without waiting and frees it when freeIt is set;
  // nst::OK also when the queue was empty.
  STATUS removeElement(ULONG element, BOOL32 freeIt, NQueueItem* item);
  // Waits up to limit ms (0: look, 0xFFFFFFFF: no limit) until an element
  // is queued, taking nothing. Status nst::OK, NO_ELEMENT (none), NOT_OPEN,
  // QUEUE_NO_HEAP or SYSTEM_CALL_FAILED.
  STATUS waitForElement(ULONG limit);

  HEV eventHandle() const { return hev; }

 private:
  STATUS createCommon(BOOL32 builtHeap);
  void* take(ULONG element, BOOL32 wait, NQueueItem* item, bool peekOnly);
  void reset();

  HEV hev = 0;
  ULONG heapMark = 0;
};

// The writing side. Copies share one open queue through a counter; the
// last copy closes it. One thread uses one object at a time.
class NClientQueue : public NQueue {
 public:
  NClientQueue();
  NClientQueue(const NClientQueue& other);
  NClientQueue& operator=(const NClientQueue& other);
  ~NClientQueue() override;

  BOOL32 isServer() const override { return 0; }

  // Opens "\QUEUES\"+name and attaches the server's shared heap of the same
  // name. Status nst::OK, ALREADY_OPEN, NAME_NOT_SETTABLE, QUEUE_NO_HEAP
  // (size 0), OPEN_ONLY (no such heap), QUEUE_HEAP_FAILED or
  // SYSTEM_CALL_FAILED.
  STATUS open(const char* name, ULONG heapSizeKB);
  // Opens with the caller's shared heap. Status nst::OK, ALREADY_OPEN,
  // NAME_NOT_SETTABLE, QUEUE_NO_HEAP, QUEUE_HEAP_NOT_SHARED or
  // SYSTEM_CALL_FAILED.
  STATUS open(const char* name, NHeap* callerHeap);
  // A literal size (0 included) reads as a size, not as a null heap: 0
  // attaches with the default size. nst::ZERO_ARGUMENT for a negative size.
  STATUS open(const char* name, int heapSizeKB);
  // Writes to the queue of an NServerQueue of this process. Status nst::OK,
  // ALREADY_OPEN, ZERO_ARGUMENT, NOT_OPEN or QUEUE_NO_HEAP.
  STATUS attach(NQueue* server);
  // Drops the pending element; the last copy closes the queue and takes
  // down a heap it built. Status nst::OK, NOT_OPEN, QUEUE_NO_HEAP,
  // QUEUE_HEAP_FAILED or SYSTEM_CALL_FAILED.
  STATUS close();

  // The pending element to fill, or null (no queue, no heap, one pending,
  // no room).
  void* allocElement(ULONG size);
  void* allocElement(ULONG count, ULONG size);  // zero-filled count * size bytes
  // Null when it fails (the element stays) or for size 0 (the element is freed).
  void* resizeElement(ULONG size);
  STATUS dropElement();
  // Writes the pending element; priority 255: writePriority. On a failed
  // write the system's return code comes back unchanged and the element
  // stays pending.
  STATUS send(ULONG request, BYTE priority);
  // Copies size bytes into a new element and sends it; nothing stays
  // pending when it fails: nst::ZERO_ARGUMENT, NOT_OPEN, QUEUE_NO_HEAP,
  // ELEMENT_PENDING, QUEUE_HEAP_FAILED, or as send.
  STATUS write(ULONG request, const void* data, ULONG size, BYTE priority);

  STATUS setWritePriority(BYTE priority);
  BYTE currentWritePriority() const { return writePriority; }
  void* pendingElement() const { return pending; }
  // For clients constructed, opened, attached or reset afterwards.
  static BOOL32 setDefaultWritePriority(BYTE priority);
  static BYTE defaultWritePriority();

 private:
  friend class NServerQueue;
  // The open with a heap of its own, after the name and size checks.
  STATUS openOwnHeap(ULONG heapSizeKB);
  // Opens the queue by name on the heap already chosen.
  STATUS openQueue();
  void reset();
  void shareFrom(const NClientQueue& other);

  void* pending = nullptr;
  BYTE writePriority = 0;
  ULONG* refCount = nullptr;

  static std::atomic<BYTE> defaultPriority;
};

NLOS2_API_END
