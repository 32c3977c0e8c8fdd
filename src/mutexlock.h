// Holds a mutex semaphore for the life of the object.
#pragma once

#include "platform/dossemaphores.h"
#include "platform/os2types.h"

class MutexLock {
 public:
  explicit MutexLock(HMTX hmtx) : hmtx_(hmtx) { DosRequestMutexSem(hmtx_, SEM_INDEFINITE_WAIT); }
  ~MutexLock() { DosReleaseMutexSem(hmtx_); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  HMTX hmtx_;
};
