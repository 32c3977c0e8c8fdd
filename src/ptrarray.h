// A fixed-capacity array of pointers whose changes are serialized by a
// private mutex semaphore. It holds pointers only: it neither copies nor frees
// what they point to.
//
// Readers take no lock: the slots never move (the array is never resized),
// and append publishes an item by storing the new count with release order
// after the item is in its slot, so a reader that sees the count (acquire)
// also sees the item and everything written to it before append.
#pragma once

#include <atomic>
#include <new>

#include "mutexlock.h"
#include "platform/dossemaphores.h"
#include "platform/os2types.h"

template <typename T>
class PtrArray {
 public:
  // A table that cannot get its slots has capacity 0 and refuses every append.
  explicit PtrArray(ULONG capacity) : capacity_(capacity), items_(new (std::nothrow) T*[capacity]) {
    if (items_ == nullptr) capacity_ = 0;
    DosCreateMutexSem(nullptr, &hmtx_, 0, FALSE32);
  }
  ~PtrArray() {
    delete[] items_;
    DosCloseMutexSem(hmtx_);
  }
  PtrArray(const PtrArray&) = delete;
  PtrArray& operator=(const PtrArray&) = delete;

  // Puts item into the next free slot; false (and nothing changes) when full.
  bool append(T* item) {
    const MutexLock lock(hmtx_);
    const ULONG used = used_.load(std::memory_order_relaxed);
    if (used >= capacity_) return false;
    items_[used] = item;
    used_.store(used + 1, std::memory_order_release);
    return true;
  }

  // Takes the item at index out and closes the gap; null for an index that
  // holds no item. Not while readers may look: the slots behind it move.
  T* removeAt(ULONG index) {
    const MutexLock lock(hmtx_);
    const ULONG used = used_.load(std::memory_order_relaxed);
    if (index >= used) return nullptr;
    T* const item = items_[index];
    for (ULONG i = index + 1; i < used; ++i) items_[i - 1] = items_[i];
    used_.store(used - 1, std::memory_order_release);
    return item;
  }

  ULONG count() const { return used_.load(std::memory_order_acquire); }
  ULONG capacity() const { return capacity_; }
  // The item at an index below count(), without a lock (see above).
  T* at(ULONG index) const { return items_[index]; }

 private:
  ULONG capacity_;
  std::atomic<ULONG> used_{0};
  T** items_;
  HMTX hmtx_ = 0;
};
