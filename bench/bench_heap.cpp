// alloc+free pairs in a private heap (unserialized and serialized) against
// glibc malloc/free in the same run; prints heap/malloc ratios at the end.
// Goals: unserialized within 1.5x of malloc, serialized within 4x.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nlos2bas/heap.h"
#include "ratio_reporter.h"

namespace {

// Times allocate-and-free pairs at three block sizes, through malloc and through a private heap
// with serialization off or on. Each benchmark holds one block at a time, so the figures say
// nothing about a fragmented heap. The reporter collects the results during the run, and
// printRatios then finds them by benchmark name.
void mallocPairs(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* block = std::malloc(bytes);
    // Keeps the compiler from removing the otherwise unused malloc/free pair.
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
}

// The heap is created before the timed loop, so its setup cost stays out of the figures.
void heapPairs(benchmark::State& state, BOOL32 serialize) {
  const auto bytes = static_cast<ULONG>(state.range(0));
  NSubHeap heap;
  if (heap.create(0, serialize) != 0) {
    state.SkipWithError("heap.create failed");
    return;
  }
  for (auto _ : state) {
    void* block = heap.alloc(bytes);
    benchmark::DoNotOptimize(block);
    heap.free(block);
  }
}

void heapUnserialized(benchmark::State& state) { heapPairs(state, 0); }
void heapSerialized(benchmark::State& state) { heapPairs(state, 1); }

BENCHMARK(mallocPairs)->Arg(12)->Arg(256)->Arg(4096);
BENCHMARK(heapUnserialized)->Arg(12)->Arg(256)->Arg(4096);
BENCHMARK(heapSerialized)->Arg(12)->Arg(256)->Arg(4096);

}  // namespace

void printRatios(const RatioReporter& reporter) {
  std::printf(
      "\nheap / malloc CPU time per alloc+free pair (goal: unserialized <= 1.5, "
      "serialized <= 4)\n");
  // These strings must match the Arg values above, because a run is named function/argument, such
  // as heapSerialized/256.
  for (const char* size : {"12", "256", "4096"}) {
    const double base = reporter.at(std::string("mallocPairs/") + size);
    // 30 ns against a malloc base of 20 ns prints as 1.50.
    std::printf("  %5s bytes: unserialized %.2f  serialized %.2f\n", size,
                reporter.at(std::string("heapUnserialized/") + size) / base,
                reporter.at(std::string("heapSerialized/") + size) / base);
  }
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(RatioReporter::Clock::Cpu);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatios(reporter);
  benchmark::Shutdown();
  return 0;
}
