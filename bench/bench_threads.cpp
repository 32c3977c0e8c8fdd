// Thread services against std::thread in the same run: create + wait for the
// end of an empty thread, and the cost of the platform-only operations
// (suspend + resume of a sleeping thread, kill of a sleeping thread).
// Prints platform/std::thread ratios at the end. Goal: create + wait within
// 1.5x of std::thread create + join.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/dosprocess.h"
#include "ratio_reporter.h"

namespace {

// Measures thread start and end through the platform calls against std::thread, plus
// suspend/resume and kill, which have no std::thread counterpart here. The small bodies at the top
// run in the created threads, while the benchmark functions time the calls from outside.
// printRatios looks the results up by name once all runs are done.
void emptyBody(std::uintptr_t) {}

// The argument carries the address of the caller's atomic flag, so the flag must outlive this
// thread.
void sleepBody(std::uintptr_t stop) {
  const auto& flag = *reinterpret_cast<const std::atomic<bool>*>(stop);
  while (!flag.load()) DosSleep(1);
}

void sleepForever(std::uintptr_t) { DosSleep(SEM_INDEFINITE_WAIT); }

void stdThreadCreateJoin(benchmark::State& state) {
  for (auto _ : state) {
    std::thread thread([] {});
    thread.join();
  }
}

void platformCreateWait(benchmark::State& state) {
  for (auto _ : state) {
    TID tid = 0;
    if (DosCreateThread(&tid, emptyBody, 0, CREATE_READY, 16384) != NO_ERROR) {
      state.SkipWithError("DosCreateThread failed");
      return;
    }
    // Waiting inside the loop counts the thread's end too, as join does in the baseline.
    DosWaitThread(&tid, DCWW_WAIT);
  }
}

void platformSuspendResume(benchmark::State& state) {
  std::atomic<bool> stop{false};
  TID tid = 0;
  if (DosCreateThread(&tid, sleepBody, reinterpret_cast<std::uintptr_t>(&stop), CREATE_READY,
                      16384) != NO_ERROR) {
    state.SkipWithError("DosCreateThread failed");
    return;
  }
  for (auto _ : state) {
    DosSuspendThread(tid);
    DosResumeThread(tid);
  }
  // Set only after the last resume, so the thread can run and see it. The wait must follow, since
  // stop lives in this stack frame.
  stop = true;
  DosWaitThread(&tid, DCWW_WAIT);
}

void platformCreateKill(benchmark::State& state) {
  for (auto _ : state) {
    TID tid = 0;
    if (DosCreateThread(&tid, sleepForever, 0, CREATE_READY, 16384) != NO_ERROR) {
      state.SkipWithError("DosCreateThread failed");
      return;
    }
    // The body sleeps without limit, so this call is what ends the thread.
    DosKillThread(tid);
  }
}

// Real time includes work done in the other thread, and adds the /real_time suffix that
// printRatios looks up.
BENCHMARK(stdThreadCreateJoin)->UseRealTime();
BENCHMARK(platformCreateWait)->UseRealTime();
BENCHMARK(platformSuspendResume)->UseRealTime();
BENCHMARK(platformCreateKill)->UseRealTime();

}  // namespace

void printRatios(const RatioReporter& reporter) {
  const double base = reporter.at("stdThreadCreateJoin/real_time");
  // Without a positive baseline no ratio makes sense, and the suspend/resume line is skipped as
  // well.
  if (base <= 0.0) return;
  std::printf("\nplatform / std::thread wall time per create + end (goal <= 1.5)\n");
  std::printf("  create + wait  %.2f\n", reporter.at("platformCreateWait/real_time") / base);
  std::printf("  create + kill  %.2f\n", reporter.at("platformCreateKill/real_time") / base);
  // Nanoseconds to microseconds: 2500 prints as 2.5.
  std::printf("  suspend + resume of a sleeping thread: %.1f us\n",
              reporter.at("platformSuspendResume/real_time") / 1000.0);
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatios(reporter);
  benchmark::Shutdown();
  return 0;
}
