// The semaphore classes between real processes.
#include <signal.h>
#include <unistd.h>

#include <string>

#include "child.h"
#include "gtest/gtest.h"
#include "nlos2bas/semaphore.h"
#include "platform/dosprocess.h"

namespace {

using testing_support::ChildProcess;

ULONG number(const std::string& text) { return static_cast<ULONG>(std::stoul(text)); }

// Posts an event given by name, or by handle when the argument is a number.
KARVO_CHILD(classPostEvent) {
  NEventSem event;
  const std::string& which = args.at(0);
  // A name needs at least one character that is not a digit, or it is taken for a handle.
  const bool byHandle = which.find_first_not_of("0123456789") == std::string::npos;
  STATUS status = byHandle ? event.open(nullptr, number(which)) : event.open(which.c_str(), 0);
  // An event opened by handle has no name; exit code 200 reports one that shows up anyway.
  if (status == 0 && byHandle && event.fullName()[0] != '\0') return 200;
  if (status == 0) status = event.post();
  // An exit code carries 8 bits, so a nonzero origin is cut to its low byte. This is how the
  // parent gets to see ERROR_INVALID_HANDLE.
  return static_cast<int>(statusOrigin(status) != 0 ? statusOrigin(status) & 0xFF : status);
}

// Owns the named mutex, says so, and waits to be killed.
KARVO_CHILD(classHoldMutex) {
  NMutexSem mutex;
  NEventSem ready;
  if (mutex.open(args.at(0).c_str(), 0) != 0 || ready.open(args.at(1).c_str(), 0) != 0) return 1;
  // ready is posted after the mutex is owned, so the parent cannot kill this process too early.
  // The sleep outlasts the parent's wait of 10 seconds; exit code 3 means that no kill came.
  if (mutex.request(5000) != 0 || ready.post() != 0) return 2;
  DosSleep(30000);
  return 3;
}

// Takes the mutex by handle, posts `held`, releases it once `go` is posted,
// then posts the event `last`.
KARVO_CHILD(classReleaseThenPost) {
  NMutexSem mutex;
  NEventSem held;
  NEventSem go;
  NEventSem last;
  if (mutex.open(nullptr, number(args.at(0))) != 0 || held.open(nullptr, number(args.at(1))) != 0 ||
      go.open(nullptr, number(args.at(2))) != 0 || last.open(nullptr, number(args.at(3))) != 0)
    return 1;
  if (mutex.request(5000) != 0 || held.post() != 0) return 2;
  // The mutex is released before last is posted, so a wait for both can end as soon as last is up.
  if (go.wait(10000) != 0 || mutex.release() != 0) return 3;
  return last.post() == 0 ? 0 : 4;
}

TEST(SemaphoreProcesses, NamedEventPostedByAChild) {
  NEventSem event;
  ASSERT_EQ(event.create("karvo-class-named", FALSE32, FALSE32), 0u);
  auto child = ChildProcess::spawn("classPostEvent", {event.givenName()});
  EXPECT_EQ(event.wait(10000), 0u);
  EXPECT_EQ(child.wait(10000), 0);
}

TEST(SemaphoreProcesses, UnnamedSharedEventOpenedByHandleInAChild) {
  NEventSem event;
  // The second argument makes the event shared, which is what lets its handle number work in
  // another process.
  ASSERT_EQ(event.create(FALSE32, TRUE32), 0u);
  auto child = ChildProcess::spawn("classPostEvent", {std::to_string(event.handle())});
  EXPECT_EQ(event.wait(10000), 0u);
  EXPECT_EQ(child.wait(10000), 0);
}

TEST(SemaphoreProcesses, PrivateEventIsNotOpenedByHandleInAChild) {
  NEventSem event;
  ASSERT_EQ(event.create(FALSE32, FALSE32), 0u);
  auto child = ChildProcess::spawn("classPostEvent", {std::to_string(event.handle())});
  EXPECT_EQ(child.wait(10000), static_cast<int>(ERROR_INVALID_HANDLE));
}

TEST(SemaphoreProcesses, MutexOfAKilledOwnerGives105ThenWorks) {
  NMutexSem mutex;
  NEventSem ready;
  ASSERT_EQ(mutex.create("karvo-class-killed", FALSE32, FALSE32), 0u);
  ASSERT_EQ(ready.create("karvo-class-killed-ready", FALSE32, FALSE32), 0u);
  auto child =
      ChildProcess::spawn("classHoldMutex", {"karvo-class-killed", "karvo-class-killed-ready"});
  ASSERT_EQ(ready.wait(10000), 0u);
  child.kill(SIGKILL);
  // The child must be gone before the request below, or its mutex would still have a living owner.
  ASSERT_EQ(child.wait(10000), 128 + SIGKILL);
  // The request reports the dead owner and still grants the mutex, which is why the release after
  // it succeeds.
  EXPECT_EQ(mutex.request(5000), systemStatus(ERROR_SEM_OWNER_DIED));
  EXPECT_EQ(mutex.release(), 0u);
  EXPECT_EQ(mutex.request(0), 0u) << "usable again";
  EXPECT_EQ(mutex.close(), 0u) << "close releases first";
}

TEST(SemaphoreProcesses, MuxWaitAnyAndAllOverAnotherProcess) {
  NMutexSem mutex;
  NEventSem held;
  NEventSem go;
  NEventSem last;
  ASSERT_EQ(mutex.create(nullptr, FALSE32, TRUE32), 0u);
  for (NEventSem* event : {&held, &go, &last}) ASSERT_EQ(event->create(FALSE32, TRUE32), 0u);
  NMuxWaitSem any;
  NMuxWaitSem all;
  // The number in a pair comes back as user when that semaphore ends the wait, and the null
  // pointer ends the list. Here held gives 2, while last would give 1.
  ASSERT_EQ(any.createList(nullptr, DCMW_WAIT_ANY, TRUE32, {{&last, 1}, {&held, 2}, {nullptr, 0}}),
            0u);
  ASSERT_EQ(all.createList(nullptr, DCMW_WAIT_ALL, TRUE32, {{&mutex, 3}, {&last, 4}, {nullptr, 0}}),
            0u);
  auto child = ChildProcess::spawn("classReleaseThenPost",
                                   {std::to_string(mutex.handle()), std::to_string(held.handle()),
                                    std::to_string(go.handle()), std::to_string(last.handle())});
  ULONG user = 0;
  EXPECT_EQ(any.wait(10000, &user), 0u);
  EXPECT_EQ(user, 2u) << "the child holds the mutex";
  // Neither condition is met yet: the child owns the mutex, and it posts last only after go.
  EXPECT_EQ(all.wait(0, &user), nst::TIMED_OUT);
  ASSERT_EQ(go.post(), 0u);
  EXPECT_EQ(all.wait(10000, &user), 0u);
  ULONG count = 0;
  ASSERT_EQ(mutex.query(&count, nullptr, nullptr), 0u);
  EXPECT_EQ(count, 1u) << "wait-all took the mutex";
  EXPECT_EQ(child.wait(10000), 0);
}

}  // namespace
