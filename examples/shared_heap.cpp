// A named shared heap and a named event semaphore used by two processes.
//
// The first process creates the heap "\SHAREMEM\EXAMPLE.HEAP" and the event
// "\SEM32\EXAMPLE.DONE", puts a request text into a heap block and starts a
// second process with the block's address. Named shared memory is mapped at
// the same address in every process, so that address is valid there: the
// second process attaches the heap, writes its answer into the block and
// posts the event. The first one waits for the post and reads the answer.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nlos2bas/nlos2bas.h"

extern char** environ;

namespace {

constexpr const char* kHeapName = "EXAMPLE.HEAP";
constexpr const char* kEventName = "EXAMPLE.DONE";
constexpr ULONG kBlockBytes = 64;
constexpr ULONG kWaitMs = 10000;

// The second process: attaches what the first created, answers in place.
int runHelper(const char* addressText) {
  NSharedHeap heap(kHeapName, 1);  // open only: never create a fresh heap here
  NEventSem done;
  if (heap.create(0, 1) != 0 || done.open(kEventName, 0) != 0) return 1;
  auto* block = reinterpret_cast<char*>(std::strtoull(addressText, nullptr, 16));
  for (char* c = block; *c != '\0'; ++c) *c = static_cast<char>(std::toupper(*c));
  const STATUS posted = done.post();
  done.close();
  heap.destroy();  // detaches; the creator's mapping stays
  return posted == 0 ? 0 : 1;
}

pid_t startHelper(const void* block) {
  char address[32];
  std::snprintf(address, sizeof address, "%" PRIxPTR, reinterpret_cast<std::uintptr_t>(block));
  char self[] = "/proc/self/exe";
  char* argv[] = {self, address, nullptr};
  pid_t pid = 0;
  return posix_spawn(&pid, self, nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

int runCreator() {
  NSharedHeap heap(kHeapName, 0);
  NEventSem done;
  // serialize 1: both processes may allocate from the heap at once.
  if (heap.create(64, 1) != 0 || done.create(kEventName, 0, 1) != 0) return 1;
  auto* block = static_cast<char*>(heap.alloc(kBlockBytes));
  if (block == nullptr) return 1;
  std::snprintf(block, kBlockBytes, "hello from process %d", static_cast<int>(getpid()));

  const pid_t helper = startHelper(block);
  if (helper < 0) return 1;
  const STATUS answered = done.wait(kWaitMs);
  int helperStatus = 0;
  waitpid(helper, &helperStatus, 0);
  std::printf("answer: %s (wait status %u)\n", block, answered);

  heap.free(block);
  done.close();
  heap.destroy();
  return answered == 0 && helperStatus == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return argc > 1 ? runHelper(argv[1]) : runCreator(); }
