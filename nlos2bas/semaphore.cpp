// Event, mutex and muxwait semaphore classes over the control-program calls.
#include "nlos2bas/semaphore.h"

#include <algorithm>

// ---- NSemaphore ----

std::atomic<ULONG> NSemaphore::defaultTimeout{1000};

// Takes the default as it stands at this moment; a later setDefaultTimeout() does not reach
// objects already built.
NSemaphore::NSemaphore()
    : NNamedObject(nkSem32), timeout(defaultTimeout.load(std::memory_order_relaxed)) {}

NSemaphore::~NSemaphore() = default;

// The name is fixed while the semaphore is open, so it cannot drift away from what the handle
// refers to.
bool NSemaphore::canSetName() const { return !isOpen(); }

STATUS NSemaphore::setTimeout(ULONG ms) {
  if (isOpen()) return makeStatus(nst::ALREADY_OPEN);
  if (ms == 0) return makeStatus(nst::ZERO_ARGUMENT);
  timeout = ms;
  return makeStatus(nst::OK);
}

// 31 is refused and the old default stays; 32 is the smallest value stored.
bool NSemaphore::setDefaultTimeout(ULONG ms) {
  if (ms < 32) return false;
  defaultTimeout.store(ms, std::memory_order_relaxed);
  return true;
}

ULONG NSemaphore::getDefaultTimeout() { return defaultTimeout.load(std::memory_order_relaxed); }

// First step of the create() and open() methods. The open check comes before setName() so that the
// caller gets ALREADY_OPEN and not the less exact NAME_NOT_SETTABLE. A null name clears the stored
// name and passes null on, which asks the system for an unnamed semaphore. *systemName points into
// this object's name and holds only until the next setName(). The name stays set even if the
// system call that follows fails.
STATUS NSemaphore::prepareName(const char* name, PCSZ* systemName) {
  if (isOpen()) return makeStatus(nst::ALREADY_OPEN);
  if (!setName(name != nullptr ? name : "")) return makeStatus(nst::NAME_NOT_SETTABLE);
  // A non-null empty name reaches the system as an empty text.
  *systemName = name != nullptr ? fullName() : nullptr;
  return makeStatus(nst::OK);
}

STATUS NSemaphore::callStatus(APIRET rc) {
  return rc == NO_ERROR ? makeStatus(nst::OK) : systemStatus(rc);
}

// Keeps a limit that ran out apart from a call that failed, so that callers can simply try again
// after TIMED_OUT.
STATUS NSemaphore::waitStatus(APIRET rc) {
  return rc == ERROR_TIMEOUT ? makeStatus(nst::TIMED_OUT) : callStatus(rc);
}

// closed must come from a close that has already run, because canSetName() lets the name be
// cleared only once the handle is gone. After a failed close the name stays with the handle.
STATUS NSemaphore::disposeAfter(STATUS closed) {
  if (closed == nst::OK) setName("");
  return closed;
}

// ---- NEventSem ----

// Destructors and close() test the handle itself rather than the virtual
// isOpen(): during destruction the call could not dispatch anyway.

NEventSem::~NEventSem() {
  if (hev != 0) close();
}

STATUS NEventSem::create(const char* name, BOOL32 initialState, BOOL32 shared) {
  PCSZ systemName = nullptr;
  if (const STATUS status = prepareName(name, &systemName); status != nst::OK) return status;
  HEV created = 0;
  const APIRET rc =
      DosCreateEventSem(systemName, &created, shared != 0 ? DC_SEM_SHARED : 0, initialState);
  // hev is taken over only on success, so after a failure the object stays closed and create() can
  // be called again.
  if (rc == NO_ERROR) hev = created;
  return callStatus(rc);
}

STATUS NEventSem::open(const char* name, HEV h) {
  PCSZ systemName = nullptr;
  if (const STATUS status = prepareName(name, &systemName); status != nst::OK) return status;
  // With a null name the system finds the semaphore by the handle passed in here; with a name this
  // value has to be 0 on entry.
  HEV opened = name == nullptr ? h : 0;
  const APIRET rc = DosOpenEventSem(systemName, &opened);
  hev = rc == NO_ERROR ? opened : 0;
  return callStatus(rc);
}

STATUS NEventSem::close() {
  if (hev == 0) return makeStatus(nst::NOT_OPEN);
  const APIRET rc = DosCloseEventSem(hev);
  // The handle is kept when the system refuses, so that close() can be repeated.
  if (rc == NO_ERROR) hev = 0;
  return callStatus(rc);
}

STATUS NEventSem::wait(ULONG limit) {
  if (!isOpen()) return makeStatus(nst::NOT_OPEN);
  return waitStatus(DosWaitEventSem(hev, limitFor(limit)));
}

// The system answers ERROR_ALREADY_POSTED when the semaphore is still posted, so a second post
// without a reset takes the systemStatus() path.
STATUS NEventSem::post() {
  if (!isOpen()) return makeStatus(nst::NOT_OPEN);
  return callStatus(DosPostEventSem(hev));
}

// postCount may be null. If given, it is written on every path: the number of posts since the last
// reset, or 0 when the semaphore is not open or the call fails. Resetting one that is already
// reset gives ERROR_ALREADY_RESET, which counts as a failure here.
STATUS NEventSem::reset(ULONG* postCount) {
  ULONG count = 0;
  STATUS status = makeStatus(nst::NOT_OPEN);
  if (isOpen()) {
    const APIRET rc = DosResetEventSem(hev, &count);
    if (rc != NO_ERROR) count = 0;
    status = callStatus(rc);
  }
  if (postCount != nullptr) *postCount = count;
  return status;
}

// Unlike reset(), this needs postCount, and it leaves the value untouched when the semaphore is
// not open.
STATUS NEventSem::query(ULONG* postCount) {
  if (postCount == nullptr) return makeStatus(nst::ZERO_ARGUMENT);
  if (!isOpen()) return makeStatus(nst::NOT_OPEN);
  ULONG count = 0;
  const APIRET rc = DosQueryEventSem(hev, &count);
  *postCount = rc == NO_ERROR ? count : 0;
  return callStatus(rc);
}

// ---- NMutexSem ----

NMutexSem::~NMutexSem() {
  if (hmtx != 0) close();
}

STATUS NMutexSem::create(const char* name, BOOL32 initiallyOwned, BOOL32 shared) {
  PCSZ systemName = nullptr;
  if (const STATUS status = prepareName(name, &systemName); status != nst::OK) return status;
  HMTX created = 0;
  const APIRET rc =
      DosCreateMutexSem(systemName, &created, shared != 0 ? DC_SEM_SHARED : 0, initiallyOwned);
  if (rc == NO_ERROR) hmtx = created;
  return callStatus(rc);
}

STATUS NMutexSem::open(const char* name, HMTX h) {
  PCSZ systemName = nullptr;
  if (const STATUS status = prepareName(name, &systemName); status != nst::OK) return status;
  HMTX opened = name == nullptr ? h : 0;
  const APIRET rc = DosOpenMutexSem(systemName, &opened);
  hmtx = rc == NO_ERROR ? opened : 0;
  return callStatus(rc);
}

STATUS NMutexSem::close() {
  if (hmtx == 0) return makeStatus(nst::NOT_OPEN);
  // Gives back a request the calling thread may still hold before the handle goes. ERROR_NOT_OWNER
  // only means there was none, so closing goes on; another error stops here with the handle
  // intact. One call gives back one request, so nested requests are to be released before close().
  const APIRET released = DosReleaseMutexSem(hmtx);
  if (released != NO_ERROR && released != ERROR_NOT_OWNER) return callStatus(released);
  const APIRET rc = DosCloseMutexSem(hmtx);
  if (rc == NO_ERROR) hmtx = 0;
  return callStatus(rc);
}

// The system counts nested requests by the owning thread, so each successful request needs a
// release() of its own.
STATUS NMutexSem::request(ULONG limit) {
  if (!isOpen()) return makeStatus(nst::NOT_OPEN);
  return waitStatus(DosRequestMutexSem(hmtx, limitFor(limit)));
}

STATUS NMutexSem::release() {
  if (!isOpen()) return makeStatus(nst::NOT_OPEN);
  return callStatus(DosReleaseMutexSem(hmtx));
}

// Only requestCount is required. After a failed call it is 0, while owner and ownerThread keep
// what the caller had in them.
STATUS NMutexSem::query(ULONG* requestCount, PID* owner, TID* ownerThread) {
  if (requestCount == nullptr) return makeStatus(nst::ZERO_ARGUMENT);
  if (!isOpen()) return makeStatus(nst::NOT_OPEN);
  PID pid = 0;
  TID tid = 0;
  ULONG count = 0;
  const APIRET rc = DosQueryMutexSem(hmtx, &pid, &tid, &count);
  if (rc != NO_ERROR) {
    *requestCount = 0;
    return callStatus(rc);
  }
  if (owner != nullptr) *owner = pid;
  if (ownerThread != nullptr) *ownerThread = tid;
  *requestCount = count;
  return makeStatus(nst::OK);
}

// ---- NMuxWaitSem ----

NMuxWaitSem::~NMuxWaitSem() {
  if (hmux != 0) close();
}

STATUS NMuxWaitSem::create(const char* name, ULONG count, SEMRECORD* records, ULONG mode,
                           BOOL32 shared) {
  PCSZ systemName = nullptr;
  if (const STATUS status = prepareName(name, &systemName); status != nst::OK) return status;
  // A mode other than DCMW_WAIT_ANY becomes DCMW_WAIT_ALL, so exactly one of the two reaches the
  // system.
  const ULONG attributes =
      (shared != 0 ? DC_SEM_SHARED : 0) | (mode == DCMW_WAIT_ANY ? DCMW_WAIT_ANY : DCMW_WAIT_ALL);
  HMUX created = 0;
  const APIRET rc = DosCreateMuxWaitSem(systemName, &created, count, records, attributes);
  if (rc == NO_ERROR) hmux = created;
  return callStatus(rc);
}

// Turns semaphore objects into the system's records and passes them to create(). A null semaphore
// ends the list: for A, null, B only A is taken. Entries beyond DCMW_MAX_SEMRECORDS are left out
// as well. The handles are read now, so the semaphores must already be open.
STATUS NMuxWaitSem::createList(const char* name, ULONG mode, BOOL32 shared,
                               std::span<const NSemListEntry> pairs) {
  SEMRECORD records[DCMW_MAX_SEMRECORDS] = {};
  ULONG filled = 0;
  for (const NSemListEntry& pair : pairs) {
    if (pair.semaphore == nullptr || filled == DCMW_MAX_SEMRECORDS) break;
    records[filled++] = SEMRECORD{pair.semaphore->handle(), pair.user};
  }
  return create(name, filled, records, mode, shared);
}

STATUS NMuxWaitSem::open(const char* name, HMUX h) {
  PCSZ systemName = nullptr;
  if (const STATUS status = prepareName(name, &systemName); status != nst::OK) return status;
  HMUX opened = name == nullptr ? h : 0;
  const APIRET rc = DosOpenMuxWaitSem(systemName, &opened);
  hmux = rc == NO_ERROR ? opened : 0;
  return callStatus(rc);
}

STATUS NMuxWaitSem::close() {
  if (hmux == 0) return makeStatus(nst::NOT_OPEN);
  const APIRET rc = DosCloseMuxWaitSem(hmux);
  if (rc == NO_ERROR) hmux = 0;
  return callStatus(rc);
}

STATUS NMuxWaitSem::add(HSEM semaphore, ULONG user) {
  if (!isOpen()) return makeStatus(nst::NOT_OPEN);
  SEMRECORD record{semaphore, user};
  return callStatus(DosAddMuxWaitSem(hmux, &record));
}

STATUS NMuxWaitSem::remove(HSEM semaphore) {
  if (!isOpen()) return makeStatus(nst::NOT_OPEN);
  return callStatus(DosDeleteMuxWaitSem(hmux, semaphore));
}

STATUS NMuxWaitSem::wait(ULONG limit, ULONG* user) {
  if (!isOpen()) return makeStatus(nst::NOT_OPEN);
  ULONG reported = 0;
  const APIRET rc = DosWaitMuxWaitSem(hmux, limitFor(limit), &reported);
  // *user is written only on success; after a timeout it still holds what the caller put there.
  if (rc == NO_ERROR && user != nullptr) *user = reported;
  return waitStatus(rc);
}

// *count goes in as the number of entries records can hold and comes back as the number the
// semaphore has, so it must be set before each call.
STATUS NMuxWaitSem::query(ULONG* count, SEMRECORD* records, ULONG* attributes) {
  if (!isOpen()) return makeStatus(nst::NOT_OPEN);
  if (count == nullptr || records == nullptr || attributes == nullptr)
    return makeStatus(nst::ZERO_ARGUMENT);
  const APIRET rc = DosQueryMuxWaitSem(hmux, count, records, attributes);
  // A parameter the system rejects gets the same status as a null pointer above.
  if (rc == ERROR_INVALID_PARAMETER) return makeStatus(nst::ZERO_ARGUMENT);
  return callStatus(rc);
}
