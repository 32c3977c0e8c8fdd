// The system namespace: handles, names, openers across real processes,
// reclaim of dead openers and repair after a death under the registry lock.
#include "internal/namespace.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "child.h"
#include "gtest/gtest.h"
#include "platform/dosmemory.h"
#include "platform/dosqueues.h"

namespace ns = platform::ns;
using testing_support::ChildProcess;

namespace {

// Payload of the shared entries in these tests. The creator fills it through initCounter, and
// other openers reach the same bytes through the state pointer they get from open or resolve.
struct Counter {
  std::uint32_t value;
};

// Init callback for createShared. It copies the number out of the creator's memory instead of
// keeping the pointer, which would mean nothing in another process.
APIRET initCounter(void* payload, const void* arg) {
  static_cast<Counter*>(payload)->value = *static_cast<const std::uint32_t*>(arg);
  return NO_ERROR;
}

// Makes a shared entry, unnamed when name is null. initArg points to the by-value parameter, so
// the callback has to run before create returns. A failure is only recorded by EXPECT_EQ, so
// callers that cannot go on without the entry check the handle against 0 themselves.
std::uint32_t createShared(ns::Kind kind, const char* name, std::uint32_t value = 0) {
  ns::CreateRequest request{kind, name, true};
  request.init = initCounter;
  request.initArg = &value;
  std::uint32_t handle = 0;
  EXPECT_EQ(ns::create(request, &handle, nullptr), NO_ERROR);
  return handle;
}

}  // namespace

TEST(NamespaceHandles, CodecKeepsIndexAndGenerationAndNeverGivesZero) {
  EXPECT_EQ(ns::handleIndex(ns::makeHandle(5, 7)), 5u);
  EXPECT_EQ(ns::handleGeneration(ns::makeHandle(5, 7)), 7u);
  // Index 0 is the case in which an encoding could most easily collapse to 0, the value the tests
  // use for "no handle".
  EXPECT_NE(ns::makeHandle(0, 1), 0u);
  // With both fields at their maximum, bits of the index that spilled into the generation, or a
  // generation cut short, would show here.
  EXPECT_EQ(ns::handleGeneration(ns::makeHandle(ns::kMaxEntries - 1, ns::kMaxGeneration)),
            ns::kMaxGeneration);
}

TEST(NamespaceHandles, StaleHandleIsRefusedAfterTheEntryIsReused) {
  const std::uint32_t first = createShared(ns::Kind::Event, nullptr);
  bool last = false;
  // The creator is the only opener, so this one close ends the entry and frees its slot for the
  // next create.
  ASSERT_EQ(ns::close(ns::Kind::Event, first, &last), NO_ERROR);
  EXPECT_TRUE(last);
  const std::uint32_t second = createShared(ns::Kind::Event, nullptr);
  // Holds whether or not the slot is taken again: with the same index, the generation has to
  // differ.
  EXPECT_NE(first, second);
  EXPECT_EQ(ns::resolve(ns::Kind::Event, first), nullptr);
  EXPECT_EQ(ns::openHandle(ns::Kind::Event, first, nullptr), ERROR_INVALID_HANDLE);
  // Closing through the stale handle must fail as well, or it would take away an opening of the
  // new entry. The pointer to last may be left out.
  EXPECT_EQ(ns::close(ns::Kind::Event, first), ERROR_INVALID_HANDLE);
  EXPECT_NE(ns::resolve(ns::Kind::Event, second), nullptr);
  EXPECT_EQ(ns::resolve(ns::Kind::Mutex, second), nullptr);  // wrong kind
  EXPECT_EQ(ns::close(ns::Kind::Event, second), NO_ERROR);
}

TEST(NamespaceHandles, PrivateEntryKeepsTheCallersState) {
  int state = 0;
  // A private entry (shared is false) gets no payload of its own: the last field hands over the
  // caller's object, and create and resolve give that same address back.
  ns::CreateRequest request{ns::Kind::Mutex, nullptr, false, &state};
  std::uint32_t handle = 0;
  void* where = nullptr;
  ASSERT_EQ(ns::create(request, &handle, &where), NO_ERROR);
  EXPECT_EQ(where, &state);
  EXPECT_EQ(ns::resolve(ns::Kind::Mutex, handle), &state);
  EXPECT_FALSE(ns::isShared(handle));
  // Opening by handle is for shared entries, so a private one is refused even in the process that
  // made it.
  EXPECT_EQ(ns::openHandle(ns::Kind::Mutex, handle, nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(ns::close(ns::Kind::Mutex, handle), NO_ERROR);
}

TEST(NamespaceNames, OpenFindsNamesWithoutRegardToCase) {
  const std::uint32_t handle = createShared(ns::Kind::Event, "\\SEM32\\Mixed.Case", 41);
  std::uint32_t opened = 0;
  void* state = nullptr;
  // The open adds a second opening to the same entry and returns the same handle number, which is
  // why the handle is closed twice below. The 41 read through state shows that the payload was not
  // initialised again.
  ASSERT_EQ(ns::open(ns::Kind::Event, "\\sem32\\MIXED.case", ERROR_SEM_NOT_FOUND, &opened, &state),
            NO_ERROR);
  EXPECT_EQ(opened, handle);
  EXPECT_EQ(static_cast<Counter*>(state)->value, 41u);
  // Names are unique across kinds: a mutex cannot take the name of an event, even in another
  // spelling.
  ns::CreateRequest again{ns::Kind::Mutex, "\\sem32\\mixed.case", true};
  std::uint32_t dummy = 0;
  EXPECT_EQ(ns::create(again, &dummy, nullptr), ERROR_DUPLICATE_NAME);
  // The name exists but belongs to an event, so the answer is ERROR_INVALID_HANDLE. The not-found
  // code passed in comes back only when no entry has the name, as in the next check.
  EXPECT_EQ(ns::open(ns::Kind::Mutex, "\\SEM32\\MIXED.CASE", ERROR_SEM_NOT_FOUND, &dummy, nullptr),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(ns::open(ns::Kind::Event, "\\SEM32\\NONE", ERROR_SEM_NOT_FOUND, &dummy, nullptr),
            ERROR_SEM_NOT_FOUND);
  // Opens nest: two closes, the second one the last.
  bool last = true;
  // last starts as true, so the false expected below must have been written by close.
  EXPECT_EQ(ns::close(ns::Kind::Event, handle, &last), NO_ERROR);
  EXPECT_FALSE(last);
  EXPECT_EQ(ns::close(ns::Kind::Event, handle, &last), NO_ERROR);
  EXPECT_TRUE(last);
  // The name goes away with the last close.
  EXPECT_EQ(ns::open(ns::Kind::Event, "\\SEM32\\MIXED.CASE", ERROR_SEM_NOT_FOUND, &dummy, nullptr),
            ERROR_SEM_NOT_FOUND);
}

TEST(NamespaceNames, OverlongNameIsInvalid) {
  // One character more than the limit, the shortest name that must be refused.
  const std::string name(ns::kMaxNameLength + 1, 'x');
  ns::CreateRequest request{ns::Kind::Queue, name.c_str(), true};
  std::uint32_t handle = 0;
  EXPECT_EQ(ns::create(request, &handle, nullptr), ERROR_INVALID_NAME);
}

TEST(NamespaceBell, RingAdvancesTheSequence) {
  ns::Bell* bell = ns::bell();
  ASSERT_NE(bell, nullptr);
  // The exact step of one holds only while nothing else rings this bell between the two loads.
  const std::uint32_t before = bell->seq.load();
  ns::ring();
  EXPECT_EQ(bell->seq.load(), before + 1);
}

// ---- across processes ----

KARVO_CHILD(nsOpenAndAdd) {
  // Each step that can fail has its own exit code (2 open, 3 extent, 4 close), so the parent's
  // check of wait shows where the child stopped.
  std::uint32_t handle = 0;
  void* state = nullptr;
  if (ns::open(ns::Kind::Queue, args.at(0).c_str(), ERROR_QUE_NAME_NOT_EXIST, &handle, &state) !=
      NO_ERROR) {
    return 2;
  }
  // A plain increment is enough because the parent does not touch the counter again until this
  // child has ended.
  static_cast<Counter*>(state)->value += 1;
  // Zero going in asks for the extent as it already exists; mapExtent reports its size, which must
  // be the 8192 the parent chose.
  std::size_t bytes = 0;
  void* extent = nullptr;
  if (ns::mapExtent(handle, &bytes, &extent) != NO_ERROR || bytes != 8192) return 3;
  // Writes into the second half of the 8192 bytes, so the test shows that more than the first 4096
  // are shared.
  std::strcpy(static_cast<char*>(extent) + 4096, "from the child");
  return ns::close(ns::Kind::Queue, handle) == NO_ERROR ? 0 : 4;
}

TEST(NamespaceProcesses, AnotherProcessSharesPayloadAndExtent) {
  const std::uint32_t handle = createShared(ns::Kind::Queue, "\\QUEUES\\SHARED", 10);
  // The size goes in as a request here, because this first mapping creates the extent. It must
  // come before the spawn, since the child expects to find it.
  std::size_t bytes = 8192;
  void* extent = nullptr;
  ASSERT_EQ(ns::mapExtent(handle, &bytes, &extent), NO_ERROR);
  ChildProcess child = ChildProcess::spawn("nsOpenAndAdd", {"\\queues\\shared"});
  ASSERT_EQ(child.wait(10000), 0);
  // 10 from createShared plus 1 from the child.
  EXPECT_EQ(static_cast<Counter*>(ns::resolve(ns::Kind::Queue, handle))->value, 11u);
  EXPECT_STREQ(static_cast<char*>(extent) + 4096, "from the child");
  EXPECT_EQ(ns::close(ns::Kind::Queue, handle), NO_ERROR);
}

KARVO_CHILD(nsOpenByHandle) {
  // The handle travels as decimal text, and the same number must be valid in this process without
  // any name.
  const auto handle = static_cast<std::uint32_t>(std::stoul(args.at(0)));
  const APIRET rc = ns::openHandle(ns::Kind::Event, handle, nullptr);
  if (rc != NO_ERROR) return static_cast<int>(rc);
  // 99 tells a handle that opened but does not resolve from a refusal, whose status is itself the
  // exit code.
  return ns::resolve(ns::Kind::Event, handle) != nullptr ? 0 : 99;
}

TEST(NamespaceProcesses, SharedHandleOpensElsewherePrivateHandleDoesNot) {
  const std::uint32_t shared = createShared(ns::Kind::Event, nullptr);
  int state = 0;
  // The state lives in this process's own memory, so its address would be useless elsewhere. That
  // is why the second child must be refused.
  ns::CreateRequest request{ns::Kind::Event, nullptr, false, &state};
  std::uint32_t mine = 0;
  ASSERT_EQ(ns::create(request, &mine, nullptr), NO_ERROR);
  ChildProcess good = ChildProcess::spawn("nsOpenByHandle", {std::to_string(shared)});
  ChildProcess bad = ChildProcess::spawn("nsOpenByHandle", {std::to_string(mine)});
  EXPECT_EQ(good.wait(10000), 0);
  EXPECT_EQ(bad.wait(10000), static_cast<int>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(ns::close(ns::Kind::Event, shared), NO_ERROR);
  EXPECT_EQ(ns::close(ns::Kind::Event, mine), NO_ERROR);
}

KARVO_CHILD(nsCreateAndLeave) {
  std::uint32_t handle = 0;
  ns::CreateRequest request{ns::Kind::Event, args.at(0).c_str(), true};
  if (ns::create(request, &handle, nullptr) != NO_ERROR) return 2;
  // A second argument, whatever its text, selects the stop. The entry is already made by then, so
  // a parent that sees the child stopped knows there is something to reclaim.
  if (args.size() > 1) raise(SIGSTOP);  // to be killed
  return 0;                             // ends without closing
}

TEST(NamespaceProcesses, EntriesOfDeadOpenersAreReclaimed) {
  // Counted before either child starts, so entries they leave behind would show up in the
  // difference.
  const std::uint32_t before = ns::liveEntriesForTest();
  ChildProcess exited = ChildProcess::spawn("nsCreateAndLeave", {"\\SEM32\\LEFT"});
  ASSERT_EQ(exited.wait(10000), 0);
  ChildProcess killed = ChildProcess::spawn("nsCreateAndLeave", {"\\SEM32\\KILLED", "stop"});
  ASSERT_TRUE(testing_support::waitUntilStopped(killed.pid(), 10000));
  killed.kill(SIGKILL);
  // A death by signal is reported as 128 plus the signal number: 128 + 9 = 137 for SIGKILL.
  ASSERT_EQ(killed.wait(10000), 128 + SIGKILL);
  std::uint32_t handle = 0;
  EXPECT_EQ(ns::open(ns::Kind::Event, "\\SEM32\\LEFT", ERROR_SEM_NOT_FOUND, &handle, nullptr),
            ERROR_SEM_NOT_FOUND);
  // Creates the killed child's name without looking it up first, so create itself must not take
  // the dead opener's entry for a duplicate.
  const std::uint32_t again = createShared(ns::Kind::Event, "\\SEM32\\KILLED");
  EXPECT_NE(again, 0u);
  // Only the new entry is added: a leftover of either child would make the difference 2 or more.
  EXPECT_EQ(ns::liveEntriesForTest(), before + 1);
  EXPECT_EQ(ns::close(ns::Kind::Event, again), NO_ERROR);
}

KARVO_CHILD(nsStopWhileCreating) {
  // The hook runs inside create, so the process stops with its entry half made and the parent can
  // kill it at exactly that point.
  ns::setCreatePauseHookForTest([] { raise(SIGSTOP); });
  std::uint32_t handle = 0;
  ns::CreateRequest request{ns::Kind::Mutex, "\\SEM32\\HALFMADE", true};
  ns::create(request, &handle, nullptr);
  return 1;  // never gets here: killed while stopped
}

TEST(NamespaceProcesses, DeathUnderTheRegistryLockLeavesItUsable) {
  const std::uint32_t before = ns::liveEntriesForTest();
  ChildProcess child = ChildProcess::spawn("nsStopWhileCreating");
  ASSERT_TRUE(testing_support::waitUntilStopped(child.pid(), 10000));
  child.kill(SIGKILL);
  ASSERT_EQ(child.wait(10000), 128 + SIGKILL);
  // The lock is free again and the half-made entry is gone.
  EXPECT_EQ(ns::liveEntriesForTest(), before);
  std::uint32_t handle = 0;
  EXPECT_EQ(ns::open(ns::Kind::Mutex, "\\SEM32\\HALFMADE", ERROR_SEM_NOT_FOUND, &handle, nullptr),
            ERROR_SEM_NOT_FOUND);
  // The same name and kind must be free again, so nothing of the half-made entry may still hold
  // the name.
  const std::uint32_t made = createShared(ns::Kind::Mutex, "\\SEM32\\HALFMADE");
  ASSERT_NE(made, 0u);
  EXPECT_EQ(ns::close(ns::Kind::Mutex, made), NO_ERROR);
}

KARVO_CHILD(nsLookFor) {
  std::uint32_t handle = 0;
  // The status becomes the exit code, so 0 means the name was found.
  return static_cast<int>(
      ns::open(ns::Kind::Event, args.at(0).c_str(), ERROR_SEM_NOT_FOUND, &handle, nullptr));
}

TEST(NamespaceProcesses, AnotherNamespaceDoesNotSeeTheNames) {
  const std::uint32_t handle = createShared(ns::Kind::Event, "\\SEM32\\OURS");
  const std::string ours = testing_support::testNamespace();
  // The variable is changed only around this one spawn, as children take their namespace from the
  // environment they inherit.
  setenv("NLOS2_NAMESPACE", (ours + "-other").c_str(), 1);
  ChildProcess elsewhere = ChildProcess::spawn("nsLookFor", {"\\SEM32\\OURS"});
  setenv("NLOS2_NAMESPACE", ours.c_str(), 1);
  // The control: a child in our own namespace does find the name, so the miss of the other one can
  // only come from its namespace.
  ChildProcess here = ChildProcess::spawn("nsLookFor", {"\\SEM32\\OURS"});
  EXPECT_EQ(elsewhere.wait(10000), static_cast<int>(ERROR_SEM_NOT_FOUND));
  EXPECT_EQ(here.wait(10000), 0);
  EXPECT_EQ(ns::close(ns::Kind::Event, handle), NO_ERROR);
}

namespace {

// The shared-memory objects of the test's namespace (its registry aside).
std::set<std::string> namespaceObjects() {
  // The name starts with a slash, which directory entries lack. The dot keeps out the registry and
  // sibling namespaces: for "/abc" the prefix "abc." matches "abc.mem.1" but neither "abc" nor
  // "abc-other.mem.1".
  const std::string prefix = testing_support::testNamespace().substr(1) + ".";
  std::set<std::string> found;
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return found;
  while (const dirent* file = readdir(dir)) {
    if (std::strncmp(file->d_name, prefix.c_str(), prefix.size()) == 0) found.insert(file->d_name);
  }
  closedir(dir);
  return found;
}

}  // namespace

// Queue storage (640 KB) and shared memory, left by a process killed
// without closing them.
KARVO_CHILD(nsLeaveStorageAndStop) {
  HQUEUE hq = 0;
  PVOID memory = nullptr;
  APIRET rc = DosCreateQueue(&hq, QUE_FIFO, "\\QUEUES\\LEFT-BEHIND");
  if (rc == NO_ERROR) {
    rc = DosAllocSharedMem(&memory, "\\SHAREMEM\\LEFT-BEHIND", 65536,
                           PAG_READ | PAG_WRITE | PAG_COMMIT);
  }
  if (rc != NO_ERROR) return static_cast<int>(rc);
  // Stops with both objects still open, so that the kill leaves them without any cleanup by their
  // owner.
  raise(SIGSTOP);
  return 0;
}

KARVO_CHILD(nsAttachOnly) { return static_cast<int>(ns::attach()); }

TEST(NamespaceProcesses, WhatADeadProcessLeftIsRemovedWhenTheNextProcessAttaches) {
  HQUEUE mine = 0;
  // Made before the first listing, so this queue's storage belongs to the set that must survive
  // the cleanup.
  ASSERT_EQ(DosCreateQueue(&mine, QUE_FIFO, "\\QUEUES\\KEPT"), NO_ERROR);
  const std::set<std::string> before = namespaceObjects();
  ChildProcess killed = ChildProcess::spawn("nsLeaveStorageAndStop");
  ASSERT_TRUE(testing_support::waitUntilStopped(killed.pid(), 10000));
  killed.kill(SIGKILL);
  ASSERT_EQ(killed.wait(10000), 128 + SIGKILL);
  // The kill alone removes nothing: objects under /dev/shm outlive their process. Both must still
  // be there, or the check after the attach would prove nothing.
  ASSERT_EQ(namespaceObjects().size(), before.size() + 2) << "its queue storage and its memory";

  ChildProcess next = ChildProcess::spawn("nsAttachOnly");
  ASSERT_EQ(next.wait(10000), 0);
  // Compares the names and not just the count, so removing our object while keeping a dead one
  // would fail.
  EXPECT_EQ(namespaceObjects(), before) << "the dead process's objects are gone, ours are kept";
  EXPECT_EQ(DosWriteQueue(mine, 1, 1, nullptr, 0), NO_ERROR) << "our queue still works";
  EXPECT_EQ(DosCloseQueue(mine), NO_ERROR);
}
