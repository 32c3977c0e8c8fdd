// Muxwait semaphores: a list of event and mutex records and a bell to sleep on.
//
// Every post and full release rings a bell; a waiter notes the bell, checks
// its records and sleeps until the bell moves. Mutex owners that die ring
// nothing, so a list with mutex records also looks again every
// kOwnerDeathSliceMs (as a blocked mutex request does).
#include <algorithm>
#include <cstring>

#include "internal/futex.h"
#include "internal/killable.h"
#include "semaphores/sem_objects.h"

namespace platform::detail {
namespace {

// Implements the calls that create, open, close, change, wait on and query a muxwait semaphore.
// Each public call checks its arguments, then either goes to the generic semaphore table with
// kMuxWaitOps or holds a counted reference while a helper works on the MuxWaitState. Records are
// stored as handles and looked up anew at each try, so a semaphore closed later shows up as a
// lookup error. The state's lock covers only copying or editing the list; tries and sleeps work on
// a Snapshot, and edits ring the bell so that waiters take a fresh one.
constexpr ULONG kOwnerDeathSliceMs = 20;
constexpr ULONG kModes = DCMW_WAIT_ANY | DCMW_WAIT_ALL;

struct MuxWaitInit {
  ULONG count;
  const SEMRECORD* records;
  ULONG mode;
};

APIRET initMuxWait(void* raw, bool shared, const void* arg) {
  const auto& init = *static_cast<const MuxWaitInit*>(arg);
  auto* state = new (raw) MuxWaitState;
  state->attr = init.mode | (shared ? DC_SEM_SHARED : 0);
  state->count = init.count;
  // The count was bounded by DosCreateMuxWaitSem, so this stays within the fixed array; with count
  // 0 the source may be null and nothing is copied.
  std::copy_n(init.records, init.count, state->records);
  return NO_ERROR;
}
// Nothing further to refuse: a wait in progress holds a counted reference, which the table checks
// before it asks here.
APIRET muxWaitClosable(void*, bool) { return NO_ERROR; }
// Ends the object's life only; the storage belongs to the table or the namespace.
void destroyMuxWait(void* raw, bool) { static_cast<MuxWaitState*>(raw)->~MuxWaitState(); }

constexpr SemOps kMuxWaitOps{SemKind::MuxWait, initMuxWait, muxWaitClosable, destroyMuxWait};

// A record must name an open event or mutex, shared when the list is.
APIRET checkRecord(const SEMRECORD& record, bool sharedList) {
  const SemRef ref = lookupSem(record.hsemCur, nullptr);
  if (!ref) return ref.rc();
  // A muxwait cannot be a record of another one.
  if (ref.kind() == SemKind::MuxWait) return ERROR_WRONG_TYPE;
  // Other processes use a shared list, and a private handle would miss there.
  if (sharedList && !ref.shared()) return ERROR_WRONG_TYPE;
  return NO_ERROR;
}

APIRET checkRecords(ULONG count, const SEMRECORD* records, bool sharedList) {
  for (ULONG i = 0; i < count; ++i) {
    if (const APIRET rc = checkRecord(records[i], sharedList); rc != NO_ERROR) return rc;
    // Compares with earlier records only: for handles A, B, A the match is found at i = 2, j = 0.
    for (ULONG j = 0; j < i; ++j) {
      if (records[j].hsemCur == records[i].hsemCur) return ERROR_DUPLICATE_HANDLE;
    }
  }
  return NO_ERROR;
}

struct Snapshot {
  ULONG attr = 0;
  ULONG count = 0;
  SEMRECORD records[DCMW_MAX_SEMRECORDS];
};

Snapshot snapshotOf(MuxWaitState& state) {
  Snapshot copy;
  const SharedLockHold hold(state.lock);
  copy.attr = state.attr;
  // Clamped so that the copy fits the array whatever count holds.
  copy.count = std::min<ULONG>(state.count, DCMW_MAX_SEMRECORDS);
  std::copy_n(state.records, copy.count, copy.records);
  return copy;
}

// ERROR_TIMEOUT: not satisfied yet.
APIRET tryAny(const Snapshot& list, ULONG* user) {
  // List order decides: the first record that is ready, or that fails, ends the search. A posted
  // event is only looked at, while a mutex is really taken and stays with the caller.
  for (ULONG i = 0; i < list.count; ++i) {
    const SemRef ref = lookupSem(list.records[i].hsemCur, nullptr);
    if (!ref) return ref.rc();
    const APIRET rc = ref.kind() == SemKind::Event
                          ? (eventPosted(ref.state<EventState>()) ? NO_ERROR : ERROR_TIMEOUT)
                          : mutexTryRequest(ref.state<MutexState>());
    if (rc != ERROR_TIMEOUT) {
      *user = list.records[i].ulUser;
      return rc;
    }
  }
  return ERROR_TIMEOUT;
}

// Every event posted and every mutex taken, or nothing taken.
APIRET tryAll(const Snapshot& list) {
  // The references are kept until return, so no semaphore can be closed by this process between
  // the check of the events and the taking of the mutexes.
  SemRef refs[DCMW_MAX_SEMRECORDS];
  for (ULONG i = 0; i < list.count; ++i) {
    refs[i] = lookupSem(list.records[i].hsemCur, nullptr);
    if (!refs[i]) return refs[i].rc();
    if (refs[i].kind() == SemKind::Event && !eventPosted(refs[i].state<EventState>()))
      return ERROR_TIMEOUT;
  }
  APIRET result = NO_ERROR;
  for (ULONG i = 0; i < list.count; ++i) {
    if (refs[i].kind() != SemKind::Mutex) continue;
    const APIRET rc = mutexTryRequest(refs[i].state<MutexState>());
    // The mutex is ours in this case too; the code is kept so the caller learns of it once all the
    // others are taken.
    if (rc == ERROR_SEM_OWNER_DIED) result = rc;
    if (rc == NO_ERROR || rc == ERROR_SEM_OWNER_DIED) continue;
    // Undo quietly: ringing here would wake this very waiter again at once.
    for (ULONG j = 0; j < i; ++j) {
      if (refs[j].kind() == SemKind::Mutex)
        mutexRelease(refs[j].state<MutexState>(), refs[j].shared(), false);
    }
    return rc;
  }
  return result;
}

// One shared record is enough to pick the shared bell, since private posts of this process ring
// that one too while a listener is registered.
bool anyShared(const Snapshot& list) {
  for (ULONG i = 0; i < list.count; ++i) {
    const SemRef ref = lookupSem(list.records[i].hsemCur, nullptr);
    if (ref && ref.shared()) return true;
  }
  return false;
}

bool anyMutex(const Snapshot& list) {
  for (ULONG i = 0; i < list.count; ++i) {
    const SemRef ref = lookupSem(list.records[i].hsemCur, nullptr);
    if (ref && ref.kind() == SemKind::Mutex) return true;
  }
  return false;
}

APIRET tryList(const Snapshot& list, ULONG* user) {
  if (list.count == 0) return ERROR_EMPTY_MUXWAIT;
  // Only a wait for any record reports a user value; a wait for all leaves it as the caller set
  // it.
  return (list.attr & DCMW_WAIT_ALL) != 0 ? tryAll(list) : tryAny(list, user);
}

APIRET wait(MuxWaitState& state, ULONG ms, ULONG* user) {
  Snapshot list = snapshotOf(state);
  APIRET rc = tryList(list, user);
  // Satisfied, failed and immediate requests end here without registering on a bell.
  if (rc != ERROR_TIMEOUT || ms == SEM_IMMEDIATE_RETURN) return rc;
  const Deadline deadline = Deadline::after(ms);
  // A ring skips a bell without waiters and does not move it, so the records must be looked at
  // again after registering, as the loop does.
  const BellListener listener(anyShared(list));
  if (!listener.usable()) return ERROR_NOT_ENOUGH_MEMORY;
  const KillableWait killable;
  for (;;) {
    killPoint();
    // The bell is read before the records: a ring after the look moves it.
    const std::uint32_t seen = listener.seq();
    list = snapshotOf(state);
    rc = tryList(list, user);
    if (rc != ERROR_TIMEOUT) return rc;
    // Tested after the records, so a post that arrives just before the deadline still counts.
    if (deadline.passed()) return ERROR_TIMEOUT;
    const Deadline until = anyMutex(list) ? deadline.cappedAfter(kOwnerDeathSliceMs) : deadline;
    // Returns at once if the bell has moved on from seen, so a ring between the look and the sleep
    // is not lost.
    futexWait(listener.bell().seq, seen, until, listener.shared());
  }
}

APIRET add(MuxWaitState& state, const SEMRECORD& record) {
  const bool sharedList = (state.attr & DC_SEM_SHARED) != 0;
  // Looked up before the lock is taken, which keeps the locked part short.
  if (const APIRET rc = checkRecord(record, sharedList); rc != NO_ERROR) return rc;
  APIRET rc = NO_ERROR;
  {
    const SharedLockHold hold(state.lock);
    // A full list is reported before a duplicate, as the loop stops on any error.
    if (state.count >= DCMW_MAX_SEMRECORDS) rc = ERROR_TOO_MANY_SEMAPHORES;
    for (ULONG i = 0; i < state.count && rc == NO_ERROR; ++i) {
      if (state.records[i].hsemCur == record.hsemCur) rc = ERROR_DUPLICATE_HANDLE;
    }
    if (rc == NO_ERROR) state.records[state.count++] = record;
  }
  // Waiters look at the list again.
  if (rc == NO_ERROR) ringFor(sharedList);
  return rc;
}

// Matches the stored handle without looking it up, so the record of a semaphore already closed can
// still be removed.
APIRET remove(MuxWaitState& state, HSEM hsem) {
  bool present = false;
  {
    const SharedLockHold hold(state.lock);
    SEMRECORD* end = state.records + std::min<ULONG>(state.count, DCMW_MAX_SEMRECORDS);
    SEMRECORD* found =
        std::find_if(state.records, end, [hsem](const SEMRECORD& r) { return r.hsemCur == hsem; });
    present = found != end;
    if (present) {
      // Closes the gap and keeps the order that tryAny depends on: removing B from A, B, C moves C
      // down and leaves a count of 2.
      std::copy(found + 1, end, found);
      state.count = static_cast<std::uint32_t>(end - state.records) - 1;
    }
  }
  if (!present) return ERROR_INVALID_HANDLE;
  // Removal can end a wait: the last unready record of a wait for all may be gone, or the list may
  // now be empty.
  ringFor((state.attr & DC_SEM_SHARED) != 0);
  return NO_ERROR;
}

APIRET query(MuxWaitState& state, ULONG* count, SEMRECORD* records, ULONG* attr) {
  const Snapshot list = snapshotOf(state);
  // On entry the count is the caller's room, on return the list's length. It is written even when
  // the room is too small, so the caller can retry with enough.
  const ULONG room = *count;
  *count = list.count;
  if (room < list.count) return ERROR_INVALID_PARAMETER;
  std::copy_n(list.records, list.count, records);
  *attr = list.attr;
  return NO_ERROR;
}

}  // namespace
}  // namespace platform::detail

using platform::detail::kMuxWaitOps;
using platform::detail::lookupSem;
using platform::detail::MuxWaitState;
using platform::detail::SemKind;

APIRET DosCreateMuxWaitSem(PCSZ name, PHMUX phmux, ULONG count, SEMRECORD* records, ULONG flAttr) {
  const ULONG mode = flAttr & platform::detail::kModes;
  // Exactly one mode must be given; both or neither is refused.
  if (mode != DCMW_WAIT_ANY && mode != DCMW_WAIT_ALL) return ERROR_INVALID_PARAMETER;
  if (count > DCMW_MAX_SEMRECORDS) return ERROR_TOO_MANY_SEMAPHORES;
  if (count != 0 && records == nullptr) return ERROR_INVALID_PARAMETER;
  // A named list is shared even without the flag, and its records must then be shared as well.
  const bool shared = name != nullptr || (flAttr & DC_SEM_SHARED) != 0;
  if (const APIRET rc = platform::detail::checkRecords(count, records, shared); rc != NO_ERROR)
    return rc;
  const platform::detail::MuxWaitInit init{count, records, mode};
  // The mode bits travel in init, because createSem refuses every flag but DC_SEM_SHARED.
  return platform::detail::createSem(kMuxWaitOps, name, flAttr & ~platform::detail::kModes, &init,
                                     phmux);
}

APIRET DosOpenMuxWaitSem(PCSZ name, PHMUX phmux) {
  return platform::detail::openSem(kMuxWaitOps, name, phmux);
}

APIRET DosCloseMuxWaitSem(HMUX hmux) { return platform::detail::closeSem(kMuxWaitOps, hmux); }

APIRET DosAddMuxWaitSem(HMUX hmux, SEMRECORD* record) {
  if (record == nullptr) return ERROR_INVALID_PARAMETER;
  const auto ref = lookupSem(hmux, SemKind::MuxWait);
  if (!ref) return ref.rc();
  return platform::detail::add(ref.state<MuxWaitState>(), *record);
}

APIRET DosDeleteMuxWaitSem(HMUX hmux, HSEM hsem) {
  const auto ref = lookupSem(hmux, SemKind::MuxWait);
  if (!ref) return ref.rc();
  return platform::detail::remove(ref.state<MuxWaitState>(), hsem);
}

APIRET DosWaitMuxWaitSem(HMUX hmux, ULONG ms, PULONG user) {
  if (user == nullptr) return ERROR_INVALID_PARAMETER;
  *user = 0;
  // Held for the whole wait, so a close from another thread of this process answers
  // ERROR_SEM_BUSY.
  const auto ref = lookupSem(hmux, SemKind::MuxWait);
  if (!ref) return ref.rc();
  return platform::detail::wait(ref.state<MuxWaitState>(), ms, user);
}

APIRET DosQueryMuxWaitSem(HMUX hmux, PULONG count, SEMRECORD* records, PULONG attr) {
  if (count == nullptr || records == nullptr || attr == nullptr) return ERROR_INVALID_PARAMETER;
  const auto ref = lookupSem(hmux, SemKind::MuxWait);
  if (!ref) return ref.rc();
  return platform::detail::query(ref.state<MuxWaitState>(), count, records, attr);
}
