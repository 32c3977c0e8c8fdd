// A fixed-capacity array of pointers whose changes are serialized by a
// private mutex semaphore. It holds pointers only: it neither copies nor frees
// what they point to.
#pragma once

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
    if (used_ >= capacity_) return false;
    items_[used_++] = item;
    return true;
  }

  // Takes the item at index out and closes the gap; null for an index that
  // holds no item.
  T* removeAt(ULONG index) {
    const MutexLock lock(hmtx_);
    if (index >= used_) return nullptr;
    T* const item = items_[index];
    for (ULONG i = index + 1; i < used_; ++i) items_[i - 1] = items_[i];
    --used_;
    return item;
  }

  ULONG count() const { return used_; }
  ULONG capacity() const { return capacity_; }
  // The item at an index below count(); the readers take no lock because the
  // membership is fixed before they start.
  T* at(ULONG index) const { return items_[index]; }

 private:
  ULONG capacity_;
  ULONG used_ = 0;
  T** items_;
  HMTX hmtx_ = 0;
};
