// Worker threads and how they end.
//
// A Poller ends by itself once its stop event is posted; a Sleeper never ends
// on its own. waitKill gives each a time limit: the poller ends within it,
// the sleeper is killed when it passes. The kill takes effect inside the
// platform's wait (DosSleep here) and unwinds the thread's stack, so the
// objects may be deleted right after waitKill returns.
#include <atomic>
#include <cstdio>
#include <memory>

#include "nlos2bas/nlos2bas.h"
#include "platform/doscalls.h"

namespace {

// waitKill reports the kill it had to make; show it.
LONG printReport(const BYTE* record, ULONG) {
  const auto* report = reinterpret_cast<const ErrorReport*>(record);
  std::printf("report: %s line %u: %s\n", report->function, report->line,
              report->messageCount > 0 ? report->messages[0] : "");
  return 0;
}

class Poller : public NThreadBase {
 public:
  Poller() : NThreadBase(0) { stop.create(0, 0); }
  ULONG threadEntry() override {
    // Wakes every 20 ms to count, until told to stop.
    while (stop.wait(20) != 0) rounds.fetch_add(1);
    return 0;
  }
  NEventSem stop;
  std::atomic<ULONG> rounds{0};
};

class Sleeper : public NThreadBase {
 public:
  Sleeper() : NThreadBase(0) {}
  ULONG threadEntry() override {
    for (;;) {
      naps.fetch_add(1);
      DosSleep(20);  // a platform wait: where a kill can take effect
    }
  }
  std::atomic<ULONG> naps{0};
};

// Bounded: a worker that never gets going ends the example with an error.
template <typename Done>
bool waitUntil(Done done) {
  for (int i = 0; i < 500 && !done(); ++i) DosSleep(10);
  return done();
}

}  // namespace

int main() {
  setErrorReportHandler(printReport);
  try {
    auto poller = std::make_unique<Poller>();
    auto sleeper = std::make_unique<Sleeper>();
    if (!poller->stop.isOpen()) return 1;
    // Created suspended, so that no thread runs before its object is whole.
    if (poller->resume() != 0 || sleeper->resume() != 0) return 1;
    if (!waitUntil([&] { return poller->rounds >= 3 && sleeper->naps >= 3; })) return 1;

    poller->stop.post();
    const STATUS pollerEnd = poller->waitKill(3000);   // ends by itself
    const STATUS sleeperEnd = sleeper->waitKill(100);  // killed after 100 ms
    std::printf("poller: %u rounds, status %u; sleeper: %u naps, status %u\n",
                poller->rounds.load(), pollerEnd, sleeper->naps.load(), sleeperEnd);
    const bool ended =
        pollerEnd == 0 && sleeperEnd == 0 && !poller->isRunning() && !sleeper->isRunning();
    return ended ? 0 : 1;  // the objects go here, their threads already gone
  } catch (SException& failure) {
    failure.report();
    return 1;
  }
}
