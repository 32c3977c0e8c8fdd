// Semaphore costs against the natural alternatives, measured in one run:
//   - event post-to-wake round trip (ping-pong) between two threads and
//     between two processes, against a raw futex ping-pong and a pthread
//     mutex + condition variable ping-pong;
//   - an uncontended mutex request/release against a pthread mutex, in a
//     process that has never had a second thread and in one that has;
//   - two threads taking turns on one mutex (request, release, again)
//     against two threads on one pthread mutex.
// The ratios are printed at the end.
#include <dirent.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/single_threaded.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "benchmark/benchmark.h"
#include "platform/dossemaphores.h"
#include "ratio_reporter.h"

namespace {

// ---- the three ping-pong flavours: post, wait, reset on two "events" ----

struct DosEvents {
  HEV ping = 0;
  HEV pong = 0;
  void create(bool shared) {
    DosCreateEventSem(nullptr, &ping, shared ? DC_SEM_SHARED : 0, FALSE32);
    DosCreateEventSem(nullptr, &pong, shared ? DC_SEM_SHARED : 0, FALSE32);
  }
  void openInChild() {
    DosOpenEventSem(nullptr, &ping);
    DosOpenEventSem(nullptr, &pong);
  }
  void destroy() {
    DosCloseEventSem(ping);
    DosCloseEventSem(pong);
  }
  static void post(HEV hev) { DosPostEventSem(hev); }
  static void wait(HEV hev) {
    DosWaitEventSem(hev, SEM_INDEFINITE_WAIT);
    ULONG count = 0;
    DosResetEventSem(hev, &count);
  }
};

struct FutexFlag {
  std::atomic<std::uint32_t> word{0};
  bool shared = false;
  void post() {
    word.store(1);
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word),
            FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG), 1, nullptr, nullptr, 0);
  }
  void wait() {
    while (word.load() == 0) {
      syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word),
              FUTEX_WAIT | (shared ? 0 : FUTEX_PRIVATE_FLAG), 0, nullptr, nullptr, 0);
    }
    word.store(0);
  }
};

struct CondFlag {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool posted = false;
  void init(bool shared) {
    pthread_mutexattr_t mattr;
    pthread_condattr_t cattr;
    pthread_mutexattr_init(&mattr);
    pthread_condattr_init(&cattr);
    if (shared) {
      pthread_mutexattr_setpshared(&mattr, PTHREAD_PROCESS_SHARED);
      pthread_condattr_setpshared(&cattr, PTHREAD_PROCESS_SHARED);
    }
    pthread_mutex_init(&mutex, &mattr);
    pthread_cond_init(&cond, &cattr);
  }
  void post() {
    pthread_mutex_lock(&mutex);
    posted = true;
    pthread_cond_signal(&cond);
    pthread_mutex_unlock(&mutex);
  }
  void wait() {
    pthread_mutex_lock(&mutex);
    while (!posted) pthread_cond_wait(&cond, &mutex);
    posted = false;
    pthread_mutex_unlock(&mutex);
  }
};

// Shared between the benchmark and its partner (thread or forked process).
struct PingPong {
  std::atomic<int> stop{0};
  DosEvents dos;
  FutexFlag futexPing, futexPong;
  CondFlag condPing, condPong;
};

enum class Flavour { Dos, Futex, Cond };

void ping(PingPong& pp, Flavour flavour) {
  switch (flavour) {
    case Flavour::Dos:
      DosEvents::post(pp.dos.ping);
      DosEvents::wait(pp.dos.pong);
      break;
    case Flavour::Futex:
      pp.futexPing.post();
      pp.futexPong.wait();
      break;
    case Flavour::Cond:
      pp.condPing.post();
      pp.condPong.wait();
      break;
  }
}

// The partner answers every ping until stop is set.
void answer(PingPong& pp, Flavour flavour) {
  for (;;) {
    switch (flavour) {
      case Flavour::Dos:
        DosEvents::wait(pp.dos.ping);
        break;
      case Flavour::Futex:
        pp.futexPing.wait();
        break;
      case Flavour::Cond:
        pp.condPing.wait();
        break;
    }
    if (pp.stop.load() != 0) return;
    switch (flavour) {
      case Flavour::Dos:
        DosEvents::post(pp.dos.pong);
        break;
      case Flavour::Futex:
        pp.futexPong.post();
        break;
      case Flavour::Cond:
        pp.condPong.post();
        break;
    }
  }
}

void stopPartner(PingPong& pp, Flavour flavour) {
  pp.stop.store(1);
  switch (flavour) {
    case Flavour::Dos:
      DosEvents::post(pp.dos.ping);
      break;
    case Flavour::Futex:
      pp.futexPing.post();
      break;
    case Flavour::Cond:
      pp.condPing.post();
      break;
  }
}

PingPong* makePingPong(bool shared) {
  void* memory = shared ? mmap(nullptr, sizeof(PingPong), PROT_READ | PROT_WRITE,
                               MAP_SHARED | MAP_ANONYMOUS, -1, 0)
                        : ::operator new(sizeof(PingPong));
  auto* pp = new (memory) PingPong;
  pp->dos.create(shared);
  pp->futexPing.shared = pp->futexPong.shared = shared;
  pp->condPing.init(shared);
  pp->condPong.init(shared);
  return pp;
}

void freePingPong(PingPong* pp, bool shared) {
  pp->dos.destroy();
  pp->~PingPong();
  if (shared) {
    munmap(pp, sizeof(PingPong));
  } else {
    ::operator delete(pp);
  }
}

void roundTripThreads(benchmark::State& state, Flavour flavour) {
  PingPong* pp = makePingPong(false);
  std::thread partner([&] { answer(*pp, flavour); });
  for (auto _ : state) ping(*pp, flavour);
  stopPartner(*pp, flavour);
  partner.join();
  freePingPong(pp, false);
}

void roundTripProcesses(benchmark::State& state, Flavour flavour) {
  PingPong* pp = makePingPong(true);
  const pid_t child = fork();
  if (child == 0) {
    if (flavour == Flavour::Dos) pp->dos.openInChild();
    answer(*pp, flavour);
    _exit(0);
  }
  for (auto _ : state) ping(*pp, flavour);
  stopPartner(*pp, flavour);
  waitpid(child, nullptr, 0);
  freePingPong(pp, true);
}

void BM_EventRoundTrip_Threads(benchmark::State& s) { roundTripThreads(s, Flavour::Dos); }
void BM_FutexRoundTrip_Threads(benchmark::State& s) { roundTripThreads(s, Flavour::Futex); }
void BM_CondvarRoundTrip_Threads(benchmark::State& s) { roundTripThreads(s, Flavour::Cond); }
void BM_EventRoundTrip_Processes(benchmark::State& s) { roundTripProcesses(s, Flavour::Dos); }
void BM_FutexRoundTrip_Processes(benchmark::State& s) { roundTripProcesses(s, Flavour::Futex); }
void BM_CondvarRoundTrip_Processes(benchmark::State& s) { roundTripProcesses(s, Flavour::Cond); }

// glibc's pthread mutex takes no locked instruction while the process has
// never had a second thread (nor do our private mutexes); a program that
// needs a mutex has threads. Both states are measured: the one-thread pairs
// are registered first and run before any benchmark starts a thread.
bool stillOneThread(benchmark::State& state) {
  if (__libc_single_threaded != 0) return true;
  state.SkipWithError("a thread was started before: run without a filter that reorders");
  return false;
}

void startAThreadOnce() {
  static const bool started = [] {
    std::thread([] {}).join();
    return true;
  }();
  static_cast<void>(started);
}

void mutexSemUncontended(benchmark::State& state) {
  HMTX hmtx = 0;
  DosCreateMutexSem(nullptr, &hmtx, 0, FALSE32);
  for (auto _ : state) {
    DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT);
    DosReleaseMutexSem(hmtx);
  }
  DosCloseMutexSem(hmtx);
}

void pthreadMutexUncontended(benchmark::State& state) {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  for (auto _ : state) {
    pthread_mutex_lock(&mutex);
    benchmark::ClobberMemory();
    pthread_mutex_unlock(&mutex);
  }
  pthread_mutex_destroy(&mutex);
}

void BM_MutexSemUncontended_OneThread(benchmark::State& state) {
  if (stillOneThread(state)) mutexSemUncontended(state);
}
void BM_PthreadMutexUncontended_OneThread(benchmark::State& state) {
  if (stillOneThread(state)) pthreadMutexUncontended(state);
}
void BM_MutexSemUncontended(benchmark::State& state) {
  startAThreadOnce();
  mutexSemUncontended(state);
}
void BM_PthreadMutexUncontended(benchmark::State& state) {
  startAThreadOnce();
  pthreadMutexUncontended(state);
}

// Two threads request and release one mutex as fast as they can; the time
// is per request+release of one thread, in real time.
HMTX contendedMutex = 0;
void BM_MutexSemContendedPair(benchmark::State& state) {
  if (state.thread_index() == 0) DosCreateMutexSem(nullptr, &contendedMutex, 0, FALSE32);
  for (auto _ : state) {
    DosRequestMutexSem(contendedMutex, SEM_INDEFINITE_WAIT);
    DosReleaseMutexSem(contendedMutex);
  }
  if (state.thread_index() == 0) DosCloseMutexSem(contendedMutex);
}

pthread_mutex_t contendedPthread = PTHREAD_MUTEX_INITIALIZER;
void BM_PthreadMutexContendedPair(benchmark::State& state) {
  for (auto _ : state) {
    pthread_mutex_lock(&contendedPthread);
    benchmark::ClobberMemory();
    pthread_mutex_unlock(&contendedPthread);
  }
}

BENCHMARK(BM_MutexSemUncontended_OneThread);
BENCHMARK(BM_PthreadMutexUncontended_OneThread);
// Round trips between two threads use real time: the work is in two threads.
BENCHMARK(BM_EventRoundTrip_Threads)->UseRealTime();
BENCHMARK(BM_FutexRoundTrip_Threads)->UseRealTime();
BENCHMARK(BM_CondvarRoundTrip_Threads)->UseRealTime();
BENCHMARK(BM_EventRoundTrip_Processes)->UseRealTime();
BENCHMARK(BM_FutexRoundTrip_Processes)->UseRealTime();
BENCHMARK(BM_CondvarRoundTrip_Processes)->UseRealTime();
BENCHMARK(BM_MutexSemUncontended);
BENCHMARK(BM_PthreadMutexUncontended);
BENCHMARK(BM_MutexSemContendedPair)->Threads(2)->UseRealTime();
BENCHMARK(BM_PthreadMutexContendedPair)->Threads(2)->UseRealTime();

// A namespace of the run's own, removed at the end like the tests do.
std::string useOwnNamespace() {
  const std::string name = "/nlos2-bench-" + std::to_string(getpid());
  setenv("NLOS2_NAMESPACE", name.c_str(), 1);
  return name.substr(1);
}

void removeNamespace(const std::string& prefix) {
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
      unlinkat(dirfd(dir), entry->d_name, 0);
  }
  closedir(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string ns = useOwnNamespace();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf(
      "\nRatios (time per round trip or pair, lower is better; goals: the event round "
      "trip within 1.3x of the raw futex, an uncontended mutex request+release within 3x "
      "of a pthread mutex):\n");
  reporter.printRatio("event vs raw futex, threads", "BM_EventRoundTrip_Threads/real_time",
                      "BM_FutexRoundTrip_Threads/real_time");
  reporter.printRatio("event vs mutex+condvar, threads", "BM_EventRoundTrip_Threads/real_time",
                      "BM_CondvarRoundTrip_Threads/real_time");
  reporter.printRatio("event vs raw futex, processes", "BM_EventRoundTrip_Processes/real_time",
                      "BM_FutexRoundTrip_Processes/real_time");
  reporter.printRatio("event vs mutex+condvar, processes", "BM_EventRoundTrip_Processes/real_time",
                      "BM_CondvarRoundTrip_Processes/real_time");
  reporter.printRatio("mutex request+release vs pthread, one thread",
                      "BM_MutexSemUncontended_OneThread", "BM_PthreadMutexUncontended_OneThread");
  reporter.printRatio("mutex request+release vs pthread mutex", "BM_MutexSemUncontended",
                      "BM_PthreadMutexUncontended");
  reporter.printRatio("mutex contended pair vs pthread mutex",
                      "BM_MutexSemContendedPair/real_time/threads:2",
                      "BM_PthreadMutexContendedPair/real_time/threads:2");
  benchmark::Shutdown();
  removeNamespace(ns);
  return 0;
}
