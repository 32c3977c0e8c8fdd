// Named and shared semaphores between real processes.
#include <signal.h>
#include <unistd.h>

#include <string>

#include "child.h"
#include "gtest/gtest.h"
#include "platform/dosprocess.h"
#include "platform/dossemaphores.h"

namespace {

using testing_support::ChildProcess;

// Spawns child processes that open the parent's semaphores, either by name or by a handle passed
// as decimal text, and checks what each side sees. A child runs one KARVO_CHILD body, picked by
// name, and returns the first failing API code as its exit status, so 0 means that its whole chain
// succeeded. The processes keep in step through the semaphores themselves, and the waits have
// limits so that a broken hand-off fails instead of hanging.
HSEM handleArg(const std::string& text) { return static_cast<HSEM>(std::stoul(text)); }

KARVO_CHILD(postNamedEvent) {
  HEV hev = 0;
  APIRET rc = DosOpenEventSem(args.at(0).c_str(), &hev);
  // Each step runs only while rc is still NO_ERROR, so the exit status names the first call that
  // failed.
  if (rc == NO_ERROR) rc = DosPostEventSem(hev);
  if (rc == NO_ERROR) rc = DosCloseEventSem(hev);
  return static_cast<int>(rc);
}

KARVO_CHILD(postEventByHandle) {
  HEV hev = handleArg(args.at(0));
  // With a null name the handle is an input: hev already holds the parent's value when the call is
  // made.
  APIRET rc = DosOpenEventSem(nullptr, &hev);
  if (rc == NO_ERROR) rc = DosPostEventSem(hev);
  if (rc == NO_ERROR) rc = DosCloseEventSem(hev);
  return static_cast<int>(rc);
}

// Takes the named mutex, says so through the named event, then waits to be killed.
KARVO_CHILD(holdMutex) {
  HMTX hmtx = 0;
  HEV ready = 0;
  APIRET rc = DosOpenMutexSem(args.at(0).c_str(), &hmtx);
  if (rc == NO_ERROR) rc = DosOpenEventSem(args.at(1).c_str(), &ready);
  if (rc == NO_ERROR) rc = DosRequestMutexSem(hmtx, 5000);
  // Posted only once the mutex is owned, so the parent can rely on the ownership as soon as its
  // wait returns.
  if (rc == NO_ERROR) rc = DosPostEventSem(ready);
  if (rc != NO_ERROR) return static_cast<int>(rc);
  // Keeps the mutex owned while the parent inspects it and sends the kill. Reaching the 99 below
  // means that the kill did not come within 30 seconds.
  DosSleep(30000);
  return 99;
}

// Takes the mutex (by handle), then releases it once the event (by handle) is posted.
KARVO_CHILD(releaseMutexOnEvent) {
  HMTX hmtx = handleArg(args.at(0));
  HEV go = handleArg(args.at(1));
  APIRET rc = DosOpenMutexSem(nullptr, &hmtx);
  if (rc == NO_ERROR) rc = DosOpenEventSem(nullptr, &go);
  if (rc == NO_ERROR) rc = DosRequestMutexSem(hmtx, 5000);
  if (rc == NO_ERROR) rc = DosWaitEventSem(go, 10000);
  if (rc == NO_ERROR) rc = DosReleaseMutexSem(hmtx);
  return static_cast<int>(rc);
}

TEST(NamedEventSem, PostedByAnotherProcess) {
  const char* name = "\\SEM32\\karvo\\posted-by-child";
  HEV hev = 0;
  ASSERT_EQ(DosCreateEventSem(name, &hev, 0, FALSE32), NO_ERROR);
  HEV twin = 0;
  // The name differs from the first only in letter case, and still counts as a duplicate.
  EXPECT_EQ(DosCreateEventSem("\\sem32\\KARVO\\posted-by-child", &twin, 0, FALSE32),
            ERROR_DUPLICATE_NAME);
  auto child = ChildProcess::spawn("postNamedEvent", {name});
  EXPECT_EQ(DosWaitEventSem(hev, 10000), NO_ERROR);
  EXPECT_EQ(child.wait(10000), 0);
  ULONG posts = 0;
  EXPECT_EQ(DosQueryEventSem(hev, &posts), NO_ERROR);
  EXPECT_EQ(posts, 1u);
  EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
  // The child has closed its handle and exited, so the parent's close above was the last one and
  // the name is free.
  EXPECT_EQ(DosOpenEventSem(name, &twin), ERROR_SEM_NOT_FOUND) << "gone with its last close";
}

TEST(NamedEventSem, OpenOfAMissingNameFails) {
  HEV hev = 0;
  EXPECT_EQ(DosOpenEventSem("\\SEM32\\karvo\\nobody", &hev), ERROR_SEM_NOT_FOUND);
  HMTX hmtx = 0;
  EXPECT_EQ(DosOpenMutexSem("\\SEM32\\karvo\\nobody", &hmtx), ERROR_SEM_NOT_FOUND);
}

TEST(SharedEventSem, OpenedByHandleInAnotherProcess) {
  HEV hev = 0;
  ASSERT_EQ(DosCreateEventSem(nullptr, &hev, DC_SEM_SHARED, FALSE32), NO_ERROR);
  auto child = ChildProcess::spawn("postEventByHandle", {std::to_string(hev)});
  EXPECT_EQ(DosWaitEventSem(hev, 10000), NO_ERROR);
  EXPECT_EQ(child.wait(10000), 0);
  EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
  EXPECT_EQ(DosPostEventSem(hev), ERROR_INVALID_HANDLE);
}

TEST(SharedMutexSem, OwnerKilledGivesOwnerDiedThenWorks) {
  const char* mutexName = "\\SEM32\\karvo\\killed-owner";
  const char* readyName = "\\SEM32\\karvo\\killed-owner-ready";
  HMTX hmtx = 0;
  HEV ready = 0;
  ASSERT_EQ(DosCreateMutexSem(mutexName, &hmtx, 0, FALSE32), NO_ERROR);
  ASSERT_EQ(DosCreateEventSem(readyName, &ready, 0, FALSE32), NO_ERROR);
  auto child = ChildProcess::spawn("holdMutex", {mutexName, readyName});
  ASSERT_EQ(DosWaitEventSem(ready, 10000), NO_ERROR);
  PID owner = 0;
  ULONG count = 0;
  ASSERT_EQ(DosQueryMutexSem(hmtx, &owner, nullptr, &count), NO_ERROR);
  EXPECT_EQ(owner, static_cast<PID>(child.pid()));
  // The child owns the mutex, so a request with a zero limit times out at once.
  EXPECT_EQ(DosRequestMutexSem(hmtx, 0), ERROR_TIMEOUT);
  child.kill(SIGKILL);
  // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(child.wait(10000), 128 + SIGKILL);

  // This code still grants the mutex: the query below shows this process as owner with a count of
  // 1, so a release is due as after a normal request.
  EXPECT_EQ(DosRequestMutexSem(hmtx, 5000), ERROR_SEM_OWNER_DIED);
  ASSERT_EQ(DosQueryMutexSem(hmtx, &owner, nullptr, &count), NO_ERROR);
  EXPECT_EQ(owner, static_cast<PID>(getpid()));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
  EXPECT_EQ(DosRequestMutexSem(hmtx, 0), NO_ERROR) << "usable again";
  EXPECT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
  EXPECT_EQ(DosCloseMutexSem(hmtx), NO_ERROR);
  EXPECT_EQ(DosCloseEventSem(ready), NO_ERROR);
}

TEST(SharedMutexSem, BlockedRequesterWakesOnReleaseInAnotherProcess) {
  HMTX hmtx = 0;
  HEV go = 0;
  ASSERT_EQ(DosCreateMutexSem(nullptr, &hmtx, DC_SEM_SHARED, FALSE32), NO_ERROR);
  ASSERT_EQ(DosCreateEventSem(nullptr, &go, DC_SEM_SHARED, FALSE32), NO_ERROR);
  auto child =
      ChildProcess::spawn("releaseMutexOnEvent", {std::to_string(hmtx), std::to_string(go)});
  // Wait until the child owns it, then let it go and block on it.
  ULONG count = 0;
  // Polls for up to 5000 rounds of at least 1 ms until the child's request shows in the count.
  // Requesting the mutex earlier could take it before the child does, and the test would not see a
  // release by another process.
  for (int i = 0; i < 5000 && count == 0; ++i) {
    ASSERT_EQ(DosQueryMutexSem(hmtx, nullptr, nullptr, &count), NO_ERROR);
    if (count == 0) DosSleep(1);
  }
  ASSERT_EQ(count, 1u);
  ASSERT_EQ(DosPostEventSem(go), NO_ERROR);
  EXPECT_EQ(DosRequestMutexSem(hmtx, 10000), NO_ERROR);
  EXPECT_EQ(child.wait(10000), 0);
  EXPECT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
  EXPECT_EQ(DosCloseMutexSem(hmtx), NO_ERROR);
  EXPECT_EQ(DosCloseEventSem(go), NO_ERROR);
}

}  // namespace
