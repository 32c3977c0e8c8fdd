// What every consumer build runs: one piece of each family, so that a
// missing export, include path or link flag shows up as a build or run error.
#include "check.h"

#include <atomic>
#include <cstdio>

#include "nlos2bas/nlos2bas.h"
#include "platform/doscalls.h"

namespace {

class Worker : public NThreadBase {
 public:
  explicit Worker(NEventSem& done) : NThreadBase(0), done_(done) {}
  ULONG threadEntry() override {
    ran.store(true);
    done_.post();
    return 0;
  }
  std::atomic<bool> ran{false};

 private:
  NEventSem& done_;
};

}  // namespace

int runChecks(const char* who) {
  NEventSem done;
  NSubHeap heap;
  if (done.create(0, 0) != 0 || heap.create(16, 1) != 0) return 1;
  void* block = heap.alloc(100);
  const bool heapWorks = block != nullptr && heap.blockSize(block) >= 100;
  heap.free(block);

  Worker worker(done);
  const bool threadWorks = worker.resume() == 0 && done.wait(10000) == 0 &&
                           worker.waitKill(10000) == 0 && worker.ran.load();
  const bool sleepWorks = DosSleep(1) == NO_ERROR;
  const bool ok = heapWorks && threadWorks && sleepWorks;
  std::printf("%s: heap %s, thread %s, sleep %s\n", who, heapWorks ? "ok" : "FAILED",
              threadWorks ? "ok" : "FAILED", sleepWorks ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
