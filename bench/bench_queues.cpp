// 64-byte messages between two processes: the library's queues (shared
// element heap, NClientQueue::write, NServerQueue::read into a buffer)
// against POSIX message queues and pipes in the same run.
//   RoundTrip: one message there and one back per iteration.
//   OneWay: batches of 1000 messages, one acknowledgement per batch.
// Prints the ratios at the end. Goals: round trip at most 0.8x the message
// queue's time, one-way at least 1.5x its throughput.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <mqueue.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nlos2bas/queue.h"
#include "ratio_reporter.h"

namespace {

constexpr ULONG kMessageBytes = 64;
constexpr int kBatch = 1000;
constexpr ULONG kHeapKB = 1024;
constexpr ULONG kStop = 0xFFFFFFFFu;  // request / first byte that ends the child

struct Message {
  unsigned char bytes[kMessageBytes];
};

int benchmarkRuns = 0;  // each benchmark run uses fresh names
std::string uniqueName(const char* what) {
  std::string name(what);
  name += std::to_string(getpid());
  name += '-';
  name += std::to_string(benchmarkRuns++);
  return name;
}

// The other process: echoes (round trip) or counts and acknowledges batches
// (one-way) until the stop message. Ends with _exit so that nothing of the
// parent's state is torn down twice.
template <class Receive, class Send>
[[noreturn]] void serve(bool echo, Receive receive, Send send) {
  Message message{};
  for (int count = 0;; ++count) {
    if (!receive(message)) _exit(1);
    if (message.bytes[0] == 0xFF) _exit(0);
    if (echo || (count + 1) % kBatch == 0) {
      if (!send(message)) _exit(2);
    }
  }
}

void reap(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
}

template <class Send, class Receive>
void drive(benchmark::State& state, bool echo, Send send, Receive receive) {
  Message message{};
  message.bytes[0] = 1;
  for (auto _ : state) {
    const int count = echo ? 1 : kBatch;
    for (int i = 0; i < count; ++i) {
      if (!send(message)) {
        state.SkipWithError("send failed");
        return;
      }
    }
    if (!receive(message)) {
      state.SkipWithError("receive failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * (echo ? 1 : kBatch));
}

void stopMessage(Message& message) { std::memset(message.bytes, 0xFF, sizeof message.bytes); }

// ---- the library's queues ----

bool queueSend(NClientQueue& client, const Message& message) {
  // A full heap or queue means the reader is behind: let it catch up.
  for (int tries = 0; tries < 1000000; ++tries) {
    const STATUS status =
        client.write(message.bytes[0] == 0xFF ? kStop : 1, message.bytes, kMessageBytes, 0);
    if (status == 0) return true;
    if (statusCode(status) != nst::QUEUE_HEAP_FAILED && status != ERROR_QUE_NO_MEMORY) return false;
    usleep(0);
  }
  return false;
}

bool queueReceive(NServerQueue& server, Message& message) {
  NQueueItem item{};
  return server.read(0, message.bytes, kMessageBytes, 1, &item) == kMessageBytes;
}

void libraryQueues(benchmark::State& state, bool echo) {
  const std::string toChild = uniqueName("bench\\to-child-");
  const std::string toParent = uniqueName("bench\\to-parent-");
  NServerQueue inbox;
  if (inbox.create(toParent.c_str(), kHeapKB, 1) != 0) {
    state.SkipWithError("create failed");
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    NServerQueue childInbox;
    NClientQueue back;
    if (childInbox.create(toChild.c_str(), kHeapKB, 1) != 0) _exit(3);
    if (back.open(toParent.c_str(), kHeapKB) != 0) _exit(4);
    Message ready{};
    if (!queueSend(back, ready)) _exit(5);
    serve(
        echo, [&](Message& m) { return queueReceive(childInbox, m); },
        [&](const Message& m) { return queueSend(back, m); });
  }
  Message ready{};
  NClientQueue out;
  if (!queueReceive(inbox, ready) || out.open(toChild.c_str(), kHeapKB) != 0) {
    state.SkipWithError("child did not start");
    kill(child, SIGKILL);
    reap(child);
    return;
  }
  drive(
      state, echo, [&](const Message& m) { return queueSend(out, m); },
      [&](Message& m) { return queueReceive(inbox, m); });
  Message stop{};
  stopMessage(stop);
  queueSend(out, stop);
  reap(child);
  out.close();
  inbox.purge(1);
}

// ---- POSIX message queues ----

void messageQueues(benchmark::State& state, bool echo) {
  const std::string there = uniqueName("/karvo-bench-mq-a-");
  const std::string back = uniqueName("/karvo-bench-mq-b-");
  mq_attr attr{};
  attr.mq_maxmsg = 10;  // the unprivileged default limit
  attr.mq_msgsize = kMessageBytes;
  const mqd_t a = mq_open(there.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
  const mqd_t b = mq_open(back.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
  mq_unlink(there.c_str());
  mq_unlink(back.c_str());
  if (a == mqd_t(-1) || b == mqd_t(-1)) {
    state.SkipWithError("mq_open failed");
    return;
  }
  auto send = [](mqd_t q) {
    return [q](const Message& m) {
      return mq_send(q, reinterpret_cast<const char*>(m.bytes), kMessageBytes, 0) == 0;
    };
  };
  auto receive = [](mqd_t q) {
    return [q](Message& m) {
      return mq_receive(q, reinterpret_cast<char*>(m.bytes), kMessageBytes, nullptr) ==
             ssize_t{kMessageBytes};
    };
  };
  const pid_t child = fork();
  if (child == 0) serve(echo, receive(a), send(b));
  drive(state, echo, send(a), receive(b));
  Message stop{};
  stopMessage(stop);
  send(a)(stop);
  reap(child);
  mq_close(a);
  mq_close(b);
}

// ---- pipes ----

void pipes(benchmark::State& state, bool echo) {
  int there[2];
  int back[2];
  if (pipe(there) != 0 || pipe(back) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  auto send = [](int fd) {
    return [fd](const Message& m) {
      return write(fd, m.bytes, kMessageBytes) == ssize_t{kMessageBytes};
    };
  };
  auto receive = [](int fd) {
    return [fd](Message& m) {
      std::size_t got = 0;  // a pipe may hand a message over in pieces
      while (got < kMessageBytes) {
        const ssize_t n = read(fd, m.bytes + got, kMessageBytes - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
      }
      return true;
    };
  };
  const pid_t child = fork();
  if (child == 0) {
    close(there[1]);
    close(back[0]);
    serve(echo, receive(there[0]), send(back[1]));
  }
  close(there[0]);
  close(back[1]);
  drive(state, echo, send(there[1]), receive(back[0]));
  Message stop{};
  stopMessage(stop);
  send(there[1])(stop);
  reap(child);
  close(there[1]);
  close(back[0]);
}

void RoundTripQueue(benchmark::State& state) { libraryQueues(state, true); }
void RoundTripMq(benchmark::State& state) { messageQueues(state, true); }
void RoundTripPipe(benchmark::State& state) { pipes(state, true); }
void OneWayQueue(benchmark::State& state) { libraryQueues(state, false); }
void OneWayMq(benchmark::State& state) { messageQueues(state, false); }
void OneWayPipe(benchmark::State& state) { pipes(state, false); }

BENCHMARK(RoundTripQueue)->UseRealTime();
BENCHMARK(RoundTripMq)->UseRealTime();
BENCHMARK(RoundTripPipe)->UseRealTime();
BENCHMARK(OneWayQueue)->UseRealTime();
BENCHMARK(OneWayMq)->UseRealTime();
BENCHMARK(OneWayPipe)->UseRealTime();

// The work happens in two processes, so real time is what counts.
void printRatios(const RatioReporter& reporter) {
  const double tripQueue = reporter.at("RoundTripQueue/real_time");
  const double tripMq = reporter.at("RoundTripMq/real_time");
  const double tripPipe = reporter.at("RoundTripPipe/real_time");
  const double oneQueue = reporter.at("OneWayQueue/real_time");
  const double oneMq = reporter.at("OneWayMq/real_time");
  const double onePipe = reporter.at("OneWayPipe/real_time");
  std::printf("\n64-byte messages between two processes\n");
  std::printf("  round trip time, queue / mq:   %.2f (goal <= 0.8)   queue / pipe: %.2f\n",
              tripQueue / tripMq, tripQueue / tripPipe);
  std::printf("  one-way throughput, queue / mq: %.2f (goal >= 1.5)   queue / pipe: %.2f\n",
              oneMq / oneQueue, onePipe / oneQueue);
}

// Removes what the benchmark left in its own system namespace.
void removeNamespace(const std::string& ns) {
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return;
  const std::string prefix = ns.substr(1);
  while (const dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
      std::string path(1, '/');
      path += entry->d_name;
      shm_unlink(path.c_str());
    }
  }
  closedir(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string ns = uniqueName("/nlos2-bench-");
  setenv("NLOS2_NAMESPACE", ns.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatios(reporter);
  benchmark::Shutdown();
  removeNamespace(ns);
  return 0;
}
