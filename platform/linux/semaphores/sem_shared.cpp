// Named and shared semaphores: state in a namespace entry's payload.
//
// The namespace resolves handles lock-free; this file adds what semaphores
// need on top: a count of this process's calls in progress per entry, so a
// close while one of our threads still waits answers ERROR_SEM_BUSY instead
// of pulling the state from under it.
#include "semaphores/sem_shared.h"

#include <array>

#include "internal/namespace.h"

namespace platform::detail {
namespace {

static_assert(sizeof(MuxWaitState) <= ns::kPayloadBytes);
static_assert(sizeof(MutexState) <= ns::kPayloadBytes);

struct InUse {
  std::atomic<std::uint32_t> users{0};
  std::atomic<std::uint32_t> closing{0};  // the handle being closed, else 0
};
std::array<InUse, ns::kMaxEntries> inUse;

InUse& inUseOf(HSEM handle) { return inUse[ns::handleIndex(handle)]; }

ns::Kind nsKind(SemKind kind) {
  switch (kind) {
    case SemKind::Event:
      return ns::Kind::Event;
    case SemKind::Mutex:
      return ns::Kind::Mutex;
    case SemKind::MuxWait:
      break;
  }
  return ns::Kind::MuxWait;
}

bool semKind(ns::Kind kind, SemKind* out) {
  switch (kind) {
    case ns::Kind::Event:
      *out = SemKind::Event;
      return true;
    case ns::Kind::Mutex:
      *out = SemKind::Mutex;
      return true;
    case ns::Kind::MuxWait:
      *out = SemKind::MuxWait;
      return true;
    default:
      return false;
  }
}

struct InitCall {
  const SemOps* ops;
  const void* arg;
};

APIRET initPayload(void* payload, const void* arg) {
  const auto& call = *static_cast<const InitCall*>(arg);
  return call.ops->init(payload, true, call.arg);
}

// The namespace calls back with the state only; the kind picks the teardown.
template <SemKind kKind>
void finalize(void* state);
template <>
void finalize<SemKind::Event>(void* state) {
  static_cast<EventState*>(state)->~EventState();
}
template <>
void finalize<SemKind::Mutex>(void* state) {
  static_cast<MutexState*>(state)->~MutexState();
}
template <>
void finalize<SemKind::MuxWait>(void* state) {
  static_cast<MuxWaitState*>(state)->~MuxWaitState();
}

ns::FinalizeFn finalizerOf(SemKind kind) {
  switch (kind) {
    case SemKind::Event:
      return finalize<SemKind::Event>;
    case SemKind::Mutex:
      return finalize<SemKind::Mutex>;
    case SemKind::MuxWait:
      break;
  }
  return finalize<SemKind::MuxWait>;
}

}  // namespace

APIRET createShared(const SemOps& ops, PCSZ name, const void* arg, HSEM* handle) {
  const InitCall call{&ops, arg};
  ns::CreateRequest request{nsKind(ops.kind), name, true, nullptr, initPayload, &call};
  return ns::create(request, handle, nullptr);
}

APIRET openSharedByName(const SemOps& ops, PCSZ name, HSEM* handle) {
  return ns::open(nsKind(ops.kind), name, ERROR_SEM_NOT_FOUND, handle, nullptr);
}

APIRET openSharedByHandle(const SemOps& ops, HSEM handle) {
  return ns::openHandle(nsKind(ops.kind), handle, nullptr);
}

APIRET closeShared(const SemOps& ops, HSEM handle) {
  void* state = ns::resolve(nsKind(ops.kind), handle);
  if (state == nullptr) return ERROR_INVALID_HANDLE;
  InUse& use = inUseOf(handle);
  std::uint32_t idle = 0;
  if (!use.closing.compare_exchange_strong(idle, handle)) return ERROR_SEM_BUSY;
  // Marked first, then counted: a call that starts now sees the mark.
  APIRET rc = use.users.load() != 0 ? ERROR_SEM_BUSY : ops.closable(state, true);
  if (rc == NO_ERROR) rc = ns::close(nsKind(ops.kind), handle, nullptr, finalizerOf(ops.kind));
  use.closing.store(0);
  return rc;
}

SemRef findShared(HSEM handle, const SemKind* kind) {
  InUse& use = inUseOf(handle);
  use.users.fetch_add(1);
  ns::Kind found{};
  void* state = use.closing.load() == handle ? nullptr : ns::resolveAny(handle, &found);
  SemKind semKindFound{};
  if (state == nullptr || !semKind(found, &semKindFound) ||
      (kind != nullptr && semKindFound != *kind)) {
    use.users.fetch_sub(1);
    return ERROR_INVALID_HANDLE;
  }
  return SemRef(semKindFound, state, true, &use.users);
}

Bell* sharedBell() noexcept { return ns::bell(); }

}  // namespace platform::detail
