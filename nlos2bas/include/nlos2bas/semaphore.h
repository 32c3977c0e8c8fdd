// Event, mutex and muxwait semaphores: the handle hidden, every wait with a
// per-object default limit, every result a library status.
//
// Statuses: 0 success; 35 the name was refused; 36 a required pointer is
// null (or a zero limit); 43 already open; 65 not open; 85 a wait or request
// ran out of time; 81 + (rc << 16) any other failed system call.
//
// No locks are taken: create, open, close, dispose, setTimeout and
// destruction must not overlap with anything else on the same object; once
// open, waits, posts, requests, releases and queries may come from several
// threads at once (one thread waits on an event while another posts it).
#pragma once

#include <atomic>
#include <initializer_list>
#include <span>

#include "nlos2bas/namedobject.h"
#include "nlos2bas/status.h"
#include "platform/dossemaphores.h"
#include "platform/export.h"

NLOS2_API_BEGIN

// Common base: a name of kind nkSem32 ("\SEM32\..."), open while the handle
// is not 0, and the limit used by waits given useObjectTimeout.
class NSemaphore : public NNamedObject {
 public:
  // A wait or request limit that stands for the object's own `timeout`.
  static constexpr ULONG useObjectTimeout = 0xFFFFFFFEu;

  NSemaphore();
  ~NSemaphore() override;
  NSemaphore(const NSemaphore&) = delete;
  NSemaphore& operator=(const NSemaphore&) = delete;

  // The name may change only while the semaphore is not open.
  bool canSetName() const override;
  virtual ULONG handle() const = 0;
  virtual bool isOpen() const = 0;

  // 43 while open (limit unchanged), 36 for 0, else 0.
  STATUS setTimeout(ULONG ms);
  ULONG getTimeout() const { return timeout; }

  // Limit given to semaphores constructed afterwards; values below 32 are
  // refused (false, no change). Set it before other threads construct any.
  static bool setDefaultTimeout(ULONG ms);
  static ULONG getDefaultTimeout();

 protected:
  // Create and open, steps before the system call: 43 when open, 35 when
  // the name is refused; name null makes the object unnamed. *systemName
  // gets the full name, or null for a null name.
  STATUS prepareName(const char* name, PCSZ* systemName);
  // useObjectTimeout replaced by `timeout`.
  ULONG limitFor(ULONG limit) const { return limit == useObjectTimeout ? timeout : limit; }
  // A system result as a status; waitStatus also maps ERROR_TIMEOUT to
  // nst::TIMED_OUT.
  static STATUS callStatus(APIRET rc);
  static STATUS waitStatus(APIRET rc);
  // dispose after a successful close: the name is cleared.
  STATUS disposeAfter(STATUS closed);

 private:
  ULONG timeout;
  static std::atomic<ULONG> defaultTimeout;
};

class NEventSem : public NSemaphore {
 public:
  NEventSem() = default;
  ~NEventSem() override;

  // A new event, posted when initialState is non-zero; shared non-zero makes
  // it reachable from other processes. name null: unnamed.
  STATUS create(const char* name, BOOL32 initialState, BOOL32 shared);
  STATUS create(BOOL32 initialState, BOOL32 shared) {
    return create(nullptr, initialState, shared);
  }
  // By name, or by the handle h of another process's shared event when name is null.
  STATUS open(const char* name, HEV h);
  STATUS close();  // keeps the name
  STATUS dispose() { return disposeAfter(close()); }

  STATUS wait(ULONG limit);
  STATUS post();  // 81 + (ERROR_ALREADY_POSTED << 16) when already posted
  // Stores the posts since the last reset through postCount (may be null),
  // 0 on any failure.
  STATUS reset(ULONG* postCount);
  STATUS query(ULONG* postCount);

  ULONG handle() const override { return hev; }
  bool isOpen() const override { return hev != 0; }

 private:
  HEV hev = 0;
};

class NMutexSem : public NSemaphore {
 public:
  NMutexSem() = default;
  ~NMutexSem() override;

  STATUS create(const char* name, BOOL32 initiallyOwned, BOOL32 shared);
  STATUS open(const char* name, HMTX h);
  // Releases once first (not owning it is no failure), then closes; a
  // refused release is returned and the mutex stays open.
  STATUS close();
  STATUS dispose() { return disposeAfter(close()); }

  STATUS request(ULONG limit);
  STATUS release();
  // requestCount required; owner and ownerThread may be null.
  STATUS query(ULONG* requestCount, PID* owner, TID* ownerThread);

  ULONG handle() const override { return hmtx; }
  bool isOpen() const override { return hmtx != 0; }

 private:
  HMTX hmtx = 0;
};

// One pair of a createList: a semaphore (null ends the list) and its user value.
struct NSemListEntry {
  NSemaphore* semaphore;
  ULONG user;
};

class NMuxWaitSem : public NSemaphore {
 public:
  // Modes: DCMW_WAIT_ANY (2) waits for any record; every other value for all.
  NMuxWaitSem() = default;
  ~NMuxWaitSem() override;

  STATUS create(const char* name, ULONG count, SEMRECORD* records, ULONG mode, BOOL32 shared);
  // The pairs up to the first null semaphore, at most 64 of them; a
  // semaphore that is not open contributes handle 0.
  STATUS createList(const char* name, ULONG mode, BOOL32 shared,
                    std::span<const NSemListEntry> pairs);
  STATUS createList(const char* name, ULONG mode, BOOL32 shared,
                    std::initializer_list<NSemListEntry> pairs) {
    return createList(name, mode, shared,
                      std::span<const NSemListEntry>(pairs.begin(), pairs.size()));
  }
  STATUS open(const char* name, HMUX h);
  STATUS close();
  STATUS dispose() { return disposeAfter(close()); }

  STATUS add(HSEM semaphore, ULONG user);
  STATUS remove(HSEM semaphore);
  // On success stores the user value of the record that ended the wait.
  STATUS wait(ULONG limit, ULONG* user);
  // count gives the room in records and receives the number of records.
  STATUS query(ULONG* count, SEMRECORD* records, ULONG* attributes);

  ULONG handle() const override { return hmux; }
  bool isOpen() const override { return hmux != 0; }

 private:
  HMUX hmux = 0;
};

NLOS2_API_END
